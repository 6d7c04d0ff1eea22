// The data-channel request protocol, the PC's side: bounds what a client
// sends, reassembles its requests, runs each in a task of its own (at most
// kMaxRequests per channel), re-checks the login before every request,
// limits parallel reads, lets the client cancel a running read, times the
// stages of reads and hands every reply with its class to the channel's
// outbox. Protocol failures close the whole peer (close_peer).
//
//   auto steps = transport::StepsOf(link);  // or function values of one's own
//   auto requests =
//       transport::RequestChannel::Receive(peer_ctx, channel, login, cancel_peer, steps);
//   ...                  // the peer lives
//   requests.reset();    // on the peer's end: cancels and joins every task
//
// Receive installs the channel's handlers; they hold a weak handle and do
// nothing once the RequestChannel is gone. "cancelRead" reaches only reads:
// a request whose envelope is not decoded yet keeps its slot until its task
// knows what it is (a mutation runs on). A cancelled read gives back its
// slots and its id at once (the client counts them free as soon as it sent
// "cancelRead"); its task ends as soon as the step it waits in (login
// check, dispatch, outbox) sees its context end. Tasks still winding down
// are bounded too: a dispatcher that ignores its context long enough gets
// the peer closed.
//
// Thread-safe. The channel's handlers never wait. No errors are returned:
// failures become {"error": text} replies or close the peer.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/json.h"
#include "core/transport/channel.h"
#include "core/transport/host.h"

namespace zarn::transport {

class Link;

inline constexpr size_t kMaxInboundMessage = 24'000;
inline constexpr size_t kMaxRequests = 16;
inline constexpr size_t kMaxReads = 10;
inline constexpr uint64_t kBufferedLowThreshold = 32'768;

inline constexpr std::string_view kTooManyReadsText = "并行读取过多，请稍后重试";
inline constexpr std::string_view kReplyTooLargeText = "返回内容过大";

// Read operations: may be cancelled by "cancelRead" and carry timing.
bool ReadOnly(std::string_view op);
// The reply's class in the outbox, 0 (first) to 3.
int Priority(std::string_view op, const base::json::Object& params, bool low_priority);

struct RequestSteps {
  Caller dispatch;  // Host's Dispatch; never absent
  // The login re-check; false closes the peer.
  std::function<bool(const base::Context&, const std::string& login)> verify;
  // The link's active flag; replies stop once it is clear.
  std::function<bool()> active;
  const base::Clock* clock = &base::SystemClock();
  // Tests only: runs first in every request task, before its envelope is decoded.
  std::function<void(const std::string& id)> task_started_for_testing;
};

// The steps of a signalling connection: its Host's Dispatch, its verify and
// its active flag. l must outlive the RequestChannel.
RequestSteps StepsOf(Link& l);

class RequestChannel {
 public:
  // Sets the channel up: its low threshold and event, the outbox writer and
  // the message handler. close_peer ends the peer (and so peer).
  static std::unique_ptr<RequestChannel> Receive(const base::Context& peer,
                                                 std::shared_ptr<DataChannel> channel,
                                                 std::string login, base::CancelFunc close_peer,
                                                 RequestSteps steps);
  // Cancels every request, stops the writer and joins all tasks.
  ~RequestChannel();
  RequestChannel(const RequestChannel&) = delete;
  RequestChannel& operator=(const RequestChannel&) = delete;

  // Request tasks that have not ended yet.
  size_t TasksForTesting() const;

  class Core;

 private:
  explicit RequestChannel(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

}  // namespace zarn::transport
