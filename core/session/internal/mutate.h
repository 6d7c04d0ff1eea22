// Thread mutations: what the engine's send, steer, stop, create, rename,
// archive and unarchive share. Every request that changes a thread goes out
// with a pre-write check, so a request whose caller has stopped waiting is
// never written later, and its failure is told apart: a request that never
// left, or that Codex refused before acting, did nothing ("not executed");
// any other failure may have acted and comes back as uncertain(...).
//
//   ZARN_ASSIGN_OR_RETURN(boost::json::array input, inputs(params));
//   auto reply = callMutation(ctx, *c, "thread/archive", {{"threadId", id}});
//   if (!reply.ok() && base::Is(reply.error(), errUncertain)) ...  // may have acted
//
// Thread-safe: the functions hold no state; a writeGuard is shared by its
// caller and the client's writer task. Errors: the sentinels below, the
// client's errors, and uncertain(...) of errors.h.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/mutex.h"

namespace zarn::session {

class Client;

inline constexpr base::Sentinel errBusy{"当前任务还未结束"};
inline constexpr base::Sentinel errTooLong{"消息过长"};
inline constexpr base::Sentinel errTooManyImages{"图片数量超限"};
inline constexpr base::Sentinel errBadImage{"图片引用无效"};
inline constexpr base::Sentinel errNothingToSend{"请先输入消息"};
inline constexpr base::Sentinel errRestoreFirst{"请先恢复已归档会话"};
inline constexpr base::Sentinel errNotArchived{"当前会话未归档，请刷新"};
inline constexpr base::Sentinel errBadTitle{"请输入有效标题"};

inline constexpr size_t kMaxMessageBytes = 2097152;
inline constexpr size_t kMaxImages = 5;
inline constexpr size_t kMaxTitleBytes = 512;
inline constexpr size_t kQueueIdBytes = 256;
inline constexpr auto kReleaseTimeout = std::chrono::seconds(2);
inline constexpr const char* kUntitled = "新会话";

// The Codex input items of a send or steer: the text item (when the text is
// not blank), then one local image per path.
base::Result<boost::json::array> inputs(const boost::json::object& params);

// The reply, or the failure as it counts: Codex's refusals -32700, -32600,
// -32601 and -32602 unchanged (it did nothing), every other one uncertain.
base::Result<boost::json::object> mutationResult(base::Result<boost::json::object> reply);
// Whether err is one of those refusals.
bool refusedByCodex(const base::Error& err);

// One request that changes a thread, classified by mutationResult; one that
// never left (the caller stopped waiting first) fails unchanged.
base::Result<boost::json::object> callMutation(const base::Context& ctx, Client& c, std::string_view method,
                                               boost::json::object request);

// Lets go of a thread that Codex loaded for a take-over that is not kept
// ("thread/unsubscribe"), within its own kReleaseTimeout; the outcome is
// ignored.
void releaseResume(Client& c, const std::string& threadId, const base::Clock& clock);

// s without leading and trailing Unicode white space.
std::string trimSpace(std::string_view s);

// Whether one request was let out to Codex. The pre-write check (on the
// client's writer task) and the caller (once it stops waiting) meet here, so
// that exactly one of them decides: a request is written only while its
// caller still waits, and the caller learns whether it was.
//
//   auto g = std::make_shared<writeGuard>();
//   auto r = c.askChecked(ctx, m, p, [g] { return g->admit(nullptr); });
//   bool written = g->finish();
class WriteGuard {
 public:
  // On the writer task, right before the bytes go out: refuses once the
  // caller has finished; else runs `also` (which may refuse) and marks the
  // request written when it agrees. `also` runs under the guard's lock, so
  // it may rely on the caller still waiting.
  base::Status admit(const std::function<base::Status()>& also) ZARN_EXCLUDES(mu_);
  // The caller stops waiting; true when the request was let out.
  bool finish() ZARN_EXCLUDES(mu_);

 private:
  base::Mutex mu_;
  bool written_ ZARN_GUARDED_BY(mu_) = false;
  bool finished_ ZARN_GUARDED_BY(mu_) = false;
};

}  // namespace zarn::session
