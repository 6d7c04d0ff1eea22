// The operation "decide" against the scripted app-server: each interaction
// is answered exactly once, whatever races it; a write that never left
// leaves it open, one that may have reached Codex is uncertain.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "core/base/json.h"
#include "core/session/internal/interactions.h"
#include "core/session/testing/mutate_fixture.h"

namespace zarn::session {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::kThreadId;

constexpr const char* kTurn = "turn-1";

// Plays both sides of an approval. Begin makes the fake app-server send its requests, Key finds
// the engine's id for one of them, Answer sends a "decide" through the engine, and Answers reads
// back what the fake really received. HoldWriter and WaitSubmitting stop an answer between being
// queued and being written, the gap in which the races happen.
class Decide : public testing::MutationFixture {
 protected:
  // Starts the fake, owns the thread with turn kTurn running, then has the
  // fake send `requests` (server requests on that turn) and waits until
  // they are handled. `onReply` runs when the client answers request id 0.
  void Begin(bj::array requests, bj::array onReply = {}) {
    // The fake sends the requests before its result for test/begin, so once that result is back
    // the client has already read them.
    bj::object script{{"userAgent", "fake/1"},
                      {"methods", {{"test/begin", {{"before", std::move(requests)}, {"result", bj::object{}}}}}}};
    if (!onReply.empty()) script["onReply"] = bj::object{{"0", std::move(onReply)}};
    Script(base::json::Write(script));
    Open();
    Own(kTurn);
    c_ = Live();
    ASSERT_TRUE(c_);
    auto r = c_->ask(base::Context::Background(), "test/begin", {});
    ASSERT_TRUE(r.ok()) << r.error().text();
  }

  static bj::object Request(int64_t id, const char* method, bj::object params) {
    // emplace does not replace an existing key, so a test can pass a threadId or turnId of its
    // own.
    params.emplace("threadId", kThreadId);
    params.emplace("turnId", kTurn);
    return bj::object{{"id", id}, {"method", method}, {"params", std::move(params)}};
  }
  bj::object Command(int64_t id) const {
    return Request(id, "item/commandExecution/requestApproval",
                   {{"command", "make"}, {"cwd", project_}, {"reason", "build"}});
  }
  static bj::object Resolved(int64_t id) {
    return bj::object{{"method", "serverRequest/resolved"}, {"params", {{"threadId", kThreadId}, {"requestId", id}}}};
  }

  bj::array Pending() { return Record().at("pending").as_array(); }
  // Gives an empty string when there is no interaction at that place, so tests can check for it
  // instead of reading past the end.
  std::string Key(size_t at = 0) {
    bj::array p = Pending();
    return p.size() > at ? base::json::str(&p[at], "id") : "";
  }

  base::Result<bj::value> Answer(const std::string& key, bj::object extra = {},
                                 const base::Context& ctx = base::Context::Background()) {
    // The defaults accept the interaction on the running turn; `extra` is applied last and can
    // replace any of them.
    bj::object p{{"turnId", kTurn}, {"interactionId", key}, {"decision", "accept"}};
    for (auto& kv : extra) p[kv.key()] = kv.value();
    return Do("decide", p, ctx);
  }

  // Lines the fake received that answer its request `id`, after a round
  // trip that proves every earlier write has been read.
  std::vector<std::string> Answers(int64_t id) {
    auto r = c_->ask(base::Context::Background(), "model/list", {});
    EXPECT_TRUE(r.ok());
    std::vector<std::string> out;
    for (const auto& o : Received()) {
      // The client's own requests carry ids as well, which may be equal to this one, but they have
      // a method. An answer has a result and no method.
      if (!o.contains("method") && o.contains("result") && base::json::number(&o, "id") == id) {
        out.push_back(base::json::Write(o));
      }
    }
    return out;
  }

  // Holds the client's writer task in a pre-write check until released.
  struct WriterHold {
    // The release must be set before a hold is dropped: `done` comes from std::async, and its
    // destructor waits for the write to finish.
    std::promise<void> entered, release;
    std::future<base::Status> done;
  };
  // The check runs on the writer task and blocks there, so a write queued later has to wait behind
  // it. The shared future lets the check be copied. Returning after `entered` is set guarantees
  // that the writer is already stuck.
  std::unique_ptr<WriterHold> HoldWriter() {
    auto h = std::make_unique<WriterHold>();
    auto released = h->release.get_future().share();
    h->done = std::async(std::launch::async, [this, h = h.get(), released] {
      return c_->writeRaw(base::Context::Background(), "{\"method\":\"test/held\"}\n", [h, released] {
        h->entered.set_value();
        released.wait();
        return base::Ok();
      });
    });
    h->entered.get_future().wait();
    return h;
  }

  // Waits until the interaction shows as being submitted.
  void WaitSubmitting() {
    // Polled because the answer is sent from another thread. "submitting" appears once decide has
    // queued the interaction, before its bytes are written.
    for (auto deadline = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < deadline;) {
      bj::array p = Pending();
      if (!p.empty() && p[0].as_object().contains("submitting")) return;
      std::this_thread::sleep_for(2ms);
    }
    ADD_FAILURE() << "the answer never reached the writer";
  }

  std::shared_ptr<Client> c_;
};

TEST_F(Decide, AcceptIsWrittenOnceWithTheRawIdAndRepliesTheIds) {
  // The fake replies to the answer with serverRequest/resolved, as Codex does once a request is
  // settled.
  Begin({Command(0)}, {bj::object{{"send", Resolved(0)}}});
  std::string key = Key();
  // The key is an id of 32 characters made for the interaction, not the request id 0 that Codex
  // used.
  ASSERT_EQ(key.size(), 32u);
  EXPECT_EQ(Record().at("canRespond"), true);
  EXPECT_EQ(Record().at("status"), "approval");
  EXPECT_EQ(Record().at("canSteer"), false);

  auto r = Answer(key);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(*r, (bj::value{{"accepted", true}, {"threadId", kThreadId}, {"turnId", kTurn}, {"interactionId", key}}));
  EXPECT_EQ(LastState(), "executed");
  // Compared as a whole line: the id has to go back as the number 0, neither quoted nor replaced
  // by the key.
  EXPECT_EQ(Answers(0), std::vector<std::string>{R"({"id":0,"result":{"decision":"accept"}})"});
  EXPECT_TRUE(Pending().empty());

  // Answered: another request for it finds nothing open.
  auto again = Answer(key, {{"decision", "decline"}});
  ASSERT_FALSE(again.ok());
  // The turn is still running, so the thread checks pass and the missing interaction decides the
  // error.
  EXPECT_TRUE(base::Is(again.error(), errAnswered)) << again.error().text();
  EXPECT_EQ(LastState(), "not_executed");
  EXPECT_EQ(Answers(0).size(), 1u);
}

TEST_F(Decide, TwoAtOnceWriteExactlyOneAnswer) {
  Begin({Command(0)});
  std::string key = Key();
  auto a = std::async(std::launch::async, [&] { return engine_->Call(base::Context::Background(), "decide", Params({{"turnId", kTurn}, {"interactionId", key}, {"decision", "accept"}})); });
  auto b = std::async(std::launch::async, [&] { return engine_->Call(base::Context::Background(), "decide", Params({{"turnId", kTurn}, {"interactionId", key}, {"decision", "decline"}})); });
  auto ra = a.get(), rb = b.get();
  // Exactly one of the two succeeds; which one is left to the scheduler.
  EXPECT_NE(ra.ok(), rb.ok());
  const auto& failed = ra.ok() ? rb : ra;
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(base::Is(failed.error(), errAnswered) || base::Is(failed.error(), errChanged)) << failed.error().text();
  // The loser wrote nothing, so it must not report that its answer may have arrived.
  EXPECT_FALSE(base::Is(failed.error(), errUncertain));
  EXPECT_EQ(Answers(0).size(), 1u);
}

TEST_F(Decide, ResolvedBeforeTheWriteWritesNothing) {
  Begin({Command(0)});
  std::string key = Key();
  // The order matters: the writer is blocked first, then the answer is queued behind it, and the
  // request is resolved before the writer may go on.
  auto hold = HoldWriter();
  auto decided = std::async(std::launch::async, [&] { return Answer(key); });
  WaitSubmitting();
  EXPECT_EQ(Record().at("canRespond"), false);  // being submitted does not count

  // Codex reports the request answered elsewhere while the answer waits.
  auto env = decodeEnvelope(base::json::Write(Resolved(0)));
  ASSERT_TRUE(env.ok());
  // Handed straight to the engine, so it has been handled when the writer is released. The
  // interaction is then no longer listed, and the check before the write refuses with errChanged.
  engine_->coreForTesting().eventForTesting(*c_, *env);
  hold->release.set_value();

  auto r = decided.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), errChanged)) << r.error().text();
  EXPECT_FALSE(base::Is(r.error(), errUncertain));
  EXPECT_TRUE(Answers(0).empty());
  EXPECT_TRUE(Pending().empty());
}

TEST_F(Decide, AnswerThatNeverLeftLeavesTheInteractionOpen) {
  Begin({Command(0)});
  std::string key = Key();
  auto hold = HoldWriter();
  {
    // The deadline passes while the answer waits behind the held writer, before its check could
    // claim the interaction.
    base::ScopedContext short_ctx(base::WithTimeout(base::Context::Background(), 200ms));
    auto r = Answer(key, {}, short_ctx);
    ASSERT_FALSE(r.ok());
    EXPECT_FALSE(base::Is(r.error(), errUncertain)) << r.error().text();
    EXPECT_EQ(LastState(), "not_executed");
  }
  bj::array p = Pending();
  ASSERT_EQ(p.size(), 1u);
  // decide took the queued mark back when the write failed, so the interaction is offered again.
  EXPECT_FALSE(p[0].as_object().contains("submitting"));
  hold->release.set_value();
  ASSERT_TRUE(hold->done.get().ok());

  // The stale item never writes; a new try does, once.
  auto r = Answer(key, {{"decision", "cancel"}});
  // The first try was attempt 1 and this one is attempt 2. The old check is refused by its expired
  // context, and would also fail on the attempt number.
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(Answers(0), std::vector<std::string>{R"({"id":0,"result":{"decision":"cancel"}})"});
}

TEST_F(Decide, AnswerCutOffWhileBeingWrittenIsUncertain) {
  // Answers far bigger than the pipe, to a Codex that has stopped reading.
  bj::array qs;
  bj::object answers;
  for (int n = 0; n < 20; ++n) {
    std::string id = "q" + std::to_string(n);
    qs.push_back(bj::object{{"id", id}, {"question", "Why?"}});
    // Exactly kAnswerLimit bytes is still accepted, since just longer answers are refused. Twenty
    // of them pass the checks and together overfill the pipe.
    answers[id] = std::string(kAnswerLimit, 'a');
  }
  Begin({Request(0, "item/tool/requestUserInput", {{"itemId", "call_q"}, {"questions", qs}})});
  std::string key = Key();
  ASSERT_FALSE(key.empty());
  // Stopped after Begin, which still needs the fake to reply.
  ASSERT_EQ(::kill(static_cast<pid_t>(c_->pid()), SIGSTOP), 0);
  base::Result<bj::value> r = errChanged;
  {
    // The deadline passes only once the answer is in the writer, blocked
    // on the full pipe.
    base::ScopedContext short_ctx(base::WithTimeout(base::Context::Background(), 300ms, clock_));
    auto answered = std::async(std::launch::async, [&] {
      return Answer(key, {{"decision", "answer"}, {"answers", answers}}, short_ctx);
    });
    while (!c_->writingForTesting()) std::this_thread::yield();
    // The deadline runs on the test's clock, so it cannot pass before this step. By now the writer
    // is writing, which means that the check has claimed the interaction.
    clock_.Advance(300ms);
    r = answered.get();
  }
  ::kill(static_cast<pid_t>(c_->pid()), SIGCONT);
  // The fake was resumed before this first ASSERT, so a failure here does not leave it stopped.
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), errUncertain)) << r.error().text();
  // The uncertain error keeps its cause, so a caller can still see that the deadline was the
  // reason.
  EXPECT_TRUE(base::Is(r.error(), base::kDeadlineExceeded));
  EXPECT_EQ(LastState(), "unknown");
  // Claimed: it is not offered again, and the whole answer did arrive.
  EXPECT_TRUE(Pending().empty());
  // The answer was reported as uncertain and yet arrived in full once the fake read on, which is
  // why offering it again could answer twice.
  EXPECT_EQ(Answers(0).size(), 1u);
}

TEST_F(Decide, RefusedBeforeAnythingIsWritten) {
  // The second request allows just "decline", so accepting it must be refused although accepting
  // is the usual choice.
  Begin({Command(0), Request(1, "item/commandExecution/requestApproval",
                             {{"command", "make"}, {"cwd", project_}, {"availableDecisions", bj::array{"decline"}}})});
  std::string key = Key(0), narrow = Key(1);
  ASSERT_FALSE(narrow.empty());
  struct Case {
    const char* name;
    std::string key;
    bj::object extra;
    const base::Sentinel* want;
  };
  // The expected errors follow the order of checks in decide: turn and project come first and give
  // errChanged even with a valid key, then the search for the interaction, then the decision
  // itself.
  const Case cases[] = {
      {"another turn", key, {{"turnId", "turn-0"}}, &errChanged},
      {"another project", key, {{"cwd", tmp_.Sub("elsewhere")}}, &errChanged},
      {"same letters, other case", key, {{"cwd", fs::path(project_).parent_path().string() + "/PROJECT"}}, &errChanged},
      {"no such interaction", "0123456789abcdef0123456789abcdef", {}, &errAnswered},
      {"not offered", narrow, {{"decision", "accept"}}, &errDecision},
      {"an answer to an approval", key, {{"decision", "answer"}, {"answers", bj::object{}}}, &errDecision},
  };
  for (const Case& c : cases) {
    auto r = Answer(c.key, c.extra);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(base::Is(r.error(), *c.want)) << c.name << ": " << r.error().text();
  }
  EXPECT_TRUE(Answers(0).empty());
  EXPECT_TRUE(Answers(1).empty());
  // None of the refusals used an interaction up.
  EXPECT_EQ(Pending().size(), 2u);
}

TEST_F(Decide, AcceptAfterTheProjectWasMadeAgainIsRefusedAndWithdrawn) {
  Begin({Command(0)});
  std::string key = Key();
  fs::remove_all(project_);
  // The path is the same but the directory is a new one, so the targets recorded with the approval
  // no longer match.
  fs::create_directories(project_);
  auto r = Answer(key);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), errChanged)) << r.error().text();
  bj::array p = Pending();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].at("canAccept"), false);
  // rfind from position 0 is a prefix test: the warning has to be the first line of the detail.
  EXPECT_EQ(base::json::str(&p[0], "detail").rfind(std::string(kTargetsChanged) + "\n", 0), 0u);
  // Declining is still possible, and that is what Codex gets.
  ASSERT_TRUE(Answer(key, {{"decision", "decline"}}).ok());
  EXPECT_EQ(Answers(0), std::vector<std::string>{R"({"id":0,"result":{"decision":"decline"}})"});
}

TEST_F(Decide, CancelMarksTheThreadStoppingAndHidesTheRest) {
  Begin({Command(0), Command(1)});
  ASSERT_EQ(Pending().size(), 2u);
  std::string first = Key(0), second = Key(1);
  ASSERT_TRUE(Answer(first, {{"decision", "cancel"}}).ok());
  bj::object rec = Record();
  EXPECT_TRUE(rec.at("pending").as_array().empty());
  // The check before the write marks the thread as stopping in the same locked step that claims
  // the interaction, so this holds as soon as decide returns.
  EXPECT_EQ(rec.at("reason"), kReasonStopping);
  EXPECT_EQ(rec.at("canRespond"), false);
  EXPECT_EQ(rec.at("canStop"), false);
  // The turn is being stopped: nothing else is answered on it.
  auto r = Answer(second);
  ASSERT_FALSE(r.ok());
  // A stopping thread fails canStop, so the second approval is refused before its own state is
  // looked at.
  EXPECT_TRUE(base::Is(r.error(), errChanged));
  EXPECT_TRUE(Answers(1).empty());
}

TEST_F(Decide, QuestionAnswersGoOutAsLists) {
  bj::array qs{bj::object{{"id", "color"}, {"question", "Which?"}, {"options", bj::array{{{"label", "Red"}}}}},
               bj::object{{"id", "why"}, {"question", "Why?"}}};
  Begin({Request(0, "item/tool/requestUserInput", {{"itemId", "call_q"}, {"questions", qs}})});
  EXPECT_EQ(Record().at("status"), "question");
  std::string key = Key();
  // "Blue" is not among the options of color, while why has none and takes any text. The refusal
  // comes before anything is queued, so the same key works again below.
  auto wrong = Answer(key, {{"decision", "answer"}, {"answers", {{"color", "Blue"}, {"why", "x"}}}});
  ASSERT_FALSE(wrong.ok());
  EXPECT_TRUE(base::Is(wrong.error(), errAnswerOption));
  ASSERT_TRUE(Answer(key, {{"decision", "answer"}, {"answers", {{"color", "Red"}, {"why", "because"}}}}).ok());
  // Each answer is wrapped in a list of one, even for free text.
  EXPECT_EQ(Answers(0), std::vector<std::string>{
                            R"({"id":0,"result":{"answers":{"color":{"answers":["Red"]},"why":{"answers":["because"]}}}})"});
}

}  // namespace
}  // namespace zarn::session
