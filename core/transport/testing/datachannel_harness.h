// RequestHarness: one RequestChannel on a PieceChannel, with a dispatcher
// and a login check the test steers, a fake clock, and a peer that
// close_peer ends. The default dispatcher echoes {op, login, params}; with
// the parameter "block" true it waits for `release` or its context's end;
// the op "fail" fails.
//
//   testing::RequestHarness h;
//   h.Start();
//   h.Send(testing::RequestId(1), testing::RequestBody("thread"));
//   auto reply = h.Reply(testing::RequestId(1));   // the parsed reply
//
// For the test thread; the counters are atomics the tasks bump.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/base/chan.h"
#include "core/base/clock.h"
#include "core/base/json.h"
#include "core/transport/datachannel.h"
#include "core/transport/piece.h"
#include "core/transport/testing/datachannel_fake.h"

namespace zarn::transport::testing {

inline std::string RequestId(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "request-%024d", n);
  return buf;
}

inline std::string RequestBody(const std::string& op, const std::string& params = "{}",
                               bool low = false) {
  return R"({"op":")" + op + R"(","params":)" + params + (low ? R"(,"lowPriority":true})" : "}");
}

class RequestHarness {
 public:
  RequestHarness() {
    dispatch = [this](const base::Context& ctx, const std::string& login, const std::string& op,
                      const base::json::Object& params) -> base::Result<base::json::Value> {
      calls++;
      if (base::json::flag(&params, "block")) {
        entered++;
        base::EventCase released(release);
        (void)base::Select(ctx, {&released});
        if (ctx.Ended()) {
          saw_end++;
          return base::Error(base::kCanceled);
        }
      }
      if (op == "fail") return base::Error("出错了，请重试");
      base::json::Object o;
      o["op"] = op;
      o["login"] = login;
      o["params"] = params;
      return base::json::Value(std::move(o));
    };
    verify = [this](const base::Context& ctx, const std::string&) {
      clock.Advance(std::chrono::milliseconds(5));
      if (verify_blocks) {
        verifying++;
        ctx.Done().WaitUntil(base::SteadyClock::now() + std::chrono::seconds(10));
        return false;
      }
      return verdict.load();
    };
  }
  ~RequestHarness() {
    release.Set();
    peer.cancel();
    requests.reset();
  }

  void Start() {
    RequestSteps steps;
    steps.dispatch = [this](const base::Context& c, const std::string& l, const std::string& o,
                            const base::json::Object& p) { return dispatch(c, l, o, p); };
    steps.verify = [this](const base::Context& c, const std::string& l) { return verify(c, l); };
    steps.active = [this] { return active.load(); };
    steps.clock = &clock;
    steps.task_started_for_testing = task_started;
    requests = RequestChannel::Receive(
        peer.ctx, ch, "login-1",
        [this] {
          closes++;
          peer.cancel();
        },
        steps);
  }

  // Sends body as the client would: pieces of at most 12,000 bytes.
  void Send(const std::string& id, const std::string& body) {
    size_t at = 0;
    do {
      Piece p;
      p.id = id;
      p.chunk = body.substr(at, kPiecePayloadBytes);
      at += p.chunk.size();
      p.last = at >= body.size();
      ch->Deliver(EncodePiece(p));
    } while (at < body.size());
  }
  void CancelRead(const std::string& id) {
    Piece p;
    p.id = id;
    p.cancel_read = true;
    ch->Deliver(EncodePiece(p));
  }

  std::optional<base::json::Value> Reply(const std::string& id) {
    if (!ch->WaitFor([&] { return ch->ReplyTo(id).has_value(); })) return std::nullopt;
    auto v = base::json::Parse(ch->ReplyTo(id)->body);
    if (!v.ok()) return std::nullopt;
    return *v;
  }
  bool Idle(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return EventuallyTrue([&] { return requests->TasksForTesting() == 0; }, limit);
  }
  bool Closed() const { return peer.ctx.Ended(); }

  base::FakeClock clock;
  std::shared_ptr<PieceChannel> ch = std::make_shared<PieceChannel>();
  base::ContextAndCancel peer = base::WithCancel(base::Context::Background());
  Caller dispatch;
  std::function<void(const std::string& id)> task_started;  // before the envelope is decoded
  std::function<bool(const base::Context&, const std::string&)> verify;
  std::atomic<bool> verdict{true};
  std::atomic<bool> verify_blocks{false};
  std::atomic<bool> active{true};
  std::atomic<int> calls{0}, entered{0}, saw_end{0}, verifying{0}, closes{0};
  base::Event release;
  std::unique_ptr<RequestChannel> requests;
};

}  // namespace zarn::transport::testing
