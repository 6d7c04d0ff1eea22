// The bridge to Codex's own per-thread queue, from which the Codex client
// that holds a thread takes the messages that others add: listing it,
// recognising the submissions that this host added through an executed
// send, and the digests by which the ledger's native_queue rows name them.
//
//   auto listed = nativeQueue(ctx, c, threadId);
//   if (!listed.ok() && !unsupportedQueue(listed.error())) return listed.error();
//   if (registered(ledger, ctx, params, only)) ...   // ours to offer or start
//
// Thread-safe: no state. Errors: errIncompatible for a listing that breaks
// its limits, the client's errors, errQueueTextOnly.
#pragma once

#include <chrono>
#include <string>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "core/base/context.h"
#include "core/base/crypto.h"
#include "core/base/error.h"

namespace zarn::session {

class Ledger;
class Client;

inline constexpr base::Sentinel errQueueUnread{"未能确认原会话队列，请刷新后重试"};
inline constexpr base::Sentinel errQueueTextOnly{"Codex 原会话队列仅支持文字，请移除附件后再试"};
inline constexpr const char* kExternalQueueReason = "可加入 Codex 原会话队列，由原客户端调度";

inline constexpr auto kQueueListTimeout = std::chrono::seconds(2);
inline constexpr int kQueuePages = 20;
inline constexpr int64_t kQueuePage = 50;
inline constexpr size_t kMaxQueueCursor = 4096;
inline constexpr auto kQueueStartWait = std::chrono::seconds(4);
inline constexpr auto kQueueStartPoll = std::chrono::milliseconds(150);

// Every submission of the thread's Codex queue, in order (at most 20 pages
// of 50 within 2 s).
base::Result<boost::json::array> nativeQueue(const base::Context& ctx, Client& c, const std::string& threadId);

// Whether err says that Codex has no thread queues: method not found
// (-32601), or an invalid request (-32600) naming "thread/queue/list" as an
// unknown variant.
bool unsupportedQueue(const base::Error& err);

// The text of a submission whose input is exactly one text item, else "".
std::string queueText(const boost::json::object& submission);
// [subject, providerId, folder key of cwd, threadId]: one requester's view
// of one thread's queue.
base::Sha256Digest queueTarget(const boost::json::object& params);
// The whole submission object, canonically encoded.
base::Sha256Digest queueDigest(const boost::json::object& submission);

// Whether this host added `submission` to the queue through an executed
// send of the same requester. Any storage error reads as false.
bool registered(Ledger* ledger, const base::Context& ctx, const boost::json::object& params,
                const boost::json::object& submission);

}  // namespace zarn::session
