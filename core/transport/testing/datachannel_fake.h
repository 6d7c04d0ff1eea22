// PieceChannel: a data channel in memory for the request-protocol tests.
// The test sets the buffered amount, delivers client messages and fires the
// low event; everything sent is kept, and replies are reassembled by id.
//
//   auto ch = std::make_shared<testing::PieceChannel>();
//   ch->Deliver(transport::EncodePiece(piece));
//   ASSERT_TRUE(ch->WaitFor([&] { return ch->Replies().count(id); }));
//
// Thread-safe.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/base/error.h"
#include "core/base/mutex.h"
#include "core/transport/channel.h"
#include "core/transport/piece.h"

namespace zarn::transport::testing {

inline constexpr base::Sentinel kErrPieceChannelSend{"fake: send refused"};

// One reply put together from its pieces; timing and complete are set by the piece marked last.
struct PieceReply {
  std::string body;
  std::optional<Timing> timing;
  size_t pieces = 0;
  bool complete = false;
};

// Handlers are copied under mu_ and called after it is released, so a handler may call back into
// the channel without deadlocking.
class PieceChannel : public DataChannel {
 public:
  // Reports just what the test set with SetBuffered; sending does not raise it.
  uint64_t BufferedAmount() const override { return buffered_.load(); }
  base::Status SendText(std::string_view text) override {
    size_t index;
    std::function<void(size_t, const std::string&)> hook;
    {
      base::MutexLock lock(mu_);
      // A refused message is not kept and does not run the hook.
      if (fail_sends_) return base::Error(kErrPieceChannelSend);
      sent_.emplace_back(text);
      // Taken under the same lock as the append, so with several senders each hook still gets its
      // own message's position in Sent().
      index = sent_.size() - 1;
      hook = on_send_;
    }
    if (hook) hook(index, std::string(text));
    cv_.Broadcast();
    return base::Ok();
  }
  void SetBufferedAmountLowThreshold(uint64_t bytes) override { threshold_.store(bytes); }
  void OnBufferedAmountLow(std::function<void()> fn) override {
    base::MutexLock lock(mu_);
    low_ = std::move(fn);
  }
  void OnAcknowledged(std::function<void()> fn) override {
    base::MutexLock lock(mu_);
    acked_ = std::move(fn);
  }
  void OnMessage(std::function<void(std::string, bool)> fn) override {
    base::MutexLock lock(mu_);
    message_ = std::move(fn);
  }
  void Close() override { closed_.store(true); }

  // Test side.
  void Deliver(const std::string& data, bool binary = false) {
    // The handler runs on the caller's thread, so it has returned when Deliver does. With no
    // handler set, the message is dropped.
    std::function<void(std::string, bool)> fn;
    {
      base::MutexLock lock(mu_);
      fn = message_;
    }
    if (fn) fn(data, binary);
  }
  // The channel does not compare the amount with the threshold itself. A test that plays a drained
  // buffer calls SetBuffered(0) first and then this, so that the handler reads the new amount.
  void FireLow() {
    std::function<void()> fn;
    {
      base::MutexLock lock(mu_);
      fn = low_;
    }
    if (fn) fn();
  }
  // Tells whether a handler is set now; setting an empty function counts as none.
  bool HearsAcknowledgements() {
    base::MutexLock lock(mu_);
    return static_cast<bool>(acked_);
  }
  void FireAcknowledged() {
    std::function<void()> fn;
    {
      base::MutexLock lock(mu_);
      fn = acked_;
    }
    if (fn) fn();
  }
  void SetBuffered(uint64_t bytes) { buffered_.store(bytes); }
  uint64_t threshold() const { return threshold_.load(); }
  void FailSends() {
    base::MutexLock lock(mu_);
    // Nothing sets this back, so every later SendText fails too.
    fail_sends_ = true;
  }
  // Runs on the writer's thread after each message is kept.
  void OnSend(std::function<void(size_t index, const std::string& text)> fn) {
    base::MutexLock lock(mu_);
    on_send_ = std::move(fn);
  }

  std::vector<std::string> Sent() {
    base::MutexLock lock(mu_);
    return sent_;
  }
  std::vector<Piece> SentPieces() {
    std::vector<Piece> out;
    for (const std::string& s : Sent()) {
      // Texts that do not decode are left out, so the result can be shorter than Sent() and its
      // positions need not match the hook's index.
      auto p = DecodePiece(s);
      if (p.ok()) out.push_back(std::move(*p));
    }
    return out;
  }
  // Every reply by id, joined in the order its pieces were sent.
  std::map<std::string, PieceReply> Replies() {
    std::map<std::string, PieceReply> out;
    // Replies may interleave. Pieces a, b, a (last) give "a" two pieces and complete, and "b" one
    // piece and not complete.
    for (Piece& p : SentPieces()) {
      PieceReply& r = out[p.id];
      r.body += p.chunk;
      r.pieces++;
      if (p.last) {
        r.complete = true;
        r.timing = p.timing;
      }
    }
    return out;
  }
  // A reply still missing its last piece counts as absent, so waiting on this waits for the whole
  // body.
  std::optional<PieceReply> ReplyTo(const std::string& id) {
    auto all = Replies();
    auto it = all.find(id);
    if (it == all.end() || !it->second.complete) return std::nullopt;
    return it->second;
  }

  // Waits until pred holds, re-checking on every send and every 5 ms.
  bool WaitFor(const std::function<bool()>& pred,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // Called without mu_, because predicates use Replies() and the like, which lock it. Being
      // tested before the deadline, pred runs at least once even with a zero timeout.
      if (pred()) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      base::MutexLock lock(mu_);
      // A send between the check of pred and the lock broadcasts with nobody waiting. The 5 ms cap
      // bounds that delay, and also covers state that changes without a send. The min keeps the
      // last wait from running past the deadline.
      cv_.WaitUntil(
          mu_, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(5)));
    }
  }

 private:
  std::atomic<uint64_t> buffered_{0};
  std::atomic<uint64_t> threshold_{0};
  std::atomic<bool> closed_{false};
  base::Mutex mu_;
  base::CondVar cv_;
  bool fail_sends_ ZARN_GUARDED_BY(mu_) = false;
  std::vector<std::string> sent_ ZARN_GUARDED_BY(mu_);
  std::function<void()> low_ ZARN_GUARDED_BY(mu_);
  std::function<void()> acked_ ZARN_GUARDED_BY(mu_);
  std::function<void(std::string, bool)> message_ ZARN_GUARDED_BY(mu_);
  std::function<void(size_t, const std::string&)> on_send_ ZARN_GUARDED_BY(mu_);
};

// Waits until pred holds; for state that no send announces.
inline bool EventuallyTrue(const std::function<bool()>& pred,
                           std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Polls, so pred runs many times on the calling thread and should have no side effects.
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace zarn::transport::testing
