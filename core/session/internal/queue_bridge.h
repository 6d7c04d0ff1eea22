// The bridge to Codex's own per-thread queue, from which the Codex client
// that holds a thread takes the messages that others add.
//
// Narrow in this build: the engine neither reads nor writes Codex's queue
// yet. nativeQueue answers errQueueUnread, which counts as a Codex without
// thread queues (an empty queue) wherever unsupportedQueue is asked;
// registered knows no submission; Engine::enqueueExternal (a send with
// `nativeQueue`) refuses with errForeignWriter once its input passed the
// text-only rule, and Engine::startQueued (a send with `nativeQueueStart`)
// refuses with errChanged. Nothing reaches Codex on any of these ways.
//
//   auto listed = nativeQueue(ctx, c, threadId);
//   if (!listed.ok() && !unsupportedQueue(listed.error())) return listed.error();
//
// Thread-safe: no state. Errors: errQueueUnread, errQueueTextOnly, and the
// refusals above.
#pragma once

#include <string>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "core/base/context.h"
#include "core/base/error.h"

namespace zarn::session {

class Ledger;
class Client;

inline constexpr base::Sentinel errQueueUnread{"未能确认原会话队列，请刷新后重试"};
inline constexpr base::Sentinel errQueueTextOnly{"Codex 原会话队列仅支持文字，请移除附件后再试"};

// Every submission of the thread's Codex queue, in order.
base::Result<boost::json::array> nativeQueue(const base::Context& ctx, Client& c, const std::string& threadId);

// Whether err says that Codex has no thread queues: method not found
// (-32601), or an invalid request (-32600) naming "thread/queue/list" as an
// unknown variant; or that this build does not read the queue.
bool unsupportedQueue(const base::Error& err);

// Whether this host added `submission` to the queue through an executed
// send of the same requester.
bool registered(Ledger* ledger, const base::Context& ctx, const boost::json::object& params,
                const boost::json::object& submission);

}  // namespace zarn::session
