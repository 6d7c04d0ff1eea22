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
// Also a "status" while a 60 MiB reply streams, against the idle one, and
// base64 of reply pieces against OpenSSL's encoder. Prints min, median and
// max of every figure and of the stage timings the page receives, and the
// ratios against the targets: at least 0.7 of the bare throughput in every
// run, a "status" at most 1.15 times a bare echo plus one login check, and
// at most 3 times its idle round trip during a bulk reply.
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <list>
#include <map>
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

struct Stats {
  double min = 0, median = 0, max = 0;
};

Stats Of(std::vector<double> v) {
  Stats st;
  if (v.empty()) return st;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  st.min = v.front();
  st.max = v.back();
  st.median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  return st;
}

void Line(const char* what, const std::vector<double>& v, const char* unit = "ms") {
  Stats st = Of(v);
  std::printf("  %-44s %9.2f %9.2f %9.2f %s  (n=%zu)\n", what, st.min, st.median, st.max, unit, v.size());
}

bj::object Call(const std::string& op, bj::object params, bj::object opts, int count) {
  return {{"cmd", "repeat"}, {"op", op}, {"params", std::move(params)}, {"opts", std::move(opts)}, {"count", count}};
}

// Per call: milliseconds from the request's start to its last reply piece,
// and the stage timings of the reply.
struct Sample {
  double total = 0;
  std::map<std::string, double> stages;
};

std::vector<Sample> Samples(JsonChild& page, const bj::object& cmd, size_t want_bytes) {
  std::vector<Sample> out;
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
    Sample s;
    s.total = o.at("totalMs").to_number<double>();
    if (const bj::value* t = o.if_contains("timing"); t && t->is_object()) {
      for (const auto& m : t->as_object()) {
        if (m.value().is_number()) s.stages[std::string(m.key())] = m.value().to_number<double>();
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<double> Times(JsonChild& page, const bj::object& cmd, size_t want_bytes) {
  std::vector<double> out;
  for (const Sample& s : Samples(page, cmd, want_bytes)) out.push_back(s.total);
  return out;
}

void Stages(const std::vector<Sample>& samples) {
  std::map<std::string, std::vector<double>> by;
  for (const Sample& s : samples) {
    for (const auto& [k, v] : s.stages) by[k].push_back(v);
  }
  for (const auto& [k, v] : by) Line(("  stage " + k).c_str(), v);
}

// Milliseconds to base64 a reply of n bytes in pieces, with enc.
template <class F>
double EncodeMs(const std::string& reply, F&& enc) {
  auto t = Clock::now();
  size_t total = 0;
  for (size_t at = 0; at < reply.size(); at += transport::kPiecePayloadBytes) {
    total += enc(std::string_view(reply).substr(at, transport::kPiecePayloadBytes));
  }
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - t).count();
  if (total == 0) std::printf("(nothing encoded)\n");
  return ms;
}

void Base64Figures(int runs) {
  const std::string reply = Dispatcher::Reply(kBig);
  std::vector<double> ours, openssl;
  std::string out;
  for (int i = 0; i < std::max(runs, 5); ++i) {
    ours.push_back(EncodeMs(reply, [](std::string_view b) { return base::Base64Encode(b).size(); }));
    openssl.push_back(EncodeMs(reply, [&out](std::string_view b) {
      out.resize((b.size() + 2) / 3 * 4 + 1);
      return static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                                 reinterpret_cast<const unsigned char*>(b.data()),
                                                 static_cast<int>(b.size())));
    }));
  }
  std::vector<double> openssl_fresh;
  for (int i = 0; i < std::max(runs, 5); ++i) {
    openssl_fresh.push_back(EncodeMs(reply, [](std::string_view b) {
      std::string fresh((b.size() + 2) / 3 * 4 + 1, '\0');
      return static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(fresh.data()),
                                                 reinterpret_cast<const unsigned char*>(b.data()),
                                                 static_cast<int>(b.size())));
    }));
  }
  std::printf("base64 of a 20 MiB reply in 12,000-byte pieces:  min / median / max\n");
  Line("base::Base64Encode", ours);
  Line("OpenSSL EVP_EncodeBlock, one reused buffer", openssl);
  Line("OpenSSL EVP_EncodeBlock, a string per piece", openssl_fresh);
  double r = Of(ours).median > 0 ? Of(openssl_fresh).median / Of(ours).median : 0;
  std::printf("  speed against OpenSSL's with a string per piece: %.2f (target >= 1.00, 5%% noise) %s\n", r,
              r >= 0.95 ? "met" : "MISSED");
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

  std::vector<double> t_ours, t_bare64, t_bare1m, run_ratio;
  std::vector<Sample> big_samples;
  for (int i = 0; i < runs; ++i) {
    auto a = Samples(ours, big, big_bytes);
    bare.set_window(transport::kWatermarks[2]);
    auto b = Times(bare_page, big, big_bytes);
    bare.set_window(1 << 20);
    auto d = Times(bare_page, big, big_bytes);
    for (const Sample& x : a) t_ours.push_back(x.total);
    big_samples.insert(big_samples.end(), a.begin(), a.end());
    t_bare64.insert(t_bare64.end(), b.begin(), b.end());
    t_bare1m.insert(t_bare1m.end(), d.begin(), d.end());
    if (!a.empty() && !b.empty() && !d.empty()) {
      run_ratio.push_back(std::min(b[0], d[0]) / a[0].total);
    }
  }
  // Round trips in interleaved rounds, so that the machine's changing load
  // falls on all of them alike.
  constexpr int kRounds = 10;
  const int per_round = std::max(1, trips / kRounds);
  const bj::object status = Call("status", {}, {}, per_round);
  (void)Times(ours, status, 0);
  (void)Times(bare_page, status, 0);
  (void)Times(unchecked_page, status, 0);
  std::vector<double> rt_ours, rt_bare, rt_unchecked, checks, idle_checks, rt_ratio;
  std::vector<Sample> status_samples;
  auto link = host.Link();
  for (int round = 0; round < kRounds; ++round) {
    auto a = Samples(ours, status, 0);
    auto b = Times(bare_page, status, 0);
    auto u = Times(unchecked_page, status, 0);
    for (const Sample& x : a) rt_ours.push_back(x.total);
    status_samples.insert(status_samples.end(), a.begin(), a.end());
    rt_bare.insert(rt_bare.end(), b.begin(), b.end());
    rt_unchecked.insert(rt_unchecked.end(), u.begin(), u.end());
    std::vector<double> round_checks;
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
      double ms = std::chrono::duration<double, std::milli>(Clock::now() - t).count();
      idle_checks.push_back(ms);
      round_checks.push_back(ms);
    }
    std::vector<double> at;
    for (const Sample& x : a) at.push_back(x.total);
    double anchor = Of(b).median + Of(round_checks).median;
    if (anchor > 0 && !at.empty()) rt_ratio.push_back(Of(at).median / anchor);
  }

  // A "status" while a 60 MiB reply streams, against the idle one.
  std::vector<double> busy, idle_rt, busy_ratio;
  const bj::object huge = {{"cmd", "start"}, {"op", "attachment"}, {"params", {{"bytes", 60 * 1024 * 1024}}},
                           {"opts", {{"summary", true}}}};
  for (int i = 0; i < runs; ++i) {
    auto idle = Times(ours, status, 0);
    auto started = ours.Do(huge, "started");
    if (!started) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the reply is streaming by now
    auto during = Times(ours, status, 0);
    auto done = ours.Do({{"cmd", "outcome"}, {"id", (*started)["id"]}, {"ms", 300000}}, "outcome", 320s);
    if (!done || Str(*done, "outcome") != "reply") {
      std::fprintf(stderr, "the 60 MiB reply did not arrive\n");
      break;
    }
    idle_rt.insert(idle_rt.end(), idle.begin(), idle.end());
    busy.insert(busy.end(), during.begin(), during.end());
    if (Of(idle).median > 0) busy_ratio.push_back(Of(during).median / Of(idle).median);
  }

  auto mbps = [&](const std::vector<double>& ms) {
    std::vector<double> out;
    for (double m : ms) out.push_back(m > 0 ? big_bytes / (m / 1000) / 1e6 : 0);
    return out;
  };
  std::printf("20 MiB reply (%zu bytes), %d runs:                min / median / max\n", big_bytes, runs);
  Line("remote link (request protocol + outbox)", t_ours);
  Line("bare rtc channel, 64 KiB window", t_bare64);
  Line("bare rtc channel, 1 MiB window", t_bare1m);
  Line("remote link", mbps(t_ours), "MB/s");
  Line("bare rtc channel, 64 KiB window", mbps(t_bare64), "MB/s");
  Line("bare rtc channel, 1 MiB window", mbps(t_bare1m), "MB/s");
  Stages(big_samples);
  Line("throughput ratio against the faster bare, per run", run_ratio, "");
  double worst = run_ratio.empty() ? 0 : Of(run_ratio).min;
  std::printf("  worst run: %.2f (target >= 0.70 in every run) %s\n", worst, worst >= 0.7 ? "met" : "MISSED");

  std::printf("\"status\" round trip, %zu calls:                   min / median / max\n", rt_ours.size());
  Line("remote link (login check included)", rt_ours);
  Line("bare rtc channel echo", rt_bare);
  Line("request protocol, check answered at once", rt_unchecked);
  Line("one login check on its own, back to back", checks);
  Line("one login check on its own, after 2 ms", idle_checks);
  Stages(status_samples);
  Line("ratio to bare echo + one idle check, per round", rt_ratio, "");
  double rt_med = Of(rt_ratio).median;
  std::printf("  median ratio: %.2f (target <= 1.15) %s\n", rt_med, rt_med <= 1.15 ? "met" : "MISSED");

  std::printf("\"status\" during a 60 MiB reply, %zu runs:          min / median / max\n", busy_ratio.size());
  Line("idle", idle_rt);
  Line("during the reply", busy);
  Line("ratio during / idle, per run", busy_ratio, "");
  double busy_med = Of(busy_ratio).median;
  std::printf("  median ratio: %.2f (target <= 3.00) %s\n", busy_med, busy_med <= 3.0 ? "met" : "MISSED");
  Base64Figures(runs);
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
