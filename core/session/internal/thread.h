// The engine's model of one Codex thread: built from Codex's thread, turn
// and item objects, kept current by Codex's events, and shown to clients as
// the thread record (snapshotFor) with its message records.
//
//   ThreadState t = fromNative(native, false, clock.Now());
//   ZARN_RETURN_IF_ERROR(t.hydrate(ctx, c));           // newest 40 turns
//   ThreadRecord r = t.snapshotFor(true, true);        // under the engine's mu
//   boost::json::object reply = std::move(r).json();   // after releasing it
//
// Message records are immutable once stored: a change stores a new object,
// and streamed answer text grows in `streamText` outside the stored record.
// A ThreadRecord therefore shares the stored records, and nothing done to
// the thread later can change what a reader already holds.
//
// Not thread-safe: a cached thread is read and changed only under the
// engine's `mu`; a thread being built by a read is private to its task.
// hydrateTurns makes Codex requests and must never run under `mu`.
// Errors: hydrateTurns returns the client's errors, or errNotInProject.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "core/base/context.h"
#include "core/base/crypto.h"
#include "core/base/error.h"
#include "core/base/event.h"
#include "core/session/internal/client.h"
#include "core/session/project.h"

namespace zarn::session {

struct Interaction;

// One stored message record; never changed once stored.
using Message = std::shared_ptr<const boost::json::object>;

inline constexpr size_t kOutputLimit = 16384;
inline constexpr size_t kDiffLimit = 32768;
inline constexpr size_t kPlanLimit = 16384;
inline constexpr size_t kTitleLimit = 120;
inline constexpr int64_t kTurnPage = 40;

inline constexpr const char* kReasonDesktopRequest = "此请求需要在共享的 Codex 桌面处理";
inline constexpr const char* kReasonStopping = "已请求停止本轮，正在等待 Codex 确认";
inline constexpr const char* kReasonActiveUnowned = "原会话有活动轮次，未接入实时控制";
inline constexpr const char* kRetireReason = "文件变更已更新或结束，不能沿用原批准。";

// A thread record, built under the engine's `mu` and turned into JSON
// after it is released. `fields` holds every key but "messages" and
// "nextCursor" (callers may add keys to it); the messages are the thread's
// own immutable records.
struct ThreadRecord {
  boost::json::object fields;
  bool withMessages = false;
  std::vector<Message> messages;
  std::string nextCursor;  // only with messages; empty = none

  // The record as one JSON object (fields, then messages, then nextCursor).
  boost::json::object json() const&;
  boost::json::object json() &&;
};

struct ThreadState {
  std::optional<std::set<std::string>> resolved;  // none before the first turn
  std::set<std::string> desktopRequests;
  std::set<std::string> oldTurns;
  std::set<std::string> finishedItems;
  std::map<std::string, base::Sha256Digest> patches;
  std::string id;
  std::string cwd;
  std::string title;
  std::string model;
  std::string effort;
  std::string status = "idle";  // "idle", "running", "completed", "stopped", "failed", "unknown"
  std::string turn;
  std::string reason;
  bool owner = false;
  bool archived = false;
  bool locked = false;
  bool shared = false;
  bool compact = false;
  bool externalQueue = false;
  bool estimated = false;
  base::TimePoint fetched{};       // steady time; the zero value = never / invalidated
  base::TimePoint cachedTurnAt{};  // index copies only
  int64_t updated = 0;             // Unix ms
  int64_t started = 0;
  int64_t ended = 0;
  int64_t duration = 0;
  std::vector<Message> messages;
  std::map<std::string, size_t> positions;  // turn id + NUL + item id -> index in messages
  std::optional<std::string> streamText;    // the live text of messages[streamAt]
  size_t streamAt = 0;
  std::vector<std::shared_ptr<Interaction>> interactions;
  std::optional<boost::json::object> tokens;
  std::string older;
  std::string finalized;
  bool submitted = false;
  bool stopping = false;

  // Predicates.
  bool active() const { return status == "running"; }
  bool busy() const { return active() || !interactions.empty() || submitted; }
  bool canStop() const { return owner && active() && !turn.empty() && !stopping; }
  bool canSteer() const;

  // The thread record; see ThreadRecord. shareFinished only matters to the
  // receiver's promise: every message is an immutable record either way.
  ThreadRecord snapshotFor(bool withMessages, bool shareFinished) const;
  // The record without messages.
  boost::json::object snapshot() const { return snapshotFor(false, false).json(); }

  // History loading; never under the engine's `mu`.
  base::Status hydrateTurns(const base::Context& ctx, Client& c, const std::string& cursor, int64_t limit,
                            bool fallback);
  base::Status hydratePage(const base::Context& ctx, Client& c, const std::string& cursor) {
    return hydrateTurns(ctx, c, cursor, kTurnPage, true);
  }
  base::Status hydrate(const base::Context& ctx, Client& c) { return hydratePage(ctx, c, ""); }
  void addHistory(const boost::json::array& turns);

  // State changes.
  void applyTurn(const boost::json::object& turn);
  void applyItem(const std::string& turnId, const boost::json::object& item);
  void upsert(const std::string& turnId, boost::json::object record);
  void appendText(size_t index, std::string_view delta);
  void detach(const std::string& why);
  void markExternal();
  void retirePatch(const std::string& itemId);
  // A turn that another Codex client still runs: applies `turn` (when
  // given), then shows a stopped turn that has a start but no end as running.
  void externalStatus(const boost::json::object* turn);
  // Codex lists a turn that still runs as interrupted until its rollout
  // ends: a start of `turnId` seen after such a listing opens it again.
  void reopenUnended(const std::string& turnId);

  // Lookups.
  // Index of the row for (turnId, itemId), or none.
  std::optional<size_t> position(const std::string& turnId, const std::string& itemId) const;
  // The current text of the row at index (the stream buffer when it streams).
  std::string_view textAt(size_t index) const;

 private:
  void startTurn(const std::string& t);
  void endStream();
  void dropOpenRequests();
};

// A new thread from a Codex thread object ("thread/list", "thread/read",
// "thread/start", "thread/resume"). `now` stamps `fetched`.
ThreadState fromNative(const boost::json::object& native, bool archived, base::TimePoint now);
// True when the object's rollout file lies in a folder named archived_sessions.
bool archivedThread(const boost::json::object& native);
// The text with the paths of the program's upload markers hidden.
std::string displayUserText(std::string_view text);
// Stores capped command output on a command record (output, outputTruncated
// and text); `truncated` says the output was already cut before.
void setCommandOutput(boost::json::object& record, std::string_view output, bool truncated);

// One take-over of a thread in progress: the messages of its client for
// that thread, held back from "thread/resume" on until the engine owns the
// view (Codex can start a queued turn as soon as it resumes the thread).
struct TakeOverHold {
  static constexpr size_t kHoldBack = 512;
  const Client* c = nullptr;
  std::vector<Envelope> events;
  bool overflow = false;

  // Keeps the message while there is room; otherwise marks the overflow.
  void hold(const Envelope& env);
};

}  // namespace zarn::session
