// Send, steer and stop against the scripted app-server: the take-over and
// the turn, the titles a first message gives, how each failure is recorded,
// the attachment hook, and the pre-write check.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>

#include "core/session/internal/interactions.h"
#include "core/session/testing/mutate_fixture.h"
#include "core/session/internal/queue_bridge.h"
#include "core/session/steps.h"

namespace zarn::session {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;
using testing::kThreadId;
using testing::Refusal;
using testing::Reply;

class Turns : public testing::MutationFixture {
 protected:
  // A fresh engine (and fake process) on the same data folder.
  void Reopen(const bj::object& methods = {}) {
    // The old engine is closed before the log of received requests is removed, and the replies are
    // scripted before the new engine opens. Removing the log restarts the counts, so a loop can
    // expect exactly one turn/start after each Reopen.
    if (engine_) engine_->Close();
    engine_.reset();
    std::filesystem::remove(home_ + "/fake-received.jsonl");
    Fake(methods);
    Open();
  }
};

TEST_F(Turns, SendTakesTheThreadOverThenStartsOneTurn) {
  Reopen();
  // The fixture's thread is not owned yet, so this one call covers both the take-over and the
  // turn.
  auto r = Do("send", {{"text", "hello"}, {"model", "m-1"}, {"reasoning", "high"}});
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(base::json::Write(*r), std::string(R"({"threadId":")") + kThreadId + R"(","turnId":"turn-1"})");
  EXPECT_EQ(LastState(), "executed");

  std::vector<std::string> methods;
  for (const auto& o : Received()) methods.push_back(std::string(base::json::str(&o, "method")));
  // The whole list is compared in order. It fails if turn/start leaves before thread/resume, and
  // also if any extra request is written.
  EXPECT_EQ(methods, (std::vector<std::string>{"initialize", "initialized", "thread/read", "thread/queue/list",
                                               "thread/resume", "thread/turns/list", "turn/start"}));
  EXPECT_EQ(base::json::Write(Requests("thread/resume")[0]),
            std::string(R"({"threadId":")") + kThreadId + R"(","excludeTurns":true})");
  bj::object start = Requests("turn/start")[0];
  EXPECT_EQ(base::json::Write(start.at("input")), R"([{"type":"text","text":"hello","text_elements":[]}])");
  EXPECT_EQ(start.at("model"), "m-1");
  EXPECT_EQ(start.at("effort"), "high");

  bj::object rec = Record();
  EXPECT_EQ(rec.at("canNotify"), true);  // owned
  EXPECT_EQ(rec.at("turnId"), "turn-1");
  EXPECT_EQ(rec.at("status"), "running");
  EXPECT_EQ(rec.at("title"), "hello");
  EXPECT_EQ(rec.at("model"), "m-1");
  EXPECT_EQ(rec.at("reasoning"), "high");

  // The same request again replays the stored reply and writes nothing.
  auto again = engine_->Call(base::Context::Background(), "send", last_);
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ(*again, *r);
  EXPECT_EQ(CountReceived("turn/start"), 1u);
  // A new request on the running thread is refused before Codex hears of it.
  auto busy = Do("send", {{"text", "more"}});
  ASSERT_FALSE(busy.ok());
  EXPECT_TRUE(base::Is(busy.error(), errBusy));
  EXPECT_EQ(LastState(), "not_executed");
  EXPECT_EQ(CountReceived("turn/start"), 1u);
}

TEST_F(Turns, AFirstMessageNamesAnUntitledThread) {
  // Both long texts are cut after 120 bytes. The Han character takes three bytes in UTF-8, so 41
  // of them make 123 bytes and 40 make exactly 120, which also shows that no character is split.
  const std::string ascii(200, 'a');
  std::string han;
  for (int i = 0; i < 41; ++i) han += "汉";
  std::string han40;
  for (int i = 0; i < 40; ++i) han40 += "汉";
  struct {
    std::string text;
    std::string title;
  } cases[] = {
      {"short", "short"},
      {ascii, ascii.substr(0, 120) + "…"},
      {han, han40 + "…"},
      {"   ", "新会话"},  // an image-only message leaves the title
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Reopen();
    bj::object extra{{"text", c.text}};
    if (c.text == "   ") extra["images"] = bj::array{"/tmp/a.png"};
    auto r = Do("send", extra);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(Record().at("title"), bj::value(c.title));
  }
}

TEST_F(Turns, EachFailureOfTheTurnRequestIsRecordedAsItCounts) {
  // In JSON-RPC, -32602 and -32601 reject the call itself, so nothing ran and the record says
  // not_executed. After an internal error, an exit, a reply without a turn id or silence, the turn
  // may have started, so the record says unknown.
  struct {
    const char* name;
    bj::object reply;
    bool uncertain;
  } cases[] = {
      {"invalid params", Refusal(-32602), false},
      {"method not found", Refusal(-32601), false},
      {"internal error", Refusal(-32603), true},
      {"died after reading it", {{"exit", 3}}, true},
      {"no new turn id", Reply({{"turn", {{"status", "inProgress"}}}}), true},
      {"no reply in time", {{"hold", true}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reopen({{"turn/start", c.reply}});
    // The timeout is there for the last row, where the fake keeps its reply back. Without it that
    // send would wait on.
    base::ScopedContext ctx(base::WithTimeout(base::Context::Background(), 800ms));
    auto r = Do("send", {{"text", "hi"}}, ctx);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(base::Is(r.error(), errUncertain), c.uncertain) << r.error().text();
    EXPECT_EQ(LastState(), c.uncertain ? "unknown" : "not_executed");
    EXPECT_EQ(CountReceived("turn/start"), 1u);
    // A repeat is never run again.
    auto again = engine_->Call(base::Context::Background(), "send", last_);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(CountReceived("turn/start"), 1u);
  }
}

TEST_F(Turns, NothingIsWrittenWhenCodexEndedBeforeTheTurn) {
  // Codex exits while the thread is taken over; the turn request never leaves.
  Reopen({{"thread/turns/list", {{"exit", 0}}}});
  auto r = Do("send", {{"text", "hi"}});
  ASSERT_FALSE(r.ok());
  // A lost process alone does not make the result uncertain. The turn request never left, so the
  // failure is known to have had no effect.
  EXPECT_FALSE(base::Is(r.error(), errUncertain)) << r.error().text();
  EXPECT_EQ(LastState(), "not_executed");
  EXPECT_EQ(CountReceived("turn/start"), 0u);
}

TEST_F(Turns, AttachmentsAreStagedOnTheReservedThreadBeforeTheTurn) {
  Reopen();
  auto batch = std::make_shared<UploadBatch>();
  // Both start at values the hook has to change. The 9 can only become the expected 0 if the hook
  // really ran and counted.
  size_t resumedBefore = 0, startedBefore = 9;
  batch->stage = [&](const base::Context&) {
    resumedBefore = CountReceived("thread/resume");
    startedBefore = CountReceived("turn/start");
    return base::Status(base::Error("无法安全保存附件，请检查磁盘空间和文件权限"));
  };
  auto failed = Do("send", {{"text", "with file"}}, WithAttachments(base::Context::Background(), batch));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "无法安全保存附件，请检查磁盘空间和文件权限");
  // One resume and no start at the time of the hook place staging between the take-over and the
  // turn.
  EXPECT_EQ(resumedBefore, 1u);
  EXPECT_EQ(startedBefore, 0u);
  EXPECT_EQ(CountReceived("turn/start"), 0u);
  EXPECT_EQ(LastState(), "not_executed");

  // While the hook runs Codex starts a turn of its own: the send is refused.
  std::shared_ptr<Client> c = Live();
  // stage is called with mu_ released, so the event can be applied in the middle of it. The
  // thread's turn becomes "other", which no longer equals the expected one, and the check after
  // staging refuses the send although the hook itself succeeded.
  batch->stage = [&](const base::Context&) {
    Envelope started;
    started.Method = "turn/started";
    started.Params = {{"threadId", kThreadId}, {"turn", {{"id", "other"}, {"status", "inProgress"}}}};
    engine_->coreForTesting().eventForTesting(*c, started);
    return base::Ok();
  };
  auto changed = Do("send", {{"text", "with file"}}, WithAttachments(base::Context::Background(), batch));
  ASSERT_FALSE(changed.ok());
  EXPECT_TRUE(base::Is(changed.error(), errChanged)) << changed.error().text();
  EXPECT_EQ(CountReceived("turn/start"), 0u);
  EXPECT_EQ(LastState(), "not_executed");

  // A hook that stages fine lets the turn go out.
  Reopen();
  bool staged = false;
  batch->stage = [&](const base::Context&) {
    staged = true;
    return base::Ok();
  };
  auto sent = Do("send", {{"text", "with file"}}, WithAttachments(base::Context::Background(), batch));
  ASSERT_TRUE(sent.ok()) << sent.error().text();
  EXPECT_TRUE(staged);
  EXPECT_EQ(CountReceived("turn/start"), 1u);
}

TEST_F(Turns, StopWritesOneInterruptForTheRunningTurn) {
  Reopen();
  // Puts the thread in the engine's hands with turn-1 running, so the stop needs no take-over.
  Own("turn-1");
  // The thread could be stopped, but the id names another turn. A stop from a stale view must not
  // end the turn that runs now.
  auto wrong = Do("stop", {{"turnId", "turn-0"}});
  ASSERT_FALSE(wrong.ok());
  EXPECT_TRUE(base::Is(wrong.error(), errChanged));
  EXPECT_EQ(CountReceived("turn/interrupt"), 0u);

  auto r = Do("stop", {{"turnId", "turn-1"}});
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(base::json::Write(*r), std::string(R"({"threadId":")") + kThreadId + R"(","turnId":"turn-1"})");
  EXPECT_EQ(base::json::Write(Requests("turn/interrupt")[0]),
            std::string(R"({"threadId":")") + kThreadId + R"(","turnId":"turn-1"})");
  bj::object rec = Record();
  // No turn/completed has arrived, so this text and the false canStop come from the mark set when
  // the interrupt was let out.
  EXPECT_EQ(rec.at("reason"), "已请求停止本轮，正在等待 Codex 确认");
  EXPECT_EQ(rec.at("canStop"), false);
  // The interrupt is on its way: a second stop is refused and not written.
  auto twice = Do("stop", {{"turnId", "turn-1"}});
  ASSERT_FALSE(twice.ok());
  EXPECT_TRUE(base::Is(twice.error(), errChanged));
  EXPECT_EQ(CountReceived("turn/interrupt"), 1u);
}

TEST_F(Turns, ARefusedInterruptCanBeTriedAgainAndALostOneCannot) {
  // A definite refusal clears the stopping mark, so canStop is true again afterwards.
  Reopen({{"turn/interrupt", Refusal(-32602)}});
  Own("turn-1");
  auto refused = Do("stop", {{"turnId", "turn-1"}});
  ASSERT_FALSE(refused.ok());
  EXPECT_FALSE(base::Is(refused.error(), errUncertain));
  EXPECT_EQ(Record().at("canStop"), true);

  // Here the interrupt is written but never answered. Codex may still act on it, so the mark stays
  // and a second stop remains barred.
  Reopen({{"turn/interrupt", {{"hold", true}}}});
  Own("turn-1");
  base::ScopedContext ctx(base::WithTimeout(base::Context::Background(), 500ms));
  auto lost = Do("stop", {{"turnId", "turn-1"}}, ctx);
  ASSERT_FALSE(lost.ok());
  EXPECT_TRUE(base::Is(lost.error(), errUncertain)) << lost.error().text();
  EXPECT_EQ(LastState(), "unknown");
  EXPECT_EQ(Record().at("canStop"), false);
  EXPECT_EQ(Record().at("reason"), "已请求停止本轮，正在等待 Codex 确认");
}

TEST_F(Turns, SteerGoesIntoTheRunningTurnOnlyWhenNothingWaitsForAnAnswer) {
  // The replies are used up in order, one for each steer that is written. The blocked steer below
  // must not consume one, or the accepted steer would meet the turn-2 reply.
  Reopen({{"turn/steer", bj::array{Reply({{"turnId", "turn-1"}}), Reply({{"turnId", "turn-2"}})}}});
  Own("turn-1");
  // An approval that has not been answered blocks steering.
  {
    ThreadState t = fromNative(Native("idle"), false, clock_.Now());
    t.applyTurn(bj::object{{"id", "turn-1"}, {"status", "inProgress"}});
    auto open = std::make_shared<Interaction>();
    open->key = "0123456789abcdef0123456789abcdef";
    t.interactions.push_back(open);
    // t is not moved here because it is changed and handed over again below.
    engine_->coreForTesting().ownForTesting(t);
    auto blocked = Do("steer", {{"turnId", "turn-1"}, {"text", "also this"}});
    ASSERT_FALSE(blocked.ok());
    EXPECT_TRUE(base::Is(blocked.error(), errChanged));
    open->claimed = true;  // its answer was written
    engine_->coreForTesting().ownForTesting(std::move(t));
  }
  auto r = Do("steer", {{"turnId", "turn-1"}, {"text", "also this"}});
  ASSERT_TRUE(r.ok()) << r.error().text();
  bj::object steer = Requests("turn/steer")[0];
  EXPECT_EQ(steer.at("expectedTurnId"), "turn-1");
  EXPECT_EQ(base::json::Write(steer.at("input")), R"([{"type":"text","text":"also this","text_elements":[]}])");
  EXPECT_EQ(LastState(), "executed");

  // This steer takes the second reply, which names turn-2 although turn-1 was asked for.
  auto other = Do("steer", {{"turnId", "turn-1"}, {"text", "and this"}});
  ASSERT_FALSE(other.ok());
  EXPECT_TRUE(base::Is(other.error(), errUncertain));
  // uncertain() keeps the error it wraps, so the same result matches both errUncertain and
  // errChanged.
  EXPECT_TRUE(base::Is(other.error(), errChanged));
  EXPECT_EQ(LastState(), "unknown");
}

TEST_F(Turns, AReservationEndsWithItsMutation) {
  Reopen();
  // The id matches but the turn is over, so the refusal comes from canStop and not from the id
  // comparison.
  Own("turn-0", /*running=*/false);
  auto refused = Do("stop", {{"turnId", "turn-0"}});
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(base::Is(refused.error(), errChanged));
  EXPECT_FALSE(engine_->codexBusy());
  // A submitted flag left behind would make this send fail with errBusy.
  auto sent = Do("send", {{"text", "next"}});
  ASSERT_TRUE(sent.ok()) << sent.error().text();
}

TEST_F(Turns, QueueOptionsOutsideASendOrUnusableAreRefused) {
  Reopen();
  Own("turn-1");
  // The first two rows put queue options on operations other than a send; the rest are sends whose
  // options cannot be met. An image in a queued send has its own error, so the caller can tell
  // that only text may be queued.
  struct {
    const char* op;
    bj::object extra;
    const base::Sentinel* fails;
  } cases[] = {
      {"stop", {{"turnId", "turn-1"}, {"nativeQueue", true}}, &errChanged},
      {"rename", {{"title", "t"}, {"nativeQueueStart", "q-1"}}, &errChanged},
      {"send", {{"nativeQueueStart", ""}}, &errChanged},
      {"send", {{"nativeQueueStart", "q-1"}, {"text", "x"}}, &errChanged},
      {"send", {{"nativeQueueStart", std::string(257, 'q')}}, &errChanged},
      {"send", {{"nativeQueueStart", "q-1"}}, &errChanged},  // nothing of ours waits in the queue
      {"send", {{"nativeQueue", true}, {"text", "x"}, {"images", bj::array{"/a.png"}}}, &errQueueTextOnly},
      {"send", {{"nativeQueue", true}, {"text", "x"}}, &errChanged},  // no other writer is proved
  };
  // One engine serves all rows. That works because a refusal leaves the owned thread as it was.
  for (const auto& c : cases) {
    SCOPED_TRACE(base::json::Write(c.extra));
    auto r = Do(c.op, c.extra);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(base::Is(r.error(), *c.fails)) << r.error().text();
    EXPECT_EQ(LastState(), "not_executed");
  }
  // The counts are unsigned, so a sum of zero means each of them is zero.
  EXPECT_EQ(CountReceived("turn/start") + CountReceived("turn/interrupt") + CountReceived("thread/name/set"), 0u);
}

TEST_F(Turns, ARequestThatTimedOutWhileQueuedForWritingIsNeverWritten) {
  Reopen();
  // A second thread is needed: on the first one the small send would be refused as busy and never
  // reach the writer.
  constexpr const char* kOther = "0199a1b2-c3d4-7e5f-8a9b-000000000002";
  Own("", false);
  Own("", false, kOther);
  std::shared_ptr<Client> c = Live();
  // Codex stops reading: the writer blocks in a long turn request.
  ASSERT_EQ(::kill(static_cast<pid_t>(c->pid()), SIGSTOP), 0);
  // Sent through Call and not Do, so that LastState at the end speaks of the small request.
  bj::object first = Params({{"text", std::string(kMaxMessageBytes, 'x')}});
  // Each request raises the sequence number by one. Past this value the big one has been numbered,
  // and at two above it the small one has been as well.
  const uint64_t before = c->seqForTesting();
  auto big = std::async(std::launch::async,
                        [&] { return engine_->Call(base::Context::Background(), "send", first); });
  // The big request is inside the writer, blocked on the full pipe.
  while (c->seqForTesting() == before || !c->writingForTesting()) std::this_thread::yield();
  // The deadline runs on the test's own clock, so the 300 ms pass only when Advance is called,
  // after the small request is known to be waiting.
  base::ScopedContext ctx(base::WithTimeout(base::Context::Background(), 300ms, clock_));
  auto late = std::async(std::launch::async,
                         [&] { return Do("send", {{"threadId", kOther}, {"text", "small"}}, ctx); });
  while (c->seqForTesting() < before + 2) std::this_thread::yield();  // the small one waits behind it
  clock_.Advance(300ms);
  // Codex is still stopped here, so the caller gets its timeout without waiting for the blocked
  // writer.
  auto late_result = late.get();
  ASSERT_FALSE(late_result.ok());
  EXPECT_TRUE(base::Is(late_result.error(), base::kDeadlineExceeded)) << late_result.error().text();
  ::kill(static_cast<pid_t>(c->pid()), SIGCONT);
  // Finishes only because SIGCONT lets Codex read again and drain the pipe.
  auto done = big.get();
  ASSERT_TRUE(done.ok()) << done.error().text();
  EXPECT_EQ(LastState(), "not_executed");
  auto starts = Requests("turn/start");
  // Only the big turn was written. The small one's check is refused once its caller has given up,
  // even though the writer is free again.
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].at("threadId"), kThreadId);
}

}  // namespace
}  // namespace zarn::session
