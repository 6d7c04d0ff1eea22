// The priority outbox: the only writer of one data channel. Request tasks
// hand it encoded replies with a class from 0 (control) to 3 (background
// reads); one writer task cuts them into pieces of kPiecePayloadBytes and
// sends them lower class first, replies of one class taking turns piece by
// piece, while the channel's buffered amount stays under the class's
// watermark. A reply whose context ends is dropped, even half sent.
//
//   transport::Outbox outbox;
//   std::jthread writer([&] { outbox.Run(peer, *channel, active, cancel_peer, clock); });
//   outbox.Send(peer, transport::Response{ctx, id, encoded, 1, clock.Now()});
//   channel->OnBufferedAmountLow([&] { outbox.Wake(); });
//
// Thread-safe: Send and Wake from any thread; Run on one task only. Run
// ends the peer itself (calls cancel_peer) when the link is inactive or the
// channel refuses a piece. No errors are returned: a reply is either written
// or dropped.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/base/chan.h"
#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/transport/channel.h"
#include "core/transport/stage.h"

namespace zarn::transport {

inline constexpr size_t kOutboxQueue = 16;
inline constexpr size_t kMaxReplyBytes = 80 * 1024 * 1024;
inline constexpr size_t kControlBudgetBytes = 96 * 1024 * 1024;  // class 0
inline constexpr size_t kReplyBudgetBytes = 88 * 1024 * 1024;    // classes 1 to 3
inline constexpr std::array<uint64_t, 4> kWatermarks = {131'072, 98'304, 65'536, 49'152};
inline constexpr std::chrono::milliseconds kBufferRecheck{10};
// What a reply over its budget becomes (48 bytes).
inline constexpr std::string_view kBudgetReply = R"({"error":"返回内容过大，请稍后重试"})";

struct Response {
  base::Context ctx =
      base::Context::Background();  // the request's; once ended the reply is dropped
  std::string id;
  std::string raw;   // the encoded reply
  int priority = 1;  // 0 to 3; out-of-range values are clamped
  base::TimePoint ready;
  std::optional<Timing> timing;  // reads only; "sendMs" is added on the last piece
};

class Outbox {
 public:
  Outbox() = default;
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // Queues the reply (giving up when its own context ends first), then waits
  // until its last piece was written or it was dropped, or until ctx or the
  // reply's context ends.
  void Send(const base::Context& ctx, Response reply);
  // The writer; returns when ctx ends or after it ended the peer.
  void Run(const base::Context& ctx, ChannelWriter& channel, const std::function<bool()>& active,
           const base::CancelFunc& cancel_peer, const base::Clock& clock);
  // Asks the writer to look at the buffer and the replies again. Never waits.
  void Wake() { low_.Notify(); }

  // Replies handed in and not yet taken by the writer.
  size_t QueuedForTesting() const { return add_.Size(); }
  // Replies the writer has taken in so far.
  size_t AdmittedForTesting() const { return admitted_.load(); }

 private:
  struct Entry {
    Response reply;
    size_t sent = 0;
    size_t size = 0;
    std::shared_ptr<base::Event> done;
  };

  base::Channel<Entry> add_{kOutboxQueue};
  base::Signal low_;
  std::atomic<size_t> admitted_{0};
};

}  // namespace zarn::transport
