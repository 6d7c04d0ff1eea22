// Codex's notifications and server requests: which thread they concern,
// whether the engine may act on them, and what they change.
#include <algorithm>

#include "core/base/json.h"
#include "core/session/internal/engine_core.h"
#include "core/sys/path.h"

namespace zarn::session {
namespace json = base::json;

namespace {

constexpr const char* kClosedReason = "原会话已关闭";
constexpr const char* kRevertedReason = "原会话已回退，请刷新后重新同步";
constexpr const char* kUnloadedReason = "原会话已卸载，请刷新后重新接续";
constexpr const char* kSystemErrorReason = "原生会话发生错误，请刷新后核实";
constexpr const char* kMovedReason = "原会话的项目目录已变化，请重新打开";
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

// The id text of a "serverRequest/resolved": numbers in Codex's own digits.
std::string resolvedId(const Envelope& env) {
  if (!env.RequestIDRaw.empty()) return env.RequestIDRaw;
  const boost::json::value* v = json::Find(&env.Params, "requestId");
  return v != nullptr ? json::Write(*v) : json::Write(boost::json::value());
}

}  // namespace

void EngineCore::event(Client& c, const Envelope& env) {
  base::MutexLock lock(mu_);
  if (c.shared() && current_.get() == &c && !joining_.empty()) {
    auto it = joining_.find(json::str(&env.Params, "threadId"));
    if (it != joining_.end() && it->second->c == &c) {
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

void EngineCore::ownedNotificationLocked(Client& c, const Envelope& env, ThreadState& t) {
  const boost::json::object& p = env.Params;
  const std::string& m = env.Method;
  std::string turnId = json::str(&p, "turnId");
  if (!turnId.empty() && (turnId != t.turn || turnId == t.finalized)) return;

  const char* detachWith = nullptr;
  if (m == "thread/closed" || m == "thread/deleted") {
    detachWith = kClosedReason;
  } else if (m == "thread/archived") {
    t.archived = true;
    detachWith = kClosedReason;
  } else if (m == "thread/reverted") {
    detachWith = kRevertedReason;
  } else if (m == "thread/status/changed") {
    std::string type = json::str(json::object(&p, "status"), "type");
    if (type == "notLoaded") {
      detachWith = kUnloadedReason;
    } else if (type == "systemError") {
      detachWith = kSystemErrorReason;
    } else {
      return;  // an owned thread's status follows its turns
    }
  } else if (m == "thread/settings/updated") {
    const boost::json::object* s = json::object(&p, "threadSettings");
    std::string cwd = json::str(s, "cwd");
    if (!cwd.empty() && sys::path::PathKey(cwd) != sys::path::PathKey(t.cwd)) {
      detachWith = kMovedReason;
    } else {
      if (std::string model = json::str(s, "model"); !model.empty()) {
        t.model = model;
        t.effort = json::str(s, "effort");
      }
      invalidate();
    }
  } else if (m == "thread/name/updated") {
    if (std::string name = json::str(&p, "threadName"); !name.empty()) t.title = name;
    invalidate();
  } else if (m == "thread/tokenUsage/updated") {
    if (const boost::json::object* u = json::object(&p, "tokenUsage")) {
      t.tokens = *u;
    } else {
      t.tokens.reset();
    }
  } else if (m == "turn/started" || m == "turn/completed") {
    const boost::json::object* turn = json::object(&p, "turn");
    std::string id = json::str(turn, "id");
    if (id.empty() || id == t.finalized || t.oldTurns.count(id) != 0) return;
    if (m == "turn/completed" && id != t.turn) return;
    t.applyTurn(*turn);
    invalidate();
    if (m == "turn/completed") scheduleIdleRelease(c);
  } else if (m == "item/started" || m == "item/completed") {
    const boost::json::object* item = json::object(&p, "item");
    std::string itemId = json::str(item, "id");
    if (turnId.empty() || itemId.empty() || !t.active()) return;
    if (m == "item/started" && t.position(turnId, itemId)) return;
    t.applyItem(turnId, *item);
    if (m == "item/completed") {
      t.finishedItems.insert(itemId);
      t.retirePatch(itemId);
    }
  } else if (m == "item/fileChange/patchUpdated") {
    std::string itemId = json::str(&p, "itemId");
    if (turnId.empty() || itemId.empty() || !t.active() || t.finishedItems.count(itemId) != 0) return;
    auto at = t.position(turnId, itemId);
    if (!at || json::str(t.messages[*at].get(), "kind") != "fileChange") return;
    boost::json::object item{{"id", itemId}, {"type", "fileChange"}};
    if (const boost::json::value* changes = json::Find(&p, "changes")) item["changes"] = *changes;
    item["status"] = json::str(t.messages[*at].get(), "status");
    t.applyItem(turnId, item);
  } else if (m == "item/agentMessage/delta" || m == "item/plan/delta" ||
             m == "item/commandExecution/outputDelta") {
    std::string itemId = json::str(&p, "itemId");
    if (turnId.empty() || itemId.empty() || !t.active() || t.finishedItems.count(itemId) != 0) return;
    std::string delta = json::str(&p, "delta");
    auto at = t.position(turnId, itemId);
    if (!at && m == "item/agentMessage/delta") {
      t.upsert(turnId, boost::json::object{{"id", itemId},
                                           {"turnId", turnId},
                                           {"createdAt", 0},
                                           {"role", "assistant"},
                                           {"status", ""},
                                           {"kind", "agentMessage"},
                                           {"text", ""}});
      at = t.position(turnId, itemId);
    }
    if (!at) return;
    const boost::json::object& row = *t.messages[*at];
    std::string kind = json::str(&row, "kind");
    if (m == "item/commandExecution/outputDelta") {
      if (kind != "commandExecution" || json::flag(&row, "outputTruncated")) return;
      boost::json::object next = row;
      setCommandOutput(next, json::str(&row, "output") + delta, false);
      t.upsert(turnId, std::move(next));
    } else if ((m == "item/agentMessage/delta" && kind == "agentMessage") ||
               (m == "item/plan/delta" && kind == "plan" && t.textAt(*at).size() < kPlanLimit)) {
      t.appendText(*at, delta);
    } else {
      return;
    }
  } else if (m == "serverRequest/resolved") {
    std::string id = resolvedId(env);
    t.desktopRequests.erase(id);
    if (t.resolved) t.resolved->insert(id);
    auto& list = t.interactions;
    list.erase(std::remove_if(list.begin(), list.end(), [&](const auto& i) { return i->rawID == id; }), list.end());
  } else {
    return;
  }
  if (detachWith != nullptr) {
    t.detach(detachWith);
    invalidate();
  }
  t.updated = clock_.NowMillis();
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
