// The answering tests' fixture: a Host on the in-process control peer
// with the scripted WebRTC stack, a stand-in for the control service that
// answers login checks, and the frames the tests send. Only for tests.
#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "core/transport/internal/answer_stack.h"
#include "core/transport/testing/fake_stack.h"
#include "core/transport/testing/link_fixture.h"

namespace zarn::transport::testing {

namespace bj = boost::json;

inline const std::string kLogin = "alice@example.com";
inline const std::string kOfferSdp = R"({"type":"offer","sdp":"v=0 offer"})";

// A missing key and a value that is not a string both give "", so a frame without a "Type" simply
// matches no type.
inline std::string Str(const bj::object& o, const char* key) {
  const bj::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// The control service's side: answers every login check (valid while the
// login is allowed) and keeps the other frames for the test.
class Service {
 public:
  explicit Service(std::shared_ptr<PeerSession> s) : s_(std::move(s)) {
    reader_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        // The short wait lets the loop look at the stop token about every 20 ms while no frame
        // comes, which bounds how long the destructor's join takes.
        auto text = s_->Next(20ms);
        if (!text) continue;
        bj::object f = bj::parse(*text).as_object();
        if (Str(f, "Type") == "check") {
          // Counted before the answer goes out, so a test that sees the effect of an answer also
          // sees its check in the count.
          ++checks;
          bool ok = allowed.load() && Str(f, "Login") == kLogin;
          // The check's ID is echoed so that the answer can be matched to it.
          s_->Send(bj::object{{"Type", "checked"}, {"ID", f["ID"]}, {"Valid", ok}});
        } else {
          (void)frames_.TrySend(std::move(f));
        }
      }
    });
  }

  void Send(const bj::object& f) { s_->Send(f); }
  PeerSession& session() { return *s_; }

  // The next frame of this type; others wait for their turn.
  std::optional<bj::object> Next(const std::string& type, std::chrono::milliseconds timeout = 3s) {
    // Frames set aside earlier are searched first, oldest first, so frames of one type come out in
    // the order they arrived. backlog_ has no lock: call Next from one thread at a time.
    for (auto it = backlog_.begin(); it != backlog_.end(); ++it) {
      if (Str(*it, "Type") == type) {
        // Moved out before the erase, which invalidates the iterator.
        bj::object f = std::move(*it);
        backlog_.erase(it);
        return f;
      }
    }
    auto deadline = base::SteadyClock::now() + timeout;
    while (base::SteadyClock::now() < deadline) {
      // Each pass uses the same deadline, so frames of other types do not lengthen the wait.
      auto [ctx, cancel] = base::WithDeadline(base::Context::Background(), deadline);
      auto r = frames_.Recv(ctx);
      cancel();
      if (!r.ok() || !r->has_value()) break;
      if (Str(**r, "Type") == type) return std::move(**r);
      backlog_.push_back(std::move(**r));
    }
    return std::nullopt;
  }

  std::atomic<bool> allowed{true};
  std::atomic<int> checks{0};

 private:
  std::shared_ptr<PeerSession> s_;
  base::Channel<bj::object> frames_{1 << 12};
  std::deque<bj::object> backlog_;
  // Declared last, so it is destroyed first: the jthread stops and joins while the session and
  // frames_ it uses still exist.
  std::jthread reader_;
};

inline bj::object Offer(const std::string& id, bool trickle, const std::string& sdp = kOfferSdp,
                        const std::string& login = kLogin) {
  return {{"Type", "offer"}, {"ID", id}, {"Login", login}, {"SDP", sdp}, {"Trickle", trickle}};
}

inline bj::object Batch(const std::string& id, int64_t from, const std::vector<std::string>& lines, bool done,
                        const std::string& login = kLogin) {
  bj::array c;
  for (const auto& l : lines) c.emplace_back(l);
  return {{"Type", "iceBatch"}, {"ID", id}, {"Login", login}, {"From", from}, {"Candidates", c}, {"Done", done}};
}

inline std::string Line(int n) { return "candidate:" + std::to_string(n) + " 1 udp 2113937151 127.0.0.1 5000 typ host"; }

// Pads the id with 'x' to exactly 32 characters: "negotiation-7" has 13, so 19 are added. The
// prefix and the longest int take 23, so the subtraction cannot wrap.
inline std::string NegotiationId(int n) {
  std::string id = "negotiation-" + std::to_string(n);
  return id + std::string(32 - id.size(), 'x');
}

class Answering : public LinkFixture {
 public:
  Answering() {
    host_.Connections = [this](int64_t n) { Record(n > 0 ? "+1" : "-1"); };
    host_.Disconnected = [this](const std::string& login) { Record("gone:" + login); };
    host_.Dispatch = [](const base::Context&, const std::string& login, const std::string& op,
                        const base::json::Object&) -> base::Result<base::json::Value> {
      return base::json::Value(base::json::Object{{"op", op}, {"login", login}});
    };
    options_.channel_open = 2s;
    options_.trickle_window = 5s;
  }

  // Runs the host with the options as they stand and makes the connection ready.
  void Connect(bool trickle = false) {
    opts_.answerer = internal::AnswererOn(options_, stack_.factory());
    Start();
    auto s = AcceptReady(trickle);
    // ASSERT_TRUE returns from Connect only; after a failure the test body goes on with service_
    // still null.
    ASSERT_TRUE(s);
    link_ = NextLink();
    ASSERT_TRUE(link_);
    // Made only once AcceptReady has returned, since the reader takes every frame off the session
    // from here on.
    service_ = std::make_unique<Service>(std::move(s));
  }

  // Offer, answer and an open "zarn.v1": the peer and its channel.
  std::pair<std::shared_ptr<FakePeer>, std::shared_ptr<FakeChannel>> Opened(const std::string& id, bool trickle) {
    service_->Send(Offer(id, trickle));
    auto peer = stack_.Next();
    // An empty pair means that no peer was made or no answer came in time.
    if (!peer || !service_->Next("answer")) return {};
    auto ch = peer->Announce("zarn.v1");
    ch->Open();
    // Waits for the log's first entry, not for one of this connection; with an entry already there
    // it returns at once.
    WaitLog(1);
    return {peer, ch};
  }

  void Record(std::string s) {
    base::MutexLock lock(log_mu_);
    log_.push_back(std::move(s));
  }
  std::vector<std::string> Log() {
    base::MutexLock lock(log_mu_);
    return log_;
  }
  // Polls until the log has n entries and returns silently at the timeout, so the caller's own
  // check of Log() has to report a shortfall.
  void WaitLog(size_t n, std::chrono::milliseconds timeout = 3s) {
    auto deadline = base::SteadyClock::now() + timeout;
    while (Log().size() < n && base::SteadyClock::now() < deadline) std::this_thread::sleep_for(2ms);
  }

  void TearDown() override {
    // Joins the reader thread before the base fixture takes down the rest.
    service_.reset();
    LinkFixture::TearDown();
  }

  AnswerOptions options_;
  FakeStack stack_;
  std::shared_ptr<Link> link_;
  std::unique_ptr<Service> service_;
  base::Mutex log_mu_;
  std::vector<std::string> log_ ZARN_GUARDED_BY(log_mu_);
};

inline std::vector<std::string> Keys(const bj::object& o) {
  std::vector<std::string> k;
  for (const auto& m : o) k.emplace_back(m.key());
  return k;
}

}  // namespace zarn::transport::testing
