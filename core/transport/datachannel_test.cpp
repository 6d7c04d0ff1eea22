/*
 * Checks the op tables directly and the request protocol end to end through RequestHarness, which
 * supplies the channel, clock, login check and dispatcher. A test wraps the dispatcher where it
 * needs to, calls Start, sends pieces and then looks at replies, the closed flag or the call
 * counters. Requests run in tasks of their own, so the tests wait with EventuallyTrue, Reply or
 * Idle before they judge a result. Lambdas given to the harness may run until its tasks are
 * joined, so what they capture has to live that long.
 */
#include "core/transport/datachannel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "core/base/json.h"
#include "core/transport/outbox.h"
#include "core/transport/piece.h"
#include "core/transport/stage.h"
#include "core/transport/testing/datachannel_harness.h"

namespace zarn::transport {
namespace {

namespace json = base::json;
using std::chrono::milliseconds;
using testing::EventuallyTrue;
using testing::RequestBody;
using testing::RequestHarness;
using testing::RequestId;

// Dereferences the parse result unchecked: pass only literals that are valid JSON objects.
json::Object Obj(const std::string& text) { return *json::ParseObject(text); }

TEST(DataChannelTables, ReadOperations) {
  for (const char* op : {"git", "models", "status", "thread", "notices", "threads", "projects",
                         "attachment", "threadItem", "voiceStatus", "resolveNotice"}) {
    EXPECT_TRUE(ReadOnly(op)) << op;
  }
  // "Thread" shows that op names match by case, and "" is what a missing op decodes to; neither
  // counts as a read.
  for (const char* op : {"send", "stop", "create", "decide", "receipt", "Thread", ""}) {
    EXPECT_FALSE(ReadOnly(op)) << op;
  }
}

TEST(DataChannelTables, ReplyClasses) {
  struct Case {
    const char* op;
    const char* params;
    bool low;
    int cls;
  };
  // Near pairs of rows pin the precedence: "speech.cancel" stays at 0 although low is set, "send"
  // ignores low, and for "thread" low or a true preview turns the cursor's class 2 into 3. A
  // preview of "true" as text and a cursor of 5 are of the wrong kind and change nothing.
  const std::vector<Case> cases = {
      {"stop", "{}", false, 0},
      {"decide", "{}", false, 0},
      {"receipt", "{}", false, 0},
      {"endVisit", "{}", false, 0},
      {"previewStop", "{}", false, 0},
      {"speech.cancel", "{}", true, 0},
      {"git", "{}", false, 2},
      {"attachment", "{}", false, 2},
      {"threadItem", "{}", false, 2},
      {"models", "{}", false, 3},
      {"threads", "{}", false, 3},
      {"voiceStatus", "{}", false, 3},
      {"status", "{}", false, 1},
      {"notices", "{}", false, 1},
      {"projects", "{}", false, 1},
      {"resolveNotice", "{}", false, 1},
      {"send", "{}", true, 1},
      {"thread", "{}", false, 1},
      {"thread", R"({"cursor":"c1"})", false, 2},
      {"thread", R"({"cursor":""})", false, 1},
      {"thread", R"({"cursor":5})", false, 1},
      {"thread", R"({"cursor":"c1","preview":true})", false, 3},
      {"thread", R"({"cursor":"c1"})", true, 3},
      {"thread", R"({"preview":"true"})", false, 1},
      {"thread", R"({"preview":true})", false, 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Priority(c.op, Obj(c.params), c.low), c.cls)
        << c.op << " " << c.params << " " << c.low;
  }
}

TEST(RequestChannel, SetsTheChannelsLowThresholdAndHearsAcknowledgements) {
  RequestHarness h;
  h.Start();
  // Written out rather than taken from kBufferedLowThreshold, so that a change of the constant
  // fails here.
  EXPECT_EQ(h.ch->threshold(), 32'768u);
  // A reply waiting for its class's watermark looks again on each one.
  EXPECT_TRUE(h.ch->HearsAcknowledgements());
}

// Pads a valid cancel piece with trailing spaces, which JSON allows, so that length alone decides
// the outcome. size must be at least the encoded length, or resize would cut the piece.
std::string PaddedPiece(const std::string& id, size_t size) {
  Piece p;
  p.id = id;
  p.cancel = true;
  std::string text = EncodePiece(p);
  text.resize(size, ' ');
  return text;
}

TEST(RequestChannel, ProtocolFailuresCloseThePeer) {
  struct Case {
    const char* name;
    std::function<void(RequestHarness&)> act;
    bool closes;
  };
  // Delivers the text as it stands, without the encoding that EncodePiece does, so that malformed
  // pieces reach the channel.
  auto raw = [](std::string text, bool binary = false) {
    return [text, binary](RequestHarness& h) { h.ch->Deliver(text, binary); };
  };
  const std::string id = RequestId(1);
  const std::string q = "\"" + id + "\"";
  const std::vector<Case> cases = {
      {"binary message", raw(PaddedPiece(id, 100), true), true},
      {"24,001 bytes", raw(PaddedPiece(id, 24'001)), true},
      {"24,000 bytes", raw(PaddedPiece(id, 24'000)), false},
      {"not a piece", raw("hello"), true},
      {"chunk not base64", raw(R"({"id":)" + q + R"(,"chunk":"!!!!","last":true})"), true},
      {"id of 31 bytes", raw(R"({"id":")" + id.substr(1) + R"(","chunk":"e30=","last":true})"),
       true},
      {"empty chunk", raw(R"({"id":)" + q + R"(,"chunk":"","last":true})"), true},
      {"cancel with a chunk", raw(R"({"id":)" + q + R"(,"chunk":"e30=","cancel":true})"), true},
      {"cancel with last", raw(R"({"id":)" + q + R"(,"last":true,"cancel":true})"), true},
      {"cancelRead with a chunk", raw(R"({"id":)" + q + R"(,"chunk":"e30=","cancelRead":true})"),
       true},
      {"cancelRead with last", raw(R"({"id":)" + q + R"(,"last":true,"cancelRead":true})"), true},
      {"cancelRead with cancel", raw(R"({"id":)" + q + R"(,"cancel":true,"cancelRead":true})"),
       true},
      {"cancelRead with a short id", raw(R"({"id":"abc","cancelRead":true})"), true},
      {"cancelRead of an unknown id", raw(R"({"id":)" + q + R"(,"cancelRead":true})"), false},
      {"seventeen partial messages",
       [](RequestHarness& h) {
         // None of these pieces is marked last, so each id stays partial; the seventeenth is one
         // more than kMaxRequests.
         for (int i = 0; i < 17; ++i) {
           Piece p;
           p.id = RequestId(i);
           p.chunk = "{";
           h.ch->Deliver(EncodePiece(p));
         }
       },
       true},
      {"body not JSON", [&](RequestHarness& h) { h.Send(id, "{"); }, true},
      {"body not an object", [&](RequestHarness& h) { h.Send(id, "[]"); }, true},
      {"op not a text", [&](RequestHarness& h) { h.Send(id, R"({"op":1})"); }, true},
      {"params not an object",
       [&](RequestHarness& h) { h.Send(id, R"({"op":"thread","params":[]})"); }, true},
      {"lowPriority not a bool",
       [&](RequestHarness& h) { h.Send(id, R"({"op":"thread","lowPriority":1})"); }, true},
      {"login check fails",
       [&](RequestHarness& h) {
         // Set before the request is sent, so its login check, which comes ahead of dispatch,
         // already fails.
         h.verdict = false;
         h.Send(id, RequestBody("thread"));
       },
       true},
      {"id still registered",
       [&](RequestHarness& h) {
         h.Send(id, RequestBody("thread", R"({"block":true})"));
         // Once the first read is blocked in dispatch, its id is surely still registered when the
         // same id comes again.
         ASSERT_TRUE(EventuallyTrue([&] { return h.entered == 1; }));
         h.Send(id, RequestBody("thread"));
       },
       true},
      {"seventeenth running request",
       [&](RequestHarness& h) {
         // Eight sends and eight reads: the reads stay below kMaxReads, so none is turned away and
         // all 16 block in dispatch. The next request then meets the request limit, not the read
         // limit.
         for (int i = 0; i < 16; ++i)
           h.Send(RequestId(i), RequestBody(i % 2 ? "thread" : "send", R"({"block":true})"));
         ASSERT_TRUE(EventuallyTrue([&] { return h.entered == 16; }));
         // Sixteen are still allowed. On failure ASSERT leaves just this lambda, not the test.
         ASSERT_FALSE(h.Closed());
         h.Send(RequestId(16), RequestBody("status"));
       },
       true},
      {"missing params and lowPriority",
       [&](RequestHarness& h) { h.Send(id, R"({"Op":"thread"})"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh harness for each case, since a peer closed by one would spoil the next.
    RequestHarness h;
    h.Start();
    c.act(h);
    // The close may come from a request task after the sending call has returned, so it is
    // awaited. Where the peer must stay open, waiting for Idle first gives a late close time to
    // show.
    if (c.closes) {
      EXPECT_TRUE(EventuallyTrue([&] { return h.Closed(); }));
    } else {
      EXPECT_TRUE(h.Idle());
      EXPECT_FALSE(h.Closed());
    }
    EXPECT_TRUE(h.Idle());
    // A closed peer gets no reply from its requests.
    if (c.closes) {
      EXPECT_TRUE(h.ch->Sent().empty());
    }
  }
}

TEST(RequestChannel, RepliesToARequestOfSeveralPiecesWithDataAndReadTiming) {
  RequestHarness h;
  auto inner = h.dispatch;
  // Spends 40 and 25 ms of the harness clock in two stages of the same name, then calls the inner
  // dispatcher. The clock is moved by hand, so the expected figures are exact.
  h.dispatch = [&h, inner](const base::Context& ctx, const std::string& login,
                           const std::string& op, const json::Object& params) {
    auto start = h.clock.Now();
    h.clock.Advance(milliseconds(40));
    RecordStage(ctx, "projectMs", start);
    start = h.clock.Now();
    h.clock.Advance(milliseconds(25));
    RecordStage(ctx, "projectMs", start);
    // A name that must not reach the reply: the timing compared below has no such entry.
    RecordStage(ctx, "madeUpMs", start);
    return inner(ctx, login, op, params);
  };
  h.Start();
  // Longer than kMaxInboundMessage, so the request has to arrive in several pieces. The echoed
  // params make the reply long as well.
  const std::string filler(30'000, 'x');
  h.Send(RequestId(1), RequestBody("thread", R"({"threadId":"t1","filler":")" + filler + R"("})"));
  auto reply = h.Reply(RequestId(1));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(json::str(json::Find(json::object(&*reply, "data"), "op")), "thread");
  EXPECT_EQ(json::str(json::Find(json::object(&*reply, "data"), "login")), "login-1");
  EXPECT_EQ(json::str(json::object(json::object(&*reply, "data"), "params"), "threadId"), "t1");
  auto piece = h.ch->ReplyTo(RequestId(1));
  EXPECT_GT(piece->pieces, 2u);
  // dispatchMs covers both advances, 40 + 25 = 65, and projectMs adds its two records up to the
  // same 65. The clock does not move during encoding or sending, hence the zeros.
  EXPECT_EQ(piece->timing, (Timing{{"dispatchMs", 65},
                                   {"marshalMs", 0},
                                   {"projectMs", 65},
                                   {"queueMs", 0},
                                   {"sendMs", 0},
                                   {"verifyMs", 5}}));

  // Mutations carry no timing and see no sample; keys match without case.
  h.Send(RequestId(2), R"({"OP":"send","PARAMS":{"text":"hi"}})");
  auto mutation = h.Reply(RequestId(2));
  ASSERT_TRUE(mutation.has_value());
  EXPECT_EQ(json::str(json::object(json::object(&*mutation, "data"), "params"), "text"), "hi");
  EXPECT_FALSE(h.ch->ReplyTo(RequestId(2))->timing.has_value());

  // A missing parameter object arrives as an empty one.
  h.Send(RequestId(3), R"({"op":"notices"})");
  auto bare = h.Reply(RequestId(3));
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(json::Write(*json::Find(json::object(&*bare, "data"), "params")), "{}");
}

TEST(RequestChannel, StatusRepliesTellTheClientAboutCancelRead) {
  // Atomic because the test's thread sets it and request tasks read it: 0 calls the inner
  // dispatcher, 1 fails, 2 returns a bare string.
  std::atomic<int> mode{0};
  RequestHarness h;
  auto inner = h.dispatch;
  h.dispatch = [&mode, inner](const base::Context& ctx, const std::string& login,
                              const std::string& op,
                              const json::Object& params) -> base::Result<json::Value> {
    if (mode == 1) return base::Error("Codex 未就绪");
    if (mode == 2) return json::Value("plain");
    return inner(ctx, login, op, params);
  };
  h.Start();
  h.Send(RequestId(1), RequestBody("status"));
  auto ok = h.Reply(RequestId(1));
  ASSERT_TRUE(ok.has_value());
  // Compares the whole body, so it also pins that "cancelRead" comes after the members the
  // dispatcher returned.
  EXPECT_EQ(json::Write(*ok),
            R"({"data":{"op":"status","login":"login-1","params":{},"cancelRead":true}})");

  // Changed only once the previous reply is in, so the request before it has left its dispatch.
  mode = 1;
  h.Send(RequestId(2), RequestBody("status"));
  auto failed = h.Reply(RequestId(2));
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(json::Write(*failed, {.escape_html = false}), R"({"error":"Codex 未就绪"})");

  mode = 2;
  h.Send(RequestId(3), RequestBody("status"));
  auto plain = h.Reply(RequestId(3));
  ASSERT_TRUE(plain.has_value());
  // A string has no room for the flag, so it comes through as it is.
  EXPECT_EQ(json::Write(*plain), R"({"data":"plain"})");

  mode = 0;
  h.Send(RequestId(4), RequestBody("fail"));
  auto error = h.Reply(RequestId(4));
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(json::str(&*error, "error"), "出错了，请重试");
}

TEST(RequestChannel, ATwentyMebibyteReplyArrivesByteExact) {
  std::string big;  // outlives the harness, which joins the tasks
  big.reserve(20 * 1024 * 1024);
  // A round adds 4 bytes, and 5 more in every 97th, so characters shift against the piece borders.
  // The changing letter makes swapped or lost pieces show up in the comparison; quote, backslash
  // and newline have to be escaped on the way and restored.
  for (size_t i = 0; big.size() < 20 * 1024 * 1024; ++i) {
    big += "行";  // a three-byte character, cut across pieces
    big += static_cast<char>('a' + i % 26);
    if (i % 97 == 0) big += "\"<\\>\n";
  }
  RequestHarness h;
  // The string is complete before the harness starts and does not change afterwards, so the task
  // may read it without a lock.
  h.dispatch = [&big](const base::Context&, const std::string&, const std::string&,
                      const json::Object&) { return base::Result<json::Value>(json::Value(big)); };
  h.Start();
  h.Send(RequestId(1), RequestBody("attachment"));
  // The task ends once the last piece is written; sanitizers make it slow.
  ASSERT_TRUE(h.Idle(std::chrono::seconds(120)));
  auto reply = h.ch->ReplyTo(RequestId(1));
  ASSERT_TRUE(reply.has_value());
  // 20 MiB is 20,971,520 bytes: with only 1,700 pieces, each would have to carry over 12,300 on
  // average.
  EXPECT_GT(reply->pieces, 1'700u);
  auto parsed = json::Parse(reply->body);
  ASSERT_TRUE(parsed.ok());
  // Not EXPECT_EQ, which would print both 20 MiB strings on a failure.
  EXPECT_TRUE(json::str(&*parsed, "data") == big);
}

TEST(RequestChannel, AReplyOverEightyMebibytesBecomesAnError) {
  RequestHarness h;
  h.dispatch = [&](const base::Context&, const std::string&, const std::string&,
                   const json::Object&) {
    // The value alone just meets the limit; the wrapper {"data":"..."} adds 11 bytes and takes the
    // reply over it. This pins that the encoded text is what counts.
    return base::Result<json::Value>(json::Value(std::string(kMaxReplyBytes, 'z')));
  };
  h.Start();
  h.Send(RequestId(1), RequestBody("git"));
  auto r = h.Reply(RequestId(1));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(json::Write(*r, {.escape_html = false}), R"({"error":"返回内容过大"})");
}

TEST(RequestChannel, EndingThePeerEndsEveryRequest) {
  RequestHarness h;
  h.Start();
  // Four sends and four reads, all blocked in dispatch, so that the end of the peer is tried on
  // both kinds.
  for (int i = 0; i < 8; ++i)
    h.Send(RequestId(i), RequestBody(i % 2 ? "thread" : "send", R"({"block":true})"));
  ASSERT_TRUE(EventuallyTrue([&] { return h.entered == 8; }));
  h.peer.cancel();
  EXPECT_TRUE(h.Idle());
  // Unlike "cancelRead", the end of the peer reaches mutations too: all eight dispatchers see
  // their context end.
  EXPECT_EQ(h.saw_end, 8);
  EXPECT_TRUE(h.ch->Sent().empty());
  h.Send(RequestId(20), RequestBody("status"));  // nothing more is taken
  h.requests.reset();                            // joins
  // Checked after the join, when no task is left that could still raise the count; the request
  // sent after the end was not dispatched.
  EXPECT_EQ(h.calls, 8);
}

}  // namespace
}  // namespace zarn::transport
