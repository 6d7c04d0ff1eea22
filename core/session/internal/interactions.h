// Codex's server requests on a thread: the open approvals and questions
// (`Interaction`, listed in the thread record's "pending" and answered by
// the operation "decide", Engine::decide in decide.cpp) and the refusal of
// every request the engine cannot answer.
//
//   if (auto i = prompt(id, env, t)) t.interactions.push_back(i);
//   else refuser.unsupported(c.weak_from_this(), env.ID);
//   ...
//   ZARN_ASSIGN_OR_RETURN(boost::json::object result, i->response(params));
//   if (decision == "accept" && !i->verifyTargets(t.cwd)) return errChanged;
//
// An approval can be accepted only while everything it covers lies inside
// the project folder, through no link, and the folder is still the folder
// it was when the approval arrived (same identity, not one made again at the
// same path); paths compare by this platform's rules (bytes on Linux).
//
// `Interaction` and `prompt` are not thread-safe: they live under the
// engine's `mu` (they read the file system there). requestRefuser is
// thread-safe; its writes run on its own task, never on the caller's.
// Errors: `response` gives the sentinels below; a refusal that cannot be
// written within kRefuseTimeout is dropped.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/json/object.hpp>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/event.h"
#include "core/base/mutex.h"
#include "core/sys/file_identity.h"

namespace zarn::session {

class Client;
struct Envelope;
struct ThreadState;

inline constexpr const char* kUnsupportedMessage = "Unsupported request on Zarn controller";
inline constexpr int64_t kUnsupportedCode = -32601;
inline constexpr auto kRefuseTimeout = std::chrono::seconds(3);

inline constexpr base::Sentinel errAnswered{"该请求已处理或已失效"};
inline constexpr base::Sentinel errDecision{"当前请求不支持此决定"};
inline constexpr base::Sentinel errAnswerCount{"请核对当前提问与回答"};
inline constexpr base::Sentinel errAnswerMissing{"请回答所有问题"};
inline constexpr base::Sentinel errAnswerOption{"请从可用选项中选择"};

inline constexpr size_t kAnswerLimit = 65536;
inline constexpr const char* kOutsideProject = "操作超出项目范围或信息不完整，无法在此批准。";
inline constexpr const char* kNoSingleAccept = "Codex 未提供单次批准选项。";
inline constexpr const char* kTargetsChanged = "项目目录或目标路径已变化，不能沿用原批准。";

// One open approval or question of an owned thread.
struct Interaction {
  std::string key;    // public id: 32 lower-case hex characters
  std::string rawID;  // Codex's request id in standard form, echoed by the answer
  boost::json::object record;  // the public interaction record
  bool queued = false;   // an answer is on its way to the writer
  bool claimed = false;  // the answer was taken for writing; no longer answerable
  bool allow = false;    // may be accepted; once false, never true again
  std::vector<std::string> targets;  // what an approval covers
  std::optional<sys::FileIdentity> project;  // the project folder when the approval was built
  std::string fileItem;  // file-change approvals: the item they concern
  // Which "decide" holds `queued`: the pre-write check of an earlier one that
  // gave up waiting must not claim a later one's turn.
  uint64_t attempt = 0;

  // A copy of the public record; none when there is none.
  std::optional<boost::json::object> view() const;
  // Withdraws acceptance: canAccept false, the reason put before the detail.
  void invalidate(std::string_view reason);
  // True while an acceptance may still be written: the project folder is the
  // same one and every target still lies inside it. After false the
  // interaction can no longer be accepted.
  bool verifyTargets(std::string_view projectFolder);
  // The "result" of the answer to Codex for the parameters of "decide"
  // ("decision", and "answers" for a question).
  base::Result<boost::json::object> response(const boost::json::object& params) const;
};

// An interaction for a server request on an owned, running thread of the
// current client, or null when the engine cannot handle the request.
// `id` is the request id in standard form.
std::shared_ptr<Interaction> prompt(const std::string& id, const Envelope& env, const ThreadState& t);

// The identity of the project folder, taken from the folder itself (never
// through a link in its last element); none when it cannot be opened or is
// no folder.
std::optional<sys::FileIdentity> approvalProject(std::string_view folder);

// The refusal of one server request, byte for byte: the id exactly as
// received, then the fixed error. Ends with a line feed.
std::string unsupportedLine(std::string_view rawId);

// Writes refusals on a task of its own, each within kRefuseTimeout of being
// asked for, so that the client's reader never waits for a write.
class RequestRefuser {
 public:
  explicit RequestRefuser(const base::Clock& clock) : clock_(clock) {}
  ~RequestRefuser() { close(); }
  RequestRefuser(const RequestRefuser&) = delete;
  RequestRefuser& operator=(const RequestRefuser&) = delete;

  // Queues the refusal of request `rawId` on c; starts the task on first use.
  void unsupported(std::weak_ptr<Client> c, std::string rawId);
  // Drops what is queued, cancels the write in progress and joins the task.
  void close();

 private:
  struct Job {
    std::weak_ptr<Client> c;
    std::string line;
    base::TimePoint deadline;
  };
  void run();

  const base::Clock& clock_;
  base::Mutex mu_;
  base::CondVar cv_;
  std::deque<Job> queue_ ZARN_GUARDED_BY(mu_);
  bool closed_ ZARN_GUARDED_BY(mu_) = false;
  std::optional<base::ContextAndCancel> stop_ ZARN_GUARDED_BY(mu_);  // ends the write in progress
  std::jthread task_ ZARN_GUARDED_BY(mu_);
};

}  // namespace zarn::session
