// rtc::DataChannel: the one data channel a browser opens on a peer
// connection (see peer_connection.h), carrying text messages.
//
//   void OnChannel(std::shared_ptr<rtc::DataChannel> ch) {   // a stack thread
//     ch->SetBufferedAmountLowThreshold(32 * 1024);
//     ch->OnMessage([](std::string text) { ... });          // must not block
//     ch->OnBufferedAmountLow([&] { writer.Wake(); });
//   }
//   if (auto st = ch->Send(piece); !st.ok()) ...               // any thread
//
// Events: handlers run on GStreamer's threads and must never block (hand
// work to a thread of your own). A handler set after its event has happened
// still sees it: OnOpen and OnClose run at once (on the caller's thread) when
// the channel is already open or closed, and messages that came before
// OnMessage was set are delivered to it in order. Set the handlers inside the
// peer connection's channel callback. After the peer connection is closed no
// handler starts. Text messages arrive whole, with their length, whatever
// bytes they hold (a NUL included). A binary message is not delivered: the
// protocol is text, so it closes the channel.
//
// Thread-safe. Send returns kErrChannelClosed (not open, closed, or the peer
// connection closed), kErrMessageTooLarge (over kMaxMessageBytes),
// kErrBadMessage (a NUL byte) or kErrSend.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace zarn::rtc {

namespace internal {
class ChannelCore;
}

// The largest text message Send accepts.
inline constexpr size_t kMaxMessageBytes = 64 * 1024;

class DataChannel {
 public:
  explicit DataChannel(std::shared_ptr<internal::ChannelCore> core);
  ~DataChannel();
  DataChannel(const DataChannel&) = delete;
  DataChannel& operator=(const DataChannel&) = delete;

  std::string label() const;
  int id() const;
  bool ordered() const;
  bool IsOpen() const;

  // Queues one text message of at most kMaxMessageBytes bytes.
  base::Status Send(std::string_view text);
  // Bytes sent and not yet acknowledged by the other side: what waits in
  // the stack's queues and in its SCTP send buffer, which the stack's own
  // buffered amount leaves out.
  uint64_t BufferedAmount() const;
  // OnBufferedAmountLow fires when the buffered amount falls below this.
  void SetBufferedAmountLowThreshold(uint64_t bytes);

  void OnOpen(std::function<void()> fn);
  void OnMessage(std::function<void(std::string)> fn);
  void OnClose(std::function<void()> fn);
  void OnBufferedAmountLow(std::function<void()> fn);
  // Runs each time the other side acknowledges sent bytes while the
  // buffered amount stays above the low threshold: a writer that paces on a
  // level of its own above the threshold can look again at once instead of
  // waiting for the low event or a timer.
  void OnAcknowledged(std::function<void()> fn);

  // Starts the closing handshake; OnClose follows when it ends. Idempotent;
  // safe from handlers.
  void Close();

 private:
  std::shared_ptr<internal::ChannelCore> core_;
};

}  // namespace zarn::rtc
