// Approvals and questions of the real Codex, answered through the engine's
// "decide" during live turns against the local fake model server: an
// escalated command accepted (it runs) or cancelled, a file change in a
// read-only sandbox declined and accepted, a question answered, and an
// approval left open while the turn is interrupted.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "core/base/json.h"
#include "core/session/internal/engine_core.h"
#include "core/session/errors.h"
#include "core/session/internal/interactions.h"
#include "core/session/testing/model_replies.h"
#include "core/session/testing/session_fixture.h"

namespace zarn::session {
namespace {

namespace bj = boost::json;
using testing::Call;
using testing::Command;
using testing::Said;
using testing::Streamed;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Limits one WaitFor, not a whole test: waiting for an open interaction and then for the end of
// the turn can use it twice.
constexpr auto kWaitLimit = 30s;



// A command that must leave the sandbox, so Codex asks first.
bj::array Escalated(const std::string& cmd) {
  return Call("exec_command", {{"cmd", cmd},
                               {"yield_time_ms", 2000},
                               {"sandbox_permissions", "require_escalated"},
                               {"justification", "The fake model wants to run this outside the sandbox."}});
}


// Runs the real Codex with model replies picked by rules: the word in a turn's text selects the
// rule, so "ESCOK please" leads to the command that writes approved.txt. A test starts a thread,
// begins a turn, takes the open interaction from Pending, answers it with Decide and examines the
// record that Ended returns.
class Approvals : public testing::RealCodexFixture {
 protected:
  void SetUp() override {
    // A skip in the base SetUp leaves that function alone, not this one, so it has to be tested
    // before the model server and the engine are used.
    RealCodexFixture::SetUp();
    if (IsSkipped()) return;

    bj::object question{{"id", "color"},
                        {"header", "Colour"},
                        {"question", "Which colour?"},
                        {"options", bj::array{{{"label", "Red"}, {"description", "warm"}},
                                              {{"label", "Blue"}, {"description", "cold"}}}}};
    // The ESCOK command writes a file and then prints it, so one run leaves two traces to check:
    // approved.txt and the output in the command's row.
    bj::array rules{
        bj::object{{"match", "ESCOK"}, {"events", Escalated("printf approved-run > approved.txt && cat approved.txt")}},
        bj::object{{"match", "ESCNO"}, {"events", Escalated("touch cancelled.txt")}},
        bj::object{{"match", "ESCWAIT"}, {"events", Escalated("touch never.txt")}},
        bj::object{{"match", "PATCH"}, {"sample", "patch.sse"}},
        bj::object{{"match", "ASK"}, {"events", Call("request_user_input", {{"questions", bj::array{question}}})}},
        // The answer comes back to the model as the tool's output.
        bj::object{{"match", "Blue"}, {"events", Said("The user picked blue.")}},
        bj::object{{"sample", "after-tool-output.sse"}},
    };
    model_.Rules(base::json::Write(rules));
    ASSERT_TRUE(model_.Start()) << model_.error();
    model_.UseFrom(home_);
    // Lets the model ask the user questions outside plan mode.
    std::string cfg = zarn::testing::ReadFile(home_ + "/config.toml");
    // The key must land inside the [features] table. The header is 10 characters plus a newline,
    // so at + 11 is the start of the line after it.
    size_t at = cfg.find("[features]\n");
    ASSERT_NE(at, std::string::npos);
    cfg.insert(at + 11, "default_mode_request_user_input = true\n");
    zarn::testing::WriteFile(home_ + "/config.toml", cfg);

    // The engine is opened last, since the rules and config.toml have to be in place before a
    // client is started.
    Open();
    auto c = engine_->coreForTesting().clientForTesting(base::Context::Background());
    ASSERT_TRUE(c.ok()) << c.error().text();
    c_ = *c;
  }

  // A new thread in work_, owned by the engine.
  void StartThread(bj::object extra = {}) {
    // The thread is started on the client directly, so the engine does not know it yet. It has to
    // be handed over as owned, because decide answers errChanged for a thread that is not in
    // sessions_.
    extra["cwd"] = work_;
    auto started = c_->ask(base::Context::Background(), "thread/start", extra);
    ASSERT_TRUE(started.ok()) << started.error().text();
    const bj::object* native = base::json::object(&*started, "thread");
    ASSERT_NE(native, nullptr);
    id_ = base::json::str(native, "id");
    engine_->coreForTesting().ownForTesting(fromNative(*native, false, clock_.Now()));
  }

  // Starts a turn (through the client: the engine's own send is not used
  // here) and returns its id.
  std::string Begin(const std::string& text) {
    bj::object params{{"threadId", id_},
                      {"input", bj::array{{{"type", "text"}, {"text", text}, {"text_elements", bj::array{}}}}}};
    // The ASSERT macros need a function that returns void, so a failure here is recorded with
    // EXPECT and the code below must cope with a missing result.
    auto r = c_->ask(base::Context::Background(), "turn/start", params);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
    return base::json::str(base::json::object(r.ok() ? &*r : nullptr, "turn"), "id");
  }

  // Polls the record every 20 ms until `done` accepts it. On timeout it records a test failure and
  // returns a default record instead of ending the test, so callers have to expect missing fields.
  ThreadRecord WaitFor(const char* what, const std::function<bool(const ThreadRecord&)>& done) {
    for (auto deadline = std::chrono::steady_clock::now() + kWaitLimit;;) {
      auto rec = engine_->coreForTesting().recordForTesting(id_, true);
      if (rec && done(*rec)) return *rec;
      // Compared after the look at the record, so a state reached just before the deadline still
      // counts.
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "no " << what << ": " << (rec ? base::json::Write(std::move(*rec).json()) : "no thread");
        return {};
      }
      std::this_thread::sleep_for(20ms);
    }
  }
  // The first open interaction of turn `turn`.
  bj::object Pending(const std::string& turn) {
    // The turn id is compared as well, so that an interaction of an earlier turn on the same
    // thread is not taken for this one.
    ThreadRecord r = WaitFor("open interaction", [&](const ThreadRecord& r) {
      return base::json::str(&r.fields, "turnId") == turn && !r.fields.at("pending").as_array().empty();
    });
    // A wait that timed out returns a record without these fields, and at() would throw on it.
    if (!r.fields.contains("pending") || r.fields.at("pending").as_array().empty()) return {};
    EXPECT_EQ(r.fields.at("canRespond"), true);
    return r.fields.at("pending").as_array()[0].as_object();
  }
  // A status other than "running" is not enough: a turn that waits for an approval has another
  // status too, though it has not ended. The empty pending list tells the two apart.
  ThreadRecord Ended(const std::string& turn) {
    return WaitFor("end of the turn", [&](const ThreadRecord& r) {
      return base::json::str(&r.fields, "turnId") == turn && base::json::str(&r.fields, "status") != "running" &&
             r.fields.at("pending").as_array().empty();
    });
  }

  // Fills in a full request and then lets `extra` add to it or replace fields. The counter gives
  // each call its own requestId, req-1, req-2 and so on, so a second answer counts as a new
  // request.
  base::Result<bj::value> Decide(const std::string& turn, const bj::object& interaction, bj::object extra) {
    bj::object p{{"providerId", "codex"},
                 {"subject", "local"},
                 {"cwd", work_},
                 {"threadId", id_},
                 {"requestId", "req-" + std::to_string(++requests_)},
                 {"turnId", turn},
                 {"interactionId", base::json::str(&interaction, "id")}};
    for (auto& kv : extra) p[kv.key()] = kv.value();
    return engine_->Call(base::Context::Background(), "decide", p);
  }

  // Returns the first message of this kind in this turn. The turn matters because a thread can
  // hold rows of several turns, as in the file change test. A missing row is recorded as a failure
  // and gives an empty object.
  static bj::object Row(const ThreadRecord& r, const std::string& kind, const std::string& turn) {
    for (const Message& m : r.messages) {
      if (base::json::str(m.get(), "kind") == kind && base::json::str(m.get(), "turnId") == turn) return *m;
    }
    ADD_FAILURE() << "no " << kind << " row";
    return {};
  }

  static std::string RowText(const ThreadRecord& r, const std::string& kind, const std::string& turn,
                             const char* key) {
    bj::object row = Row(r, kind, turn);
    return base::json::str(&row, key);
  }

  // tmp_ belongs to a base class and is built before this member, so its path can be used here.
  testing::FakeModelServer model_{tmp_.Sub("rules.json")};
  std::string id_;
  std::shared_ptr<Client> c_;
  int requests_ = 0;
};

TEST_F(Approvals, AcceptedCommandRuns) {
  StartThread();
  std::string turn = Begin("ESCOK please");
  bj::object i = Pending(turn);
  EXPECT_EQ(i.at("type"), "approval");
  EXPECT_EQ(i.at("title"), "确认执行命令");
  EXPECT_EQ(i.at("canAccept"), true);
  EXPECT_NE(base::json::str(&i, "detail").find("approved-run"), std::string::npos) << base::json::str(&i, "detail");
  // Codex 0.177.3 offers accept and cancel for a command, not decline.
  EXPECT_EQ(i.at("canDecline"), false);
  EXPECT_EQ(i.at("canCancel"), true);
  // A decision that was not offered is refused before the interaction is marked as queued, so it
  // stays open and the accept below can still use it.
  auto declined = Decide(turn, i, {{"decision", "decline"}});
  ASSERT_FALSE(declined.ok());
  EXPECT_TRUE(base::Is(declined.error(), errDecision)) << declined.error().text();

  auto r = Decide(turn, i, {{"decision", "accept"}});
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->at("accepted"), true);
  ThreadRecord done = Ended(turn);
  EXPECT_EQ(base::json::str(&done.fields, "status"), "completed");
  bj::object cmd = Row(done, "commandExecution", turn);
  EXPECT_EQ(base::json::str(&cmd, "status"), "completed");
  EXPECT_NE(base::json::str(&cmd, "output").find("approved-run"), std::string::npos) << base::json::Write(cmd);
  // The command really ran outside the sandbox: its file exists, with the text that printf wrote.
  EXPECT_EQ(zarn::testing::ReadFile(work_ + "/approved.txt"), "approved-run");

  // Answered once: a second answer finds nothing open.
  auto again = Decide(turn, i, {{"decision", "accept"}});
  ASSERT_FALSE(again.ok());
  // Both errors are right here. decide checks the thread and its turn first, which gives
  // errChanged once the turn has ended; if those still match, the search for an open interaction
  // gives errAnswered.
  EXPECT_TRUE(base::Is(again.error(), errChanged) || base::Is(again.error(), errAnswered)) << again.error().text();
}

TEST_F(Approvals, CancelledCommandStopsTheTurn) {
  StartThread();
  std::string turn = Begin("ESCNO please");
  bj::object i = Pending(turn);
  ASSERT_TRUE(Decide(turn, i, {{"decision", "cancel"}}).ok());
  // Written: the thread shows the stop as asked for until Codex ends the turn.
  auto rec = engine_->coreForTesting().recordForTesting(id_, false);
  ASSERT_TRUE(rec);
  // Codex may already have ended the turn by the time the record is read, so the stopping state is
  // checked just when the turn still shows as running.
  if (base::json::str(&rec->fields, "status") == "running") {
    EXPECT_EQ(rec->fields.at("reason"), kReasonStopping);
    EXPECT_EQ(rec->fields.at("canStop"), false);
  }
  ThreadRecord done = Ended(turn);
  // Cancelling ends the turn as "stopped", unlike a decline, after which the turn can go on and
  // complete.
  EXPECT_EQ(base::json::str(&done.fields, "status"), "stopped");
  EXPECT_FALSE(fs::exists(work_ + "/cancelled.txt"));
}

TEST_F(Approvals, FileChangeInAReadOnlySandboxDeclinedThenAccepted) {
  // In a read-only sandbox the patch cannot be written without asking, which is what produces the
  // approval.
  StartThread({{"sandbox", "read-only"}});
  std::string first = Begin("PATCH add hello");
  bj::object i = Pending(first);
  EXPECT_EQ(i.at("title"), "确认文件修改");
  EXPECT_EQ(i.at("canAccept"), true);
  EXPECT_EQ(i.at("canDecline"), true);
  EXPECT_NE(base::json::str(&i, "detail").find("hello.txt"), std::string::npos);
  ASSERT_TRUE(Decide(first, i, {{"decision", "decline"}}).ok());
  ThreadRecord declined = Ended(first);
  // The turn completes although the patch was declined; the missing file is what shows that the
  // decline was respected.
  EXPECT_EQ(base::json::str(&declined.fields, "status"), "completed");
  EXPECT_FALSE(fs::exists(work_ + "/hello.txt"));

  // A second turn on the same thread shows that the earlier decline does not carry over to a new
  // approval.
  std::string second = Begin("PATCH add hello again");
  bj::object j = Pending(second);
  auto r = Decide(second, j, {{"decision", "accept"}});
  ASSERT_TRUE(r.ok()) << r.error().text();
  ThreadRecord accepted = Ended(second);
  EXPECT_EQ(RowText(accepted, "fileChange", second, "status"), "completed");
  EXPECT_EQ(zarn::testing::ReadFile(work_ + "/hello.txt"), "Hello from a patch\n");
}

TEST_F(Approvals, QuestionAnswerReachesTheModel) {
  StartThread();
  std::string turn = Begin("ASK me");
  bj::object q = Pending(turn);
  EXPECT_EQ(q.at("type"), "question");
  EXPECT_EQ(q.at("title"), "Codex 需要你的回答");
  ASSERT_EQ(q.at("questions").as_array().size(), 1u);
  const bj::object& asked = q.at("questions").as_array()[0].as_object();
  // Labels and descriptions are split into two lists that match by index: "Red" goes with "warm",
  // "Blue" with "cold".
  EXPECT_EQ(asked.at("options"), (bj::array{"Red", "Blue"}));
  EXPECT_EQ(asked.at("optionDescriptions"), (bj::array{"warm", "cold"}));
  // Answers are keyed by question id, and the value has to equal one of the offered labels.
  auto r = Decide(turn, q, {{"decision", "answer"}, {"answers", {{"color", "Blue"}}}});
  ASSERT_TRUE(r.ok()) << r.error().text();
  ThreadRecord done = Ended(turn);
  EXPECT_EQ(base::json::str(&done.fields, "status"), "completed");
  // This sentence is the reply of the rule that matches "Blue".
  EXPECT_EQ(RowText(done, "agentMessage", turn, "text"), "The user picked blue.");
}

TEST_F(Approvals, UnansweredApprovalIsDeclinedWhenTheTurnIsInterrupted) {
  StartThread();
  std::string turn = Begin("ESCWAIT please");
  bj::object i = Pending(turn);
  // Interrupted through the client, so no decide call has queued or claimed the interaction when
  // the turn ends.
  auto stopped = c_->ask(base::Context::Background(), "turn/interrupt", {{"threadId", id_}, {"turnId", turn}});
  ASSERT_TRUE(stopped.ok()) << stopped.error().text();
  ThreadRecord done = Ended(turn);
  EXPECT_EQ(base::json::str(&done.fields, "status"), "stopped");
  EXPECT_EQ(RowText(done, "commandExecution", turn, "status"), "declined");
  EXPECT_FALSE(fs::exists(work_ + "/never.txt"));
  auto late = Decide(turn, i, {{"decision", "accept"}});
  ASSERT_FALSE(late.ok());
  // Here errChanged is the one right error: the turn is over, and decide checks that before it
  // looks for the interaction.
  EXPECT_TRUE(base::Is(late.error(), errChanged)) << late.error().text();
}

}  // namespace
}  // namespace zarn::session
