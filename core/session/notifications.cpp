// What Codex's notifications change in an owned thread: a table from
// method to handler. Runs on the reader task with the engine's mu held.
#include <algorithm>
#include <map>
#include <string_view>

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

// One notification for one owned thread, and what handling it decided.
struct Note {
  // These refer to the caller's envelope and locals, so a Note must not be kept beyond the call
  // that handles it.
  const Envelope& env;
  const boost::json::object& p;
  const std::string& turnId;
  ThreadState& t;
  // Handlers only record the reason. ownedNotificationLocked detaches after the handler has
  // returned.
  const char* detachWith = nullptr;  // the thread leaves the engine's hands
  bool invalidate = false;           // the cached listings no longer hold
};

// A handler returns false when the notification changed nothing.
using Handler = bool (*)(Note&);

// The id text of a "serverRequest/resolved": numbers in Codex's own digits.
std::string resolvedId(const Envelope& env) {
  // The raw text is preferred because it is compared with the stored rawID character by character.
  // Otherwise the id is written as JSON: 7 gives 7, a string keeps its quotes, and a missing id
  // gives null.
  if (!env.RequestIDRaw.empty()) return env.RequestIDRaw;
  const boost::json::value* v = json::Find(&env.Params, "requestId");
  return v != nullptr ? json::Write(*v) : json::Write(boost::json::value());
}

bool closed(Note& n) {
  n.detachWith = kClosedReason;
  return true;
}

bool archived(Note& n) {
  // The flag is set besides detaching because the checks before a turn is written refuse an
  // archived thread.
  n.t.archived = true;
  n.detachWith = kClosedReason;
  return true;
}

bool reverted(Note& n) {
  n.detachWith = kRevertedReason;
  return true;
}

bool statusChanged(Note& n) {
  std::string type = json::str(json::object(&n.p, "status"), "type");
  if (type == "notLoaded") {
    n.detachWith = kUnloadedReason;
  } else if (type == "systemError") {
    n.detachWith = kSystemErrorReason;
  } else {
    return false;  // an owned thread's status follows its turns
  }
  return true;
}

bool settingsUpdated(Note& n) {
  const boost::json::object* s = json::object(&n.p, "threadSettings");
  std::string cwd = json::str(s, "cwd");
  // Compared by path key, so two spellings with the same key are no move. A real move returns at
  // once, and the new model and effort are not taken over.
  if (!cwd.empty() && sys::path::PathKey(cwd) != sys::path::PathKey(n.t.cwd)) {
    n.detachWith = kMovedReason;
    return true;
  }
  if (std::string model = json::str(s, "model"); !model.empty()) {
    n.t.model = model;
    // Taken together with the model: if the settings name a model but no effort, the old effort is
    // cleared. Without a model both stay as they were.
    n.t.effort = json::str(s, "effort");
  }
  n.invalidate = true;
  return true;
}

bool nameUpdated(Note& n) {
  // An empty name keeps the present title, but the listings are still rebuilt.
  if (std::string name = json::str(&n.p, "threadName"); !name.empty()) n.t.title = name;
  n.invalidate = true;
  return true;
}

bool tokenUsage(Note& n) {
  if (const boost::json::object* u = json::object(&n.p, "tokenUsage")) {
    n.t.tokens = *u;
  } else {
    // A notification without usage clears the old numbers instead of leaving them to look current.
    n.t.tokens.reset();
  }
  return true;
}

bool turn(Note& n) {
  const boost::json::object* turn = json::object(&n.p, "turn");
  std::string id = json::str(turn, "id");
  ThreadState& t = n.t;
  // Late news of a finished turn must not bring it back. An id is also required because the turn
  // object is dereferenced below.
  if (id.empty() || id == t.finalized || t.oldTurns.count(id) != 0) return false;
  // A started turn may be new to the thread, but a completion counts only for the current one.
  // With turn-2 running, a late completion of turn-1 changes nothing.
  if (n.env.Method == "turn/completed" && id != t.turn) return false;
  t.applyTurn(*turn);
  n.invalidate = true;
  return true;
}

bool item(Note& n) {
  const boost::json::object* item = json::object(&n.p, "item");
  std::string itemId = json::str(item, "id");
  ThreadState& t = n.t;
  if (n.turnId.empty() || itemId.empty() || !t.active()) return false;
  const bool completed = n.env.Method == "item/completed";
  // A start for an item that already has a row is dropped, since applying it could overwrite text
  // gathered from deltas. A completion is always applied, as it carries the final state.
  if (!completed && t.position(n.turnId, itemId)) return false;
  t.applyItem(n.turnId, *item);
  if (completed) {
    // From here on delta() and patchUpdated() ignore this item, so stragglers cannot alter the
    // finished row.
    t.finishedItems.insert(itemId);
    t.retirePatch(itemId);
  }
  return true;
}

bool patchUpdated(Note& n) {
  std::string itemId = json::str(&n.p, "itemId");
  ThreadState& t = n.t;
  if (n.turnId.empty() || itemId.empty() || !t.active() || t.finishedItems.count(itemId) != 0) return false;
  auto at = t.position(n.turnId, itemId);
  // A patch only refreshes an existing file change row; it never creates one.
  if (!at || json::str(t.messages[*at].get(), "kind") != "fileChange") return false;
  boost::json::object row{{"id", itemId}, {"type", "fileChange"}};
  if (const boost::json::value* changes = json::Find(&n.p, "changes")) row["changes"] = *changes;
  // The status is carried over from the present row because only the changes are read from the
  // notification.
  row["status"] = json::str(t.messages[*at].get(), "status");
  t.applyItem(n.turnId, row);
  return true;
}

bool delta(Note& n) {
  std::string itemId = json::str(&n.p, "itemId");
  ThreadState& t = n.t;
  const std::string& m = n.env.Method;
  const std::string& turnId = n.turnId;
  if (turnId.empty() || itemId.empty() || !t.active() || t.finishedItems.count(itemId) != 0) return false;
  std::string text = json::str(&n.p, "delta");
  auto at = t.position(turnId, itemId);
  // The first piece of a message may come before its item/started. An empty row is made for it, so
  // a first delta "Hel" is appended to "" and not lost. Plan and command output without a row is
  // dropped.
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
  if (!at) return false;
  const boost::json::object& row = *t.messages[*at];
  std::string kind = json::str(&row, "kind");
  if (m == "item/commandExecution/outputDelta") {
    if (kind != "commandExecution" || json::flag(&row, "outputTruncated")) return false;
    // row refers to the stored message and is const, so the new output is built on a copy that
    // upsert then puts in its place.
    boost::json::object next = row;
    setCommandOutput(next, json::str(&row, "output") + text, false);
    t.upsert(turnId, std::move(next));
    return true;
  }
  if ((m == "item/agentMessage/delta" && kind == "agentMessage") ||
      (m == "item/plan/delta" && kind == "plan" && t.textAt(*at).size() < kPlanLimit)) {
    t.appendText(*at, text);
    return true;
  }
  return false;
}

bool requestResolved(Note& n) {
  std::string id = resolvedId(n.env);
  ThreadState& t = n.t;
  t.desktopRequests.erase(id);
  if (t.resolved) t.resolved->insert(id);
  auto& list = t.interactions;
  // A resolved request left in this list would block the next send, which needs it empty. An id
  // that matches nothing is no error.
  list.erase(std::remove_if(list.begin(), list.end(), [&](const auto& i) { return i->rawID == id; }), list.end());
  return true;
}

const std::map<std::string_view, Handler>& Handlers() {
  // Built once, on first use. The string_view keys point at literals, which live as long as the
  // program.
  static const std::map<std::string_view, Handler> table = {
      {"thread/closed", closed},
      {"thread/deleted", closed},
      {"thread/archived", archived},
      {"thread/reverted", reverted},
      {"thread/status/changed", statusChanged},
      {"thread/settings/updated", settingsUpdated},
      {"thread/name/updated", nameUpdated},
      {"thread/tokenUsage/updated", tokenUsage},
      {"turn/started", turn},
      {"turn/completed", turn},
      {"item/started", item},
      {"item/completed", item},
      {"item/fileChange/patchUpdated", patchUpdated},
      {"item/agentMessage/delta", delta},
      {"item/plan/delta", delta},
      {"item/commandExecution/outputDelta", delta},
      {"serverRequest/resolved", requestResolved},
  };
  return table;
}

}  // namespace

// The caller holds mu_. A method without a table entry is ignored, and a handler that returns
// false leaves everything untouched, the updated time included.
void EngineCore::ownedNotificationLocked(Client& c, const Envelope& env, ThreadState& t) {
  auto handler = Handlers().find(env.Method);
  if (handler == Handlers().end()) return;
  const boost::json::object& p = env.Params;
  std::string turnId = json::str(&p, "turnId");
  // Drops events of any turn but the current, unfinished one. A notification without a top-level
  // turnId passes, which is how a turn/started that has its id only inside the turn object can
  // introduce a new turn.
  if (!turnId.empty() && (turnId != t.turn || turnId == t.finalized)) return;

  Note note{env, p, turnId, t};
  if (!handler->second(note)) return;
  // Reached only if turn() accepted the completion, so a stale one does not schedule a release.
  if (env.Method == "turn/completed") scheduleIdleRelease(c);
  if (note.invalidate) invalidate();
  if (note.detachWith != nullptr) {
    t.detach(note.detachWith);
    invalidate();
  }
  t.updated = clock_.NowMillis();
}

}  // namespace zarn::session
