// Codex's notifications and server requests: which thread they concern,
// whether the engine may act on them, and what they change.
#include <algorithm>

#include "core/base/json.h"
#include "core/session/internal/engine_core.h"

namespace zarn::session {
namespace json = base::json;

namespace {

constexpr const char* kUnhandledReason = "此请求无法在岚帆处理，请回到本机检查";

// A string id decoded and written again by our writer, so that one request
// compares equal however Codex escaped it; other ids as received. None for a
// quoted id that is not a JSON string.
std::optional<std::string> standardId(const std::string& raw) {
  if (raw.empty() || raw.front() != '"') return raw;
  auto v = json::Parse(raw);
  if (!v.ok() || !v->is_string()) return std::nullopt;
  return json::Write(*v);
}


}  // namespace

void EngineCore::event(Client& c, const Envelope& env) {
  base::MutexLock lock(mu_);
  if (current_.get() == &c && !takingOver_.empty()) {
    auto it = takingOver_.find(json::str(&env.Params, "threadId"));
    if (it != takingOver_.end() && it->second->c == &c) {
      it->second->hold(env);
      return;
    }
  }
  eventLocked(c, env);
}

void EngineCore::eventLocked(Client& c, const Envelope& env) {
  bool current = current_.get() == &c;
  auto it = sessions_.find(json::str(&env.Params, "threadId"));
  ThreadState* t = it != sessions_.end() ? it->second.get() : nullptr;
  if (current && t != nullptr && t->owner) {
    if (!env.ID.empty()) {
      ownedRequestLocked(c, env, *t);
    } else {
      ownedNotificationLocked(c, env, *t);
    }
    return;
  }
  if (current && c.shared()) {
    // The Codex desktop app answers what the engine does not own.
    if (env.ID.empty()) unownedSharedLocked(env);
    return;
  }
  if (!env.ID.empty() && !c.shared()) refuser_.unsupported(c.weak_from_this(), env.ID);
}

void EngineCore::ownedRequestLocked(Client& c, const Envelope& env, ThreadState& t) {
  std::optional<std::string> id = standardId(env.ID);
  if (!id) return;
  if (t.resolved && t.resolved->count(*id) != 0) return;
  for (const auto& i : t.interactions) {
    if (i->rawID == *id) return;
  }
  if (std::shared_ptr<Interaction> i = prompt(*id, env, t)) {
    t.interactions.push_back(std::move(i));
    t.updated = clock_.NowMillis();
    return;
  }
  if (!c.shared()) {
    t.reason = kUnhandledReason;
    refuser_.unsupported(c.weak_from_this(), *id);
    return;
  }
  if (t.active() && json::str(&env.Params, "turnId") == t.turn) {
    t.desktopRequests.insert(*id);
    t.updated = clock_.NowMillis();
  }
}

void EngineCore::unownedSharedLocked(const Envelope& env) {
  const std::string& m = env.Method;
  std::string id;
  if (m == "thread/started") {
    id = json::str(json::object(&env.Params, "thread"), "id");
  } else if (m == "thread/deleted" || m == "thread/archived" || m == "thread/unarchived" ||
             m == "thread/reverted" || m == "thread/status/changed") {
    id = json::str(&env.Params, "threadId");
  } else {
    return;
  }
  auto it = sessions_.find(id);
  if (it != sessions_.end() && !it->second->owner) it->second->fetched = base::TimePoint{};
  invalidate();
}

void EngineCore::ownForTesting(ThreadState t) {
  base::MutexLock lock(mu_);
  t.owner = true;
  t.locked = false;
  t.reason.clear();
  cacheThread(std::make_shared<ThreadState>(std::move(t)));
}

std::optional<ThreadRecord> EngineCore::recordForTesting(const std::string& id, bool withMessages) {
  base::MutexLock lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return std::nullopt;
  return it->second->snapshotFor(withMessages, true);
}

}  // namespace zarn::session
