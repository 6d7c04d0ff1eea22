// Test-only: one PeerConnection answering one headless Chromium, with the
// events of both sides collected for the test to wait on.
//
//   Session s(BrowserOptions{.trickle = true}, config);
//   ASSERT_TRUE(s.Connect());             // offer, answer, candidates, open
//   s.channel->Send("ping");
//   auto echo = s.messages.Pop(deadline);
//
// Thread-safe where it says so (the inboxes); the rest is for the test thread.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <sstream>

#include "core/rtc/peer_connection.h"
#include "core/rtc/testing/browser_peer.h"

namespace zarn::rtc::testing {

// A queue the stack's threads fill and the test drains. Thread-safe.
template <class T>
class Inbox {
 public:
  void Push(T value) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      items_.push_back(std::move(value));
      ++total_;
    }
    cv_.notify_all();
  }
  std::optional<T> Pop(Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_until(lock, deadline, [&] { return !items_.empty(); })) return std::nullopt;
    T out = std::move(items_.front());
    items_.pop_front();
    return out;
  }
  size_t total() const {
    std::lock_guard<std::mutex> lock(mu_);
    return total_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  size_t total_ = 0;
};

// Keeps only the offer's 127.0.0.1 candidates: the tests stay on loopback.
inline std::string LoopbackOnly(const std::string& sdp) {
  std::istringstream in(sdp);
  std::string line;
  std::string out;
  while (std::getline(in, line)) {
    if (line.rfind("a=candidate:", 0) == 0 && line.find(" 127.0.0.1 ") == std::string::npos) {
      continue;
    }
    out += line + "\n";
  }
  return out;
}

inline bool IsLoopbackCandidate(const std::string& line) {
  return line.empty() || line.find(" 127.0.0.1 ") != std::string::npos;
}

struct Session {
  explicit Session(const BrowserOptions& browser_options, Config config = LoopbackConfig())
      : options(browser_options), browser(browser_options) {
    Callbacks callbacks;
    callbacks.local_candidate = [this](int mline, std::string line) {
      local_candidates.Push({mline, std::move(line)});
    };
    callbacks.state = [this](State s) { states.Push(s); };
    callbacks.channel = [this](std::shared_ptr<DataChannel> ch) {
      // Kept before OnOpen, which may run at once: the test reads `channel`
      // once it saw the open.
      {
        std::lock_guard<std::mutex> lock(channel_mu);
        if (!channel) channel = ch;
      }
      ch->OnOpen([this] { opened.Push(Clock::now()); });
      ch->OnMessage([this](std::string m) { messages.Push(std::move(m)); });
      ch->OnClose([this] { channel_closed.Push(true); });
      ch->OnBufferedAmountLow([this] { low.Push(true); });
      ch->OnAcknowledged([this] { acked.Push(true); });
      channels.Push(std::move(ch));
    };
    auto created = PeerConnection::Create(config, std::move(callbacks));
    if (created.ok()) pc = std::move(created).value();
  }

  // The connection goes first: its callbacks fill the inboxes below.
  ~Session() { pc.reset(); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  static Config LoopbackConfig() {
    Config config;
    config.loopback_for_testing = true;
    return config;
  }

  // Offer from the browser, our answer, candidates both ways (trickle), and
  // the channel open on our side. Fills answer, time_to_open.
  ::testing::AssertionResult Connect(Clock::duration limit = std::chrono::seconds(30)) {
    return Exchange(limit, /*remote_first=*/false);
  }

  // Trickle only: every browser candidate is added before the offer is
  // answered, and none of ours goes to the browser, so the pair can only
  // form from the candidates added early.
  ::testing::AssertionResult ConnectWithEarlyRemoteCandidates(
      Clock::duration limit = std::chrono::seconds(30)) {
    return Exchange(limit, /*remote_first=*/true);
  }

 private:
  ::testing::AssertionResult AddRemote(const json::object& event) {
    std::string line = BrowserPeer::Str(event, "candidate");
    if (!IsLoopbackCandidate(line)) return ::testing::AssertionSuccess();
    auto st = pc->AddRemoteCandidate(static_cast<int>(BrowserPeer::Int(event, "mline")), line);
    if (!st.ok()) return ::testing::AssertionFailure() << "remote candidate: " << st.error().text();
    ++remote_added;
    return ::testing::AssertionSuccess();
  }

  ::testing::AssertionResult Exchange(Clock::duration limit, bool remote_first) {
    if (!pc) return ::testing::AssertionFailure() << "no peer connection";
    auto deadline = Clock::now() + limit;
    auto offer = browser.WaitFor("offer", deadline);
    if (!offer) return ::testing::AssertionFailure() << "no offer from the browser";
    bool local_done = !options.trickle || remote_first;
    bool remote_done = !options.trickle;
    while (remote_first && !remote_done) {
      auto c = browser.WaitFor("candidate", deadline);
      if (!c) return ::testing::AssertionFailure() << "the browser's candidates did not end";
      if (auto added = AddRemote(*c); !added) return added;
      remote_done = BrowserPeer::Str(*c, "candidate").empty();
    }
    auto offered_at = Clock::now();
    auto result = pc->Answer(base::Context::Background(),
                             LoopbackOnly(BrowserPeer::Str(*offer, "sdp")), options.trickle);
    if (!result.ok()) return ::testing::AssertionFailure() << "answer: " << result.error().text();
    answer = *result;
    answered_after = Clock::now() - offered_at;
    browser.Send({{"type", "answer"}, {"sdp", answer.sdp}});

    bool open = false;
    while (!(open && local_done && remote_done)) {
      if (Clock::now() > deadline) return ::testing::AssertionFailure() << "channel did not open";
      if (!open) {
        if (auto at = opened.Pop(Clock::now())) {
          time_to_open = *at - offered_at;
          open = true;
        }
      }
      while (!local_done) {
        auto c = local_candidates.Pop(Clock::now());
        if (!c) break;
        trickled.push_back(*c);
        browser.Send(
            {{"type", "candidate"}, {"candidate", c->second}, {"mline", std::max(0, c->first)}});
        if (c->second.empty()) local_done = true;
      }
      if (remote_done) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        continue;
      }
      if (auto c = browser.WaitFor("candidate", Clock::now() + std::chrono::milliseconds(10))) {
        if (auto added = AddRemote(*c); !added) return added;
        remote_done = BrowserPeer::Str(*c, "candidate").empty();
      }
    }
    return ::testing::AssertionSuccess();
  }

 public:
  // Waits for a state on our side.
  bool SawState(State want, Clock::time_point deadline) {
    while (auto s = states.Pop(deadline)) {
      seen_states.push_back(*s);
      if (*s == want) return true;
    }
    return false;
  }

  BrowserOptions options;
  BrowserPeer browser;
  std::unique_ptr<PeerConnection> pc;
  LocalAnswer answer;
  Clock::duration answered_after{};
  Clock::duration time_to_open{};
  std::vector<std::pair<int, std::string>> trickled;  // ours, sent to the browser
  int remote_added = 0;                               // the browser's, added here
  std::vector<State> seen_states;

  Inbox<std::pair<int, std::string>> local_candidates;
  Inbox<State> states;
  Inbox<std::shared_ptr<DataChannel>> channels;
  Inbox<Clock::time_point> opened;
  Inbox<std::string> messages;
  Inbox<bool> channel_closed;
  Inbox<bool> low;
  Inbox<bool> acked;
  std::mutex channel_mu;
  std::shared_ptr<DataChannel> channel;  // the accepted one
};

}  // namespace zarn::rtc::testing
