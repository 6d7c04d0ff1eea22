// Request slots, read slots and cancellation of the request protocol.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "core/base/json.h"
#include "core/transport/datachannel.h"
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

TEST(RequestChannel, AnEleventhReadIsTurnedAwayWhileTheOthersGoOn) {
  RequestHarness h;
  h.Start();
  for (int i = 0; i < 10; ++i) h.Send(RequestId(i), RequestBody("thread", R"({"block":true})"));
  ASSERT_TRUE(EventuallyTrue([&] { return h.entered == 10; }));
  h.Send(RequestId(10), RequestBody("threads"));
  auto busy = h.Reply(RequestId(10));
  ASSERT_TRUE(busy.has_value());
  EXPECT_EQ(json::Write(*busy, {.escape_html = false}), R"({"error":"并行读取过多，请稍后重试"})");
  EXPECT_FALSE(h.ch->ReplyTo(RequestId(10))->timing.has_value());
  // Mutations are not reads: they pass.
  h.Send(RequestId(11), RequestBody("send"));
  EXPECT_TRUE(h.Reply(RequestId(11)).has_value());

  h.release.Set();
  for (int i = 0; i < 10; ++i) {
    auto r = h.Reply(RequestId(i));
    ASSERT_TRUE(r.has_value()) << i;
    EXPECT_NE(json::object(&*r, "data"), nullptr);
  }
  EXPECT_FALSE(h.Closed());
}

// The client frees a read's slot as soon as it sends "cancelRead" and may
// send its next request at once: the read must give its slots back and end.
TEST(RequestChannel, ACancelledReadEndsPromptlyAndFreesItsSlotsAtOnce) {
  RequestHarness h;
  h.Start();
  for (int i = 0; i < 10; ++i) h.Send(RequestId(i), RequestBody("thread", R"({"block":true})"));
  for (int i = 10; i < 16; ++i) h.Send(RequestId(i), RequestBody("send", R"({"block":true})"));
  ASSERT_TRUE(EventuallyTrue([&] { return h.entered == 16; }));

  h.CancelRead(RequestId(0));
  h.Send(RequestId(16), RequestBody("thread", R"({"block":true})"));  // a new read, right away
  ASSERT_TRUE(EventuallyTrue([&] { return h.saw_end == 1 && h.entered == 17; }));
  h.CancelRead(RequestId(16));
  h.Send(RequestId(16),
         RequestBody("thread", R"({"block":true})"));  // and its id again, right away
  EXPECT_TRUE(EventuallyTrue([&] { return h.saw_end == 2 && h.entered == 18; }));
  EXPECT_FALSE(h.Closed());
  EXPECT_TRUE(
      EventuallyTrue([&] { return h.requests->TasksForTesting() == 16; }, milliseconds(2000)));

  h.release.Set();
  for (int i = 1; i <= 16; ++i) ASSERT_TRUE(h.Reply(RequestId(i)).has_value()) << i;
  EXPECT_TRUE(h.Idle());
  EXPECT_FALSE(h.ch->Replies().count(RequestId(0)));
  // The new read got a real answer, not the too-many-reads one.
  auto fresh = h.Reply(RequestId(16));
  ASSERT_TRUE(fresh.has_value());
  EXPECT_NE(json::object(&*fresh, "data"), nullptr);
}

// Cancelled reads no longer hold slots, but their tasks still count: a
// dispatcher that ignores its context cannot make them pile up.
TEST(RequestChannel, CancelledReadsThatDoNotEndAreBounded) {
  RequestHarness h;
  h.dispatch = [&h](const base::Context&, const std::string&, const std::string&,
                    const json::Object&) -> base::Result<json::Value> {
    h.entered++;
    h.release.Wait();
    return json::Value(nullptr);
  };
  h.Start();
  // Ten reads at a time get past the read slots; each batch is cancelled.
  for (int sent = 0; sent < 64;) {
    const int batch = std::min(10, 64 - sent);
    for (int i = sent; i < sent + batch; ++i) h.Send(RequestId(i), RequestBody("thread"));
    ASSERT_TRUE(EventuallyTrue([&] { return h.entered == sent + batch; }));
    for (int i = sent; i < sent + batch; ++i) h.CancelRead(RequestId(i));
    sent += batch;
  }
  EXPECT_FALSE(h.Closed());
  EXPECT_EQ(h.requests->TasksForTesting(), 64u);
  h.Send(RequestId(64), RequestBody("thread"));
  EXPECT_TRUE(h.Closed());
}

TEST(RequestChannel, ACancelledReadEndsWhileItsLoginIsChecked) {
  RequestHarness h;
  h.verify_blocks = true;
  h.Start();
  h.Send(RequestId(1), RequestBody("thread"));
  ASSERT_TRUE(EventuallyTrue([&] { return h.verifying == 1; }));
  h.CancelRead(RequestId(1));
  EXPECT_TRUE(h.Idle());
  EXPECT_FALSE(h.Closed());  // the failed check came from the cancel
  EXPECT_EQ(h.calls, 0);
  EXPECT_TRUE(h.ch->Sent().empty());
}

TEST(RequestChannel, ACancelledReadWaitingInTheOutboxIsDropped) {
  RequestHarness h;
  h.Start();
  h.ch->SetBuffered(1 << 20);  // replies wait for the buffer
  h.Send(RequestId(1), RequestBody("thread"));
  ASSERT_TRUE(EventuallyTrue([&] { return h.calls == 1; }));
  h.CancelRead(RequestId(1));
  EXPECT_TRUE(h.Idle());
  h.ch->SetBuffered(0);
  h.ch->FireLow();
  h.Send(RequestId(2), RequestBody("status"));
  ASSERT_TRUE(h.Reply(RequestId(2)).has_value());
  EXPECT_FALSE(h.ch->Replies().count(RequestId(1)));
}

TEST(RequestChannel, CancelReadDoesNotReachMutations) {
  RequestHarness h;
  h.Start();
  h.Send(RequestId(1), RequestBody("send", R"({"block":true})"));
  ASSERT_TRUE(EventuallyTrue([&] { return h.entered == 1; }));
  h.CancelRead(RequestId(1));
  h.release.Set();
  auto r = h.Reply(RequestId(1));
  ASSERT_TRUE(r.has_value());
  EXPECT_NE(json::object(&*r, "data"), nullptr);
  EXPECT_EQ(h.saw_end, 0);
}

// A "cancelRead" that comes before the request's envelope is decoded must
// not free the slot of what turns out to be a mutation: it runs on, so a
// 17th request still finds all 16 slots taken. A read cancelled in that
// window ends without a reply.
TEST(RequestChannel, CancelReadBeforeDecodingReachesOnlyReads) {
  RequestHarness h;
  base::Event hold_released;
  std::atomic<int> held{0};
  h.task_started = [&](const std::string& id) {
    if (id == RequestId(15)) {
      held++;
      hold_released.Wait();
    }
  };
  h.Start();
  for (int i = 0; i < 15; ++i) h.Send(RequestId(i), RequestBody("send", R"({"block":true})"));
  h.Send(RequestId(15), RequestBody("send", R"({"block":true})"));
  ASSERT_TRUE(EventuallyTrue([&] { return h.entered == 15 && held == 1; }));
  h.CancelRead(RequestId(15));
  hold_released.Set();
  ASSERT_TRUE(EventuallyTrue([&] { return h.entered == 16; }));
  EXPECT_FALSE(h.Closed());
  EXPECT_EQ(h.saw_end, 0);  // the mutation was not cancelled
  h.Send(RequestId(16), RequestBody("status"));
  EXPECT_TRUE(EventuallyTrue([&] { return h.Closed(); })) << "a 17th request ran";
}

TEST(RequestChannel, AReadCancelledBeforeDecodingGetsNoReply) {
  RequestHarness h;
  base::Event hold_released;
  std::atomic<int> held{0};
  h.task_started = [&](const std::string& id) {
    if (id != RequestId(1)) return;
    held++;
    hold_released.Wait();
  };
  h.Start();
  h.Send(RequestId(1), RequestBody("thread"));
  ASSERT_TRUE(EventuallyTrue([&] { return held == 1; }));
  h.CancelRead(RequestId(1));
  hold_released.Set();
  EXPECT_TRUE(h.Idle());
  EXPECT_EQ(h.calls, 0);
  h.Send(RequestId(2), RequestBody("status"));
  ASSERT_TRUE(h.Reply(RequestId(2)).has_value());
  EXPECT_FALSE(h.ch->Replies().count(RequestId(1)));
  EXPECT_FALSE(h.Closed());
}

TEST(RequestChannel, ACancelPieceDropsThePartialRequest) {
  RequestHarness h;
  h.Start();
  const std::string body =
      RequestBody("thread", R"({"filler":")" + std::string(13'000, 'y') + R"("})");
  Piece first;
  first.id = RequestId(1);
  first.chunk = body.substr(0, 12'000);
  h.ch->Deliver(EncodePiece(first));
  Piece cancel;
  cancel.id = RequestId(1);
  cancel.cancel = true;
  h.ch->Deliver(EncodePiece(cancel));
  // The rest alone is now a message of its own, and not an envelope.
  Piece rest;
  rest.id = RequestId(1);
  rest.chunk = body.substr(12'000);
  rest.last = true;
  h.ch->Deliver(EncodePiece(rest));
  EXPECT_TRUE(EventuallyTrue([&] { return h.Closed(); }));
  EXPECT_EQ(h.calls, 0);
}

TEST(RequestChannel, NoReplyOnceTheLinkIsInactive) {
  RequestHarness h;
  auto inner = h.dispatch;
  h.dispatch = [&h, inner](const base::Context& ctx, const std::string& login,
                           const std::string& op, const json::Object& params) {
    h.active = false;
    return inner(ctx, login, op, params);
  };
  h.Start();
  h.Send(RequestId(1), RequestBody("send"));
  EXPECT_TRUE(h.Idle());
  EXPECT_EQ(h.calls, 1);
  EXPECT_TRUE(h.ch->Sent().empty());
}

TEST(RequestChannel, HigherClassRepliesGoFirst) {
  RequestHarness h;
  h.Start();
  h.ch->SetBuffered(60'000);  // under the watermarks of classes 0 and 1 only
  h.Send(RequestId(1), RequestBody("models"));
  ASSERT_TRUE(EventuallyTrue([&] { return h.calls == 1; }));
  h.Send(RequestId(2), RequestBody("stop"));
  ASSERT_TRUE(h.Reply(RequestId(2)).has_value());
  EXPECT_FALSE(h.ch->Replies().count(RequestId(1)));
  h.ch->SetBuffered(0);
  h.ch->FireLow();
  EXPECT_TRUE(h.Reply(RequestId(1)).has_value());
}

}  // namespace
}  // namespace zarn::transport
