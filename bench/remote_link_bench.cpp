// The remote link against the bare WebRTC stack, in one run: a 20 MiB reply
// from the test dispatcher through the request protocol, the outbox and the
// channel to headless Chromium, and a small "status" round trip, each next to
// the same bytes sent straight over a core/rtc data channel to another
// Chromium page that reads them with the same client code. A third page runs
// the request protocol with its login check answered at once, and the login
// check is timed on its own, to show where the time goes.
//
//   remote_link_bench [runs] [round trips] [control service server.mjs]
//
// Prints medians and the ratios against the targets: at least 0.7 of the
// bare throughput, a round trip at most 1.3 times the bare one.
#include <algorithm>
#include <cstdio>
#include <list>
#include <vector>

#include "core/base/encoding.h"
#include "core/base/json.h"
#include "core/rtc/peer_connection.h"
#include "core/transport/datachannel.h"
#include "core/transport/outbox.h"
#include "core/transport/piece.h"
#include "tests/e2e/transport/remote_fixture.h"

namespace zarn::e2e {
namespace {

constexpr size_t kBig = 20 * 1024 * 1024;

// The same replies as the dispatcher's, written straight to an rtc channel:
// pieces of the same size and encoding, paced on the buffered amount.
class BareServer {
 public:
  explicit BareServer(uint64_t window) : window_(window) {
    rtc::Config config;
    config.loopback_for_testing = true;
    rtc::Callbacks cb;
    cb.channel = [this](std::shared_ptr<rtc::DataChannel> ch) {
      ch->SetBufferedAmountLowThreshold(transport::kBufferedLowThreshold);
      ch->OnBufferedAmountLow([this] { low_.Notify(); });
      ch->OnMessage([this, ch](std::string text) { OnMessage(ch, text); });
      ch->OnOpen([this] { opened_.Set(); });
      base::MutexLock lock(mu_);
      channel_ = ch;
    };
    auto pc = rtc::PeerConnection::Create(config, std::move(cb));
    if (pc.ok()) pc_ = std::move(pc).value();
  }
  ~BareServer() {
    stop_.cancel();
    {
      base::MutexLock lock(mu_);
      senders_.clear();
    }
    pc_.reset();
  }

  std::optional<std::string> Answer(const std::string& offer) {
    if (!pc_) return std::nullopt;
    auto a = pc_->Answer(base::Context::Background(), offer, /*trickle=*/false);
    if (!a.ok()) return std::nullopt;
    return a->sdp;
  }
  void set_window(uint64_t w) { window_.store(w); }

 private:
  void OnMessage(const std::shared_ptr<rtc::DataChannel>& ch, const std::string& text) {
    auto piece = transport::DecodePiece(text);
    if (!piece.ok() || !piece->last) return;
    auto body = base::json::ParseObject(piece->chunk);
    if (!body.ok()) return;
    std::string op = base::json::str(&*body, "op");
    std::string reply = op == "status"
                            ? R"({"data":{"ready":true,"login":")" + kLogin + R"(","cancelRead":true}})"
                            : Dispatcher::Reply(static_cast<size_t>(
                                  base::json::number(base::json::object(&*body, "params"), "bytes")));
    std::string id = piece->id;
    base::MutexLock lock(mu_);
    // Never block the stack's thread: a sender of its own per reply.
    senders_.emplace_back([this, ch, id, reply = std::move(reply)] { Send(*ch, id, reply); });
  }

  void Send(rtc::DataChannel& ch, const std::string& id, const std::string& reply) {
    for (size_t at = 0; at < reply.size(); at += transport::kPiecePayloadBytes) {
      while (ch.BufferedAmount() > window_.load()) {
        auto [ctx, cancel] = base::WithTimeout(stop_.ctx, std::chrono::milliseconds(10));
        (void)low_.Wait(ctx);
        cancel();
        if (stop_.ctx.Ended()) return;
      }
      transport::Piece p;
      p.id = id;
      p.chunk = reply.substr(at, transport::kPiecePayloadBytes);
      p.last = at + transport::kPiecePayloadBytes >= reply.size();
      if (!ch.Send(transport::EncodePiece(p)).ok()) return;
    }
  }

  std::atomic<uint64_t> window_;
  base::ContextAndCancel stop_ = base::WithCancel(base::Context::Background());
  base::Signal low_;
  base::Event opened_;
  base::Mutex mu_;
  std::shared_ptr<rtc::DataChannel> channel_ ZARN_GUARDED_BY(mu_);
  std::list<std::jthread> senders_ ZARN_GUARDED_BY(mu_);
  std::unique_ptr<rtc::PeerConnection> pc_;
};

// The request protocol and the outbox on an rtc channel of their own, with
// the login check answered at once: what the data path costs without the
// control service's round trip.
class ProtocolServer {
 public:
  ProtocolServer() {
    rtc::Config config;
    config.loopback_for_testing = true;
    rtc::Callbacks cb;
    cb.channel = [this](std::shared_ptr<rtc::DataChannel> ch) {
      transport::RequestSteps steps;
      steps.dispatch = dispatcher_;
      steps.verify = [](const base::Context&, const std::string&) { return true; };
      steps.active = [] { return true; };
      auto requests = transport::RequestChannel::Receive(peer_.ctx, transport::AdaptRtcChannel(ch), kLogin,
                                                         peer_.cancel, std::move(steps));
      base::MutexLock lock(mu_);
      requests_ = std::move(requests);
    };
    auto pc = rtc::PeerConnection::Create(config, std::move(cb));
    if (pc.ok()) pc_ = std::move(pc).value();
  }
  ~ProtocolServer() {
    peer_.cancel();
    pc_.reset();
    base::MutexLock lock(mu_);
    requests_.reset();
  }
  std::optional<std::string> Answer(const std::string& offer) {
    if (!pc_) return std::nullopt;
    auto a = pc_->Answer(base::Context::Background(), offer, /*trickle=*/false);
    if (!a.ok()) return std::nullopt;
    return a->sdp;
  }

 private:
  Dispatcher dispatcher_;
  base::ContextAndCancel peer_ = base::WithCancel(base::Context::Background());
  base::Mutex mu_;
  std::unique_ptr<transport::RequestChannel> requests_ ZARN_GUARDED_BY(mu_);
  std::unique_ptr<rtc::PeerConnection> pc_;
};

// Offer from the page, answer from server, channel open.
template <class Server>
bool ConnectBare(JsonChild& page, Server& server) {
  auto offer = page.Do({{"cmd", "bareOffer"}}, "offer");
  auto answer = offer ? server.Answer(Str(*offer, "sdp")) : std::nullopt;
  return answer && page.Do({{"cmd", "bareAnswer"}, {"sdp", *answer}}, "connected");
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

bj::object Call(const std::string& op, bj::object params, bj::object opts, int count) {
  return {{"cmd", "repeat"}, {"op", op}, {"params", std::move(params)}, {"opts", std::move(opts)}, {"count", count}};
}

// Milliseconds from the request's start to its last reply piece, per call.
std::vector<double> Times(JsonChild& page, const bj::object& cmd, size_t want_bytes) {
  std::vector<double> out;
  auto r = page.Do(cmd, "repeated", 600s);
  if (!r) {
    std::fprintf(stderr, "failed: %s\n", page.last_error().c_str());
    return out;
  }
  for (const auto& v : (*r)["results"].as_array()) {
    const bj::object& o = v.as_object();
    if (want_bytes != 0 && o.at("bytes").to_number<size_t>() != want_bytes) {
      std::fprintf(stderr, "a reply of %zu bytes, not %zu\n", o.at("bytes").to_number<size_t>(), want_bytes);
      continue;
    }
    out.push_back(o.at("totalMs").to_number<double>());
  }
  return out;
}

int Run(int runs, int trips, const std::string& script) {
  if (!BrowserAvailable()) {
    std::fprintf(stderr, "/usr/bin/chromium is not installed\n");
    return 2;
  }
  ControlService svc(R"({"trickle":false,"logins":{"alice@example.com":true},"leaseMs":1000})", script);
  if (!svc.ok()) return std::fprintf(stderr, "the fake control service did not start\n"), 2;
  RemoteHost host(svc);
  if (!host.WaitOnline()) return std::fprintf(stderr, "the host did not come online\n"), 2;

  RemoteClient ours;
  RemoteClient bare_page;
  RemoteClient unchecked_page;
  if (!ours.ready() || !bare_page.ready() || !unchecked_page.ready()) {
    return std::fprintf(stderr, "Chromium did not start\n"), 2;
  }
  auto c = ours.Do({{"cmd", "connect"}, {"control", svc.relay()}, {"login", kLogin}, {"trickle", false}}, "connected");
  if (!c) return std::fprintf(stderr, "connect: %s\n", ours.last_error().c_str()), 2;

  BareServer bare(transport::kWatermarks[2]);
  if (!ConnectBare(bare_page, bare)) {
    return std::fprintf(stderr, "bare connect failed: %s\n", bare_page.last_error().c_str()), 2;
  }
  ProtocolServer unchecked;
  if (!ConnectBare(unchecked_page, unchecked)) {
    return std::fprintf(stderr, "unchecked connect failed: %s\n", unchecked_page.last_error().c_str()), 2;
  }

  const size_t big_bytes = Dispatcher::Reply(kBig).size();
  const bj::object big = Call("attachment", {{"bytes", kBig}}, {{"summary", true}}, 1);
  // Warm both ways up once (first bulk transfers of a connection are slower).
  (void)Times(ours, big, big_bytes);
  (void)Times(bare_page, big, big_bytes);

  std::vector<double> t_ours, t_bare64, t_bare1m;
  for (int i = 0; i < runs; ++i) {
    auto a = Times(ours, big, big_bytes);
    bare.set_window(transport::kWatermarks[2]);
    auto b = Times(bare_page, big, big_bytes);
    bare.set_window(1 << 20);
    auto d = Times(bare_page, big, big_bytes);
    t_ours.insert(t_ours.end(), a.begin(), a.end());
    t_bare64.insert(t_bare64.end(), b.begin(), b.end());
    t_bare1m.insert(t_bare1m.end(), d.begin(), d.end());
  }
  // Round trips in interleaved rounds, so that the machine's changing load
  // falls on all of them alike.
  constexpr int kRounds = 10;
  const int per_round = std::max(1, trips / kRounds);
  const bj::object status = Call("status", {}, {}, per_round);
  (void)Times(ours, status, 0);
  (void)Times(bare_page, status, 0);
  (void)Times(unchecked_page, status, 0);
  std::vector<double> rt_ours, rt_bare, rt_unchecked, checks, idle_checks;
  auto link = host.Link();
  for (int round = 0; round < kRounds; ++round) {
    auto a = Times(ours, status, 0);
    auto b = Times(bare_page, status, 0);
    auto u = Times(unchecked_page, status, 0);
    rt_ours.insert(rt_ours.end(), a.begin(), a.end());
    rt_bare.insert(rt_bare.end(), b.begin(), b.end());
    rt_unchecked.insert(rt_unchecked.end(), u.begin(), u.end());
    for (int i = 0; link && i < per_round; ++i) {
      auto t = Clock::now();
      if (!link->verify(base::Context::Background(), kLogin)) break;
      checks.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
    }
    // The same after a pause as long as a round trip, when every thread and
    // process on the way has gone idle: what a check costs inside a request.
    for (int i = 0; link && i < per_round; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      auto t = Clock::now();
      if (!link->verify(base::Context::Background(), kLogin)) break;
      idle_checks.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
    }
  }

  auto mbps = [&](double ms) { return ms > 0 ? big_bytes / (ms / 1000) / 1e6 : 0; };
  double ours_ms = Median(t_ours), b64 = Median(t_bare64), b1m = Median(t_bare1m);
  double best_bare = std::min(b64, b1m);
  std::printf("20 MiB reply (%zu bytes), median of %d runs:\n", big_bytes, runs);
  std::printf("  remote link (request protocol + outbox): %8.1f ms  %6.2f MB/s\n", ours_ms, mbps(ours_ms));
  std::printf("  bare rtc channel, 64 KiB window:         %8.1f ms  %6.2f MB/s\n", b64, mbps(b64));
  std::printf("  bare rtc channel, 1 MiB window:          %8.1f ms  %6.2f MB/s\n", b1m, mbps(b1m));
  double ratio = ours_ms > 0 ? best_bare / ours_ms : 0;
  std::printf("  throughput ratio against the faster bare: %.2f (target >= 0.70) %s\n", ratio,
              ratio >= 0.7 ? "met" : "MISSED");
  double rto = Median(rt_ours), rtb = Median(rt_bare);
  std::printf("\"status\" round trip, median of %zu:\n", rt_ours.size());
  std::printf("  remote link (login check included):      %8.2f ms\n", rto);
  std::printf("  bare rtc channel echo:                   %8.2f ms\n", rtb);
  std::printf("  request protocol, check answered at once: %8.2f ms  (ratio %.2f)\n", Median(rt_unchecked),
              rtb > 0 ? Median(rt_unchecked) / rtb : 0);
  std::printf("  one login check on its own, back to back: %8.2f ms\n", Median(checks));
  std::printf("  one login check on its own, after 2 ms:  %8.2f ms\n", Median(idle_checks));
  double rt_ratio = rtb > 0 ? rto / rtb : 0;
  std::printf("  round-trip ratio: %.2f (target <= 1.30) %s\n", rt_ratio, rt_ratio <= 1.3 ? "met" : "MISSED");
  (void)ours.Do({{"cmd", "closePage"}}, "pageClosed");
  (void)bare_page.Do({{"cmd", "closePage"}}, "pageClosed");
  (void)unchecked_page.Do({{"cmd", "closePage"}}, "pageClosed");
  return 0;
}

}  // namespace
}  // namespace zarn::e2e

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  int trips = argc > 2 ? std::atoi(argv[2]) : 50;
  std::string script = argc > 3 ? argv[3] : ZARN_CONTROL_SERVICE;
  return zarn::e2e::Run(std::max(1, runs), std::max(1, trips), script);
}
