// The thread record and the thread's whole-state changes.
#include "core/session/internal/thread.h"

#include "core/base/json.h"
#include "core/session/errors.h"
#include "core/session/internal/interactions.h"
#include "core/sys/path.h"

namespace zarn::session {
namespace json = base::json;

// Turns a thread's live state into the record readers get, and makes the changes that touch the
// whole state at once. snapshotFor copies the fields, open requests and, when asked, the messages
// into a ThreadRecord, and json() folds those messages and the cursor into one object. Streamed
// text sits in a buffer beside its message until endStream stores it, so readers go through textAt
// or a snapshot. Rows are shared by pointer, so a change swaps in a new object and earlier
// snapshots keep theirs.
boost::json::object ThreadRecord::json() const& {
  ThreadRecord copy = *this;
  return std::move(copy).json();
}

boost::json::object ThreadRecord::json() && {
  // The fields are moved out, so the record is spent after this call; the messages are copied
  // because the thread state may still share them.
  boost::json::object o = std::move(fields);
  if (!withMessages) return o;
  boost::json::array list;
  list.reserve(messages.size());
  for (const Message& m : messages) list.emplace_back(*m);
  o["messages"] = std::move(list);
  if (!nextCursor.empty()) o["nextCursor"] = nextCursor;
  return o;
}

bool ThreadState::canSteer() const {
  if (!canStop() || !desktopRequests.empty()) return false;
  for (const auto& i : interactions) {
    // One request nobody has claimed yet blocks steering; claimed ones do not.
    if (!i->claimed) return false;
  }
  return true;
}

ThreadRecord ThreadState::snapshotFor(bool withMessages, bool /*shareFinished*/) const {
  boost::json::array pending;
  bool respond = false;
  // While a stop is under way no request is offered, so the pending list stays empty and
  // canRespond is false.
  if (!stopping) {
    for (const auto& i : interactions) {
      if (i->claimed) continue;
      std::optional<boost::json::object> v = i->view();
      if (!v) continue;
      // A queued answer is still listed, but it does not count towards canRespond.
      if (i->queued) {
        (*v)["submitting"] = true;
      } else if (i->allow || json::flag(&*v, "canDecline") || json::flag(&*v, "canCancel")) {
        respond = true;
      }
      pending.push_back(std::move(*v));
    }
  }
  ThreadRecord r;
  boost::json::object& o = r.fields;
  o["id"] = id;
  o["providerId"] = "codex";
  o["cwd"] = cwd;
  o["title"] = displayUserText(title);
  // The first pending request's type hides the stored status; with nothing pending, "running" is
  // shown as it is.
  std::string shown = status;
  if (!pending.empty()) {
    std::string type = json::str(&pending.front().as_object(), "type");
    if (!type.empty()) shown = type;
  }
  o["status"] = shown;
  o["updatedAt"] = updated;
  o["turnId"] = turn;
  // A stop outranks a desktop request, which outranks the stored reason.
  o["reason"] = stopping ? kReasonStopping : !desktopRequests.empty() ? kReasonDesktopRequest : reason;
  o["canWrite"] = !archived && !locked;
  o["canNotify"] = owner;
  o["canStop"] = canStop();
  o["canSteer"] = canSteer();
  o["canRespond"] = owner && respond;
  o["model"] = model;
  o["reasoning"] = effort;
  o["pending"] = std::move(pending);
  o["archived"] = archived;
  o["startedAt"] = started;
  o["completedAt"] = ended;
  o["durationMs"] = duration;
  if (estimated) o["estimated"] = true;
  if (owner && shared) o["sharedRuntime"] = true;
  if (withMessages && externalQueue) o["externalQueue"] = true;
  if (tokens) o["tokenUsage"] = *tokens;
  if (!withMessages) return r;

  r.withMessages = true;
  r.messages = messages;
  // The streaming row's stored text lags behind its buffer: the reader gets
  // a record of its own with the text as it stands now.
  if (streamText && streamAt < r.messages.size()) {
    auto live = std::make_shared<boost::json::object>(*r.messages[streamAt]);
    (*live)["text"] = *streamText;
    r.messages[streamAt] = std::move(live);
  }
  r.nextCursor = older;
  return r;
}

std::optional<size_t> ThreadState::position(const std::string& turnId, const std::string& itemId) const {
  // The NUL keeps the pairs "a", "bc" and "ab", "c" apart. upsert builds the same key, so both
  // must change together.
  std::string key = turnId;
  key.push_back('\0');
  key += itemId;
  auto it = positions.find(key);
  if (it == positions.end() || it->second >= messages.size()) return std::nullopt;
  return it->second;
}

// The view borrows from the stream buffer or the row, so use it before either changes.
std::string_view ThreadState::textAt(size_t index) const {
  if (streamText && streamAt == index) return *streamText;
  if (index >= messages.size()) return {};
  const boost::json::value* v = messages[index]->if_contains("text");
  if (v == nullptr || !v->is_string()) return {};
  return v->get_string();
}

void ThreadState::endStream() {
  if (!streamText) return;
  if (streamAt < messages.size()) {
    auto done = std::make_shared<boost::json::object>(*messages[streamAt]);
    (*done)["text"] = std::move(*streamText);
    messages[streamAt] = std::move(done);
  }
  streamText.reset();
}

void ThreadState::dropOpenRequests() {
  interactions.clear();
  desktopRequests.clear();
}

void ThreadState::detach(const std::string& why) {
  // The partial text is stored first, so what has streamed so far survives the loss of control.
  endStream();
  stopping = false;
  owner = false;
  locked = true;
  dropOpenRequests();
  reason = why;
  fetched = base::TimePoint{};
  if (status == "running") status = "unknown";
}

void ThreadState::markExternal() {
  // Only a thread with no known turn loses its status here; otherwise the last one stands.
  if (turn.empty()) status = "unknown";
  locked = true;
  reason = errForeignWriter.text;
}

void ThreadState::retirePatch(const std::string& itemId) {
  // An empty id would match each request that has no file item.
  if (itemId.empty()) return;
  for (const auto& i : interactions) {
    if (i->fileItem == itemId) i->invalidate(kRetireReason);
  }
}

void ThreadState::externalStatus(const boost::json::object* t) {
  if (t != nullptr) applyTurn(*t);
  // A stopped turn with a start but no end or duration is taken as still running: started 5000,
  // ended 0, duration 0 gives "running", marked as estimated.
  if (status == "stopped" && started >= 1 && ended == 0 && duration == 0) {
    status = "running";
    estimated = true;
  }
}

void ThreadState::reopenUnended(const std::string& turnId) {
  // applyTurn ignores the finalized turn, so clearing the mark lets a stopped turn without an end
  // be applied again.
  if (!turnId.empty() && turnId == turn && turnId == finalized && status == "stopped" && ended == 0) finalized.clear();
}

void TakeOverHold::hold(const Envelope& env) {
  // Once kHoldBack events are held, later ones are dropped and overflow records the loss.
  if (events.size() < kHoldBack) {
    events.push_back(env);
  } else {
    overflow = true;
  }
}

}  // namespace zarn::session
