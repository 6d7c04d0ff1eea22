// A scripted WebRTC stack for the answering tests: each peer connection the
// answer makes is handed to the test, which plays the stack's events
// (candidates, state, announced channels, open and close) and sees what the
// answer did to it (remote candidates, Close). Only for tests.
//
//   FakeStack stack;
//   opts_.answerer = internal::AnswererOn(options, stack.factory());
//   auto peer = stack.Next();               // the answer made a peer
//   peer->Candidate("candidate:1 1 udp 1 127.0.0.1 5000 typ host");
//   auto ch = peer->Announce("zarn.v1");  ch->Open();
//
// Thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/base/chan.h"
#include "core/base/context.h"
#include "core/transport/internal/answer_stack.h"

namespace zarn::transport::testing {

class FakeChannel : public internal::OfferedChannel {
 public:
  explicit FakeChannel(std::string label) : label_(std::move(label)) {}

  std::string label() const override { return label_; }
  uint64_t BufferedAmount() const override { return 0; }
  base::Status SendText(std::string_view text) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return base::Error("closed");
    (void)sent.TrySend(std::string(text));
    return base::Ok();
  }
  void SetBufferedAmountLowThreshold(uint64_t) override {}
  void OnBufferedAmountLow(std::function<void()>) override {}
  void OnAcknowledged(std::function<void()>) override {}
  void OnMessage(std::function<void(std::string, bool)> fn) override {
    std::lock_guard<std::mutex> lock(mu_);
    on_message_ = std::move(fn);
  }
  void OnOpen(std::function<void()> fn) override { Latch(on_open_, open_, std::move(fn)); }
  void OnClose(std::function<void()> fn) override { Latch(on_close_, closed_, std::move(fn)); }
  // The closing handshake completes at once.
  void Close() override {
    closed_by_us.Set();
    Closed();
  }

  // The stack's events.
  void Open() { Fire(on_open_, open_); }
  void Closed() { Fire(on_close_, closed_); }
  void Deliver(const std::string& text) {
    std::function<void(std::string, bool)> fn;
    {
      std::lock_guard<std::mutex> lock(mu_);
      fn = on_message_;
    }
    if (fn) fn(text, false);
  }

  base::Channel<std::string> sent{1 << 12};
  base::Event closed_by_us;

 private:
  void Latch(std::function<void()>& slot, bool& happened, std::function<void()> fn) {
    bool now;
    {
      std::lock_guard<std::mutex> lock(mu_);
      slot = fn;
      now = happened;
    }
    if (now) fn();
  }
  void Fire(std::function<void()>& slot, bool& happened) {
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (happened) return;
      happened = true;
      fn = slot;
    }
    if (fn) fn();
  }

  const std::string label_;
  std::mutex mu_;
  bool open_ = false;
  bool closed_ = false;
  std::function<void()> on_open_, on_close_;
  std::function<void(std::string, bool)> on_message_;
};

// One peer connection as the test sees it; outlives the answer's handle.
class FakePeer {
 public:
  FakePeer(rtc::Config config, internal::StackEvents events) : config(std::move(config)), events_(std::move(events)) {}

  // Events; dropped once the answer closed the peer, as the real stack does.
  bool Candidate(const std::string& line) {
    return Run([&] {
      if (events_.local_candidate) events_.local_candidate(line);
    });
  }
  bool State(rtc::State s) {
    return Run([&] {
      if (events_.state) events_.state(s);
    });
  }
  std::shared_ptr<FakeChannel> Announce(const std::string& label) {
    auto ch = std::make_shared<FakeChannel>(label);
    Run([&] {
      if (events_.channel) events_.channel(ch);
    });
    return ch;
  }

  std::vector<std::string> Remote() {
    std::lock_guard<std::mutex> lock(mu_);
    return remote_;
  }
  bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    return closed.WaitUntil(base::SteadyClock::now() + timeout);
  }

  const rtc::Config config;
  base::Event closed;   // the answer closed the peer
  base::Event answered;
  bool trickle = false;
  std::optional<std::chrono::microseconds> first;        // reported first candidate
  std::optional<std::chrono::microseconds> first_relay;  // reported first relay candidate
  bool refuse_remote = false;

  // The stack side of the seam.
  base::Status AddRemote(std::string_view line) {
    std::lock_guard<std::mutex> lock(mu_);
    if (refuse_remote || closed.IsSet()) return base::Error("refused");
    remote_.emplace_back(line);
    return base::Ok();
  }
  void Close() {
    std::lock_guard<std::mutex> lock(gate_);
    closed.Set();
  }

 private:
  template <class F>
  bool Run(F&& fn) {
    std::lock_guard<std::mutex> lock(gate_);
    if (closed.IsSet()) return false;
    fn();
    return true;
  }

  internal::StackEvents events_;
  std::mutex gate_;  // held while an event runs, so Close waits for it
  std::mutex mu_;
  std::vector<std::string> remote_;
};

class FakeStack {
 public:
  // The answer made a peer connection; null at the timeout.
  std::shared_ptr<FakePeer> Next(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), timeout);
    auto r = made_.Recv(ctx);
    cancel();
    if (!r.ok() || !r->has_value()) return nullptr;
    return **r;
  }
  size_t Made() const { return made_.Size(); }

  // Set before the answer asks: what the next peers report.
  std::optional<std::chrono::microseconds> first;
  std::optional<std::chrono::microseconds> first_relay;

  internal::StackFactory factory() {
    return [this](const rtc::Config& config, internal::StackEvents events)
               -> base::Result<std::unique_ptr<internal::StackPeer>> {
      auto p = std::make_shared<FakePeer>(config, std::move(events));
      p->first = first;
      p->first_relay = first_relay;
      (void)made_.TrySend(p);
      return std::unique_ptr<internal::StackPeer>(new Handle(p));
    };
  }

 private:
  class Handle final : public internal::StackPeer {
   public:
    explicit Handle(std::shared_ptr<FakePeer> p) : p_(std::move(p)) {}
    ~Handle() override { p_->Close(); }
    base::Result<rtc::LocalAnswer> Answer(const base::Context& ctx, std::string_view offer, bool trickle) override {
      if (offer.find("refuse") != std::string_view::npos) return base::Error("refused offer");
      p_->trickle = trickle;
      p_->answered.Set();
      return rtc::LocalAnswer{trickle ? "v=0 trickle" : "v=0 full", base::SteadyClock::now()};
    }
    base::Status AddRemoteCandidate(std::string_view line) override { return p_->AddRemote(line); }
    std::optional<std::chrono::microseconds> FirstCandidate() const override { return p_->first; }
    std::optional<std::chrono::microseconds> FirstRelayCandidate() const override { return p_->first_relay; }
    void Close() override { p_->Close(); }

   private:
    std::shared_ptr<FakePeer> p_;
  };

  base::Channel<std::shared_ptr<FakePeer>> made_{64};
};

}  // namespace zarn::transport::testing
