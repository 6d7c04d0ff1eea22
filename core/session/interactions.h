// Codex's server requests on a thread: the open approvals and questions
// (`interaction`, listed in the thread record's "pending") and the refusal
// of every request the engine cannot answer.
//
//   if (auto i = prompt(id, env, t)) t.interactions.push_back(i);
//   else refuser.unsupported(c.weak_from_this(), env.ID);
//
// `interaction` and `prompt` are not thread-safe: they live under the
// engine's `mu`. requestRefuser is thread-safe; its writes run on its own
// task, never on the caller's. No errors are returned: a refusal that cannot
// be written within kRefuseTimeout is dropped.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/json/object.hpp>

#include "core/base/context.h"
#include "core/base/event.h"
#include "core/base/mutex.h"

namespace zarn::session {

class client;
struct envelope;
struct thread;

inline constexpr const char* kUnsupportedMessage = "Unsupported request on Zarn controller";
inline constexpr int64_t kUnsupportedCode = -32601;
inline constexpr auto kRefuseTimeout = std::chrono::seconds(3);

// One open approval or question of an owned thread.
struct interaction {
  std::string key;    // public id: 32 lower-case hex characters
  std::string rawID;  // Codex's request id in standard form, echoed by the answer
  boost::json::object record;  // the public interaction record
  bool queued = false;   // an answer is on its way to the writer
  bool claimed = false;  // the answer was taken for writing; no longer answerable
  bool allow = false;    // may be accepted; once false, never true again
  std::vector<std::string> targets;
  std::string fileItem;  // file-change approvals: the item they concern

  // A copy of the public record.
  std::optional<boost::json::object> view() const;
  // Withdraws acceptance: canAccept false, the reason put before the detail.
  void invalidate(std::string_view reason);
};

// An interaction for a server request on an owned, running thread of the
// current client, or null when the engine cannot handle the request.
// `id` is the request id in standard form.
std::shared_ptr<interaction> prompt(const std::string& id, const envelope& env, const thread& t);

// The refusal of one server request, byte for byte: the id exactly as
// received, then the fixed error. Ends with a line feed.
std::string unsupportedLine(std::string_view rawId);

// Writes refusals on a task of its own, each within kRefuseTimeout of being
// asked for, so that the client's reader never waits for a write.
class requestRefuser {
 public:
  requestRefuser() = default;
  ~requestRefuser() { close(); }
  requestRefuser(const requestRefuser&) = delete;
  requestRefuser& operator=(const requestRefuser&) = delete;

  // Queues the refusal of request `rawId` on c; starts the task on first use.
  void unsupported(std::weak_ptr<client> c, std::string rawId);
  // Drops what is queued, cancels the write in progress and joins the task.
  void close();

 private:
  struct job {
    std::weak_ptr<client> c;
    std::string line;
    base::TimePoint deadline;
  };
  void run();

  base::Mutex mu_;
  base::CondVar cv_;
  std::deque<job> queue_ ZARN_GUARDED_BY(mu_);
  bool closed_ ZARN_GUARDED_BY(mu_) = false;
  std::optional<base::ContextAndCancel> stop_ ZARN_GUARDED_BY(mu_);  // ends the write in progress
  std::jthread task_ ZARN_GUARDED_BY(mu_);
};

}  // namespace zarn::session
