// Thread mutations against the real Codex CLI, whose turns run against the
// local fake model server, as a user drives them: create a thread, send and
// read the streamed reply, steer and stop a running turn, rename, archive
// and unarchive; a request sent twice runs once, its receipt survives a
// restart, and a thread that another Codex process holds is refused.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "core/base/json.h"
#include "core/session/internal/engine_core.h"
#include "core/session/errors.h"
#include "core/session/executable.h"
#include "core/session/internal/mutate.h"
#include "core/session/internal/pipe_wire.h"
#include "core/session/testing/model_replies.h"
#include "core/session/testing/session_fixture.h"
#include "core/sys/fd.h"
#include "core/sys/process.h"

namespace zarn::session {
namespace {

namespace bj = boost::json;
using testing::Call;
using testing::Command;
using testing::Said;
using testing::Streamed;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Real time that ReadUntil waits for a turn, whatever the test clock says.
constexpr auto kTurnLimit = 30s;

base::Context Background() { return base::Context::Background(); }



// Runs the engine with the real CLI and a scripted model. Do() sends each mutation under a new
// request id and keeps its params in last_, so a test can repeat the very same request or ask for
// its receipt. ReadUntil() then polls the thread, because a send returns before its turn has
// ended.
class RealMutations : public testing::RealCodexFixture {
 protected:
  void SetUp() override {
    RealCodexFixture::SetUp();
    // A skip in the base SetUp only leaves that function, so without this check the set-up would
    // go on in a skipped test.
    if (IsSkipped()) return;
    // A rule is picked by a marker in the message text. STREAM sends its pieces 100 ms apart; SLOW
    // hangs, which keeps its turn running until a test stops it.
    bj::array rules{
        bj::object{{"match", "STREAM"},
                   {"eventDelayMs", 100},
                   {"events", Streamed({"Zarn ", "streams ", "this ", "answer."})}},
        bj::object{{"match", "SLOW"}, {"events", Streamed({"thinking ", "for ever"}, true)}, {"hang", true}},
    };
    model_.Rules(base::json::Write(rules));
    ASSERT_TRUE(model_.Start()) << model_.error();
    // The home must point to the started model server before Open() brings up the engine on it.
    model_.UseFrom(home_);
    Open();
  }
  void TearDown() override {
    // Set only by the test that runs a second Codex; it is stopped before the base class tears
    // down what it uses.
    if (second_) second_->stop();
    RealCodexFixture::TearDown();
  }

  // The extra keys are applied last and so can replace a default, the request id included. The
  // counter gives real-1, real-2 and so on, which keeps the ledger from taking one call for a
  // repeat of another.
  bj::object Params(const bj::object& extra = {}) {
    bj::object p{{"providerId", "codex"},
                 {"cwd", work_},
                 {"subject", "local"},
                 {"requestId", "real-" + std::to_string(++requests_)}};
    for (const auto& kv : extra) p[kv.key()] = kv.value();
    return p;
  }

  base::Result<bj::object> Do(std::string_view op, const bj::object& extra = {}) {
    // Stored before the call, so that last_ also names a request that was refused.
    last_ = Params(extra);
    auto r = engine_->Call(Background(), op, last_);
    if (!r.ok()) return r.error();
    return r->as_object();
  }

  // Looks a request up by its id and scope alone, without the thread or the text. After a failure
  // the returned object is empty, and at("state") on it would throw.
  bj::object Receipt(const bj::object& request) {
    auto r = engine_->Call(Background(), "receipt",
                           {{"providerId", "codex"}, {"cwd", work_}, {"subject", "local"},
                            {"requestId", request.at("requestId")}});
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
    return r.ok() ? r->as_object() : bj::object();
  }

  // A read carries no request id, as it has no receipt.
  base::Result<bj::object> Read(const std::string& id, const bj::object& extra = {}) {
    bj::object p{{"providerId", "codex"}, {"cwd", work_}, {"threadId", id}};
    for (const auto& kv : extra) p[kv.key()] = kv.value();
    auto r = engine_->Call(Background(), "thread", p);
    if (!r.ok()) return r.error();
    return r->as_object();
  }

  // Reads the thread until `done` holds for the record.
  bj::object ReadUntil(const std::string& id, const std::function<bool(const bj::object&)>& done) {
    // The record is tested before the deadline, so a turn that ends late in the last round still
    // counts. On a timeout the test is marked as failed and the last record is returned, which
    // lets the caller's own checks show what was wrong.
    for (auto deadline = std::chrono::steady_clock::now() + kTurnLimit;;) {
      auto r = Read(id);
      EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
      if (!r.ok()) return {};
      if (done(*r)) return *r;
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "gave up waiting: " << base::json::Write(*r);
        return *r;
      }
      // The real sleep gives Codex time to work; moving the test clock alone would not.
      std::this_thread::sleep_for(50ms);
      clock_.Advance(2s);  // past the read cache of threads we do not own
    }
  }

  // The turn id is compared too, because a record that still shows the previous, completed turn
  // would otherwise pass for the end of the new one.
  static bool Ended(const bj::object& r, const bj::value& turn) {
    return r.at("turnId") == turn && r.at("status") != "running";
  }

  size_t ModelRequests(const std::string& marker) const { return model_.RequestsMentioning(marker); }

  // The texts of one role, in the order of the record.
  static std::vector<std::string> Texts(const bj::object& record, const char* role) {
    std::vector<std::string> out;
    for (const auto& m : record.at("messages").as_array()) {
      if (m.at("role") == role) out.push_back(std::string(m.at("text").as_string()));
    }
    return out;
  }

  std::string Create() {
    auto made = Do("create");
    EXPECT_TRUE(made.ok()) << (made.ok() ? "" : made.error().text());
    return made.ok() ? std::string(made->at("id").as_string()) : "";
  }

  // Sends `text` and waits until its turn has ended.
  bj::object SendAndWait(const std::string& id, const std::string& text) {
    // A failed send is reported here and gives an empty record, without waiting for a turn that
    // does not exist.
    auto sent = Do("send", {{"threadId", id}, {"text", text}});
    EXPECT_TRUE(sent.ok()) << (sent.ok() ? "" : sent.error().text());
    if (!sent.ok()) return {};
    bj::value turn = sent->at("turnId");
    return ReadUntil(id, [&](const bj::object& r) { return Ended(r, turn); });
  }

  // The base class is constructed first, so tmp_ already exists when this initializer uses it.
  testing::FakeModelServer model_{tmp_.Sub("rules.json")};
  bj::object last_;
  int requests_ = 0;
  std::shared_ptr<Client> second_;
};

// One request from creation to the finished answer, then the identical request again, which must
// be answered from the ledger without a second turn.
TEST_F(RealMutations, CreateThenSendAndReadTheStreamedReplyOnce) {
  auto made = Do("create");
  ASSERT_TRUE(made.ok()) << made.error().text();
  std::string id(made->at("id").as_string());
  EXPECT_EQ(made->at("cwd"), bj::value(work_));
  EXPECT_EQ(made->at("title"), "新会话");
  EXPECT_EQ(made->at("canWrite"), true);
  EXPECT_EQ(made->at("canNotify"), true);

  auto sent = Do("send", {{"threadId", id}, {"text", "STREAM please"}});
  ASSERT_TRUE(sent.ok()) << sent.error().text();
  // Copied for the repeat below, since the next Do() overwrites last_ and would bring a new id.
  bj::object request = last_;
  bj::value turn = sent->at("turnId");
  EXPECT_EQ(sent->at("threadId"), bj::value(id));
  bj::object done = ReadUntil(id, [&](const bj::object& r) { return Ended(r, turn); });
  EXPECT_EQ(done.at("status"), "completed");
  // The new thread's default title has given way to the text of its first message.
  EXPECT_EQ(done.at("title"), "STREAM please");
  EXPECT_EQ(Texts(done, "user"), (std::vector<std::string>{"STREAM please"}));
  // The four streamed pieces must come out joined as one message, not as four.
  EXPECT_EQ(Texts(done, "assistant"), (std::vector<std::string>{"Zarn streams this answer."}));
  EXPECT_EQ(ModelRequests("STREAM please"), 1u);

  // The same request again: the stored reply, and Codex hears nothing.
  auto again = engine_->Call(Background(), "send", request);
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ(again->as_object(), *sent);
  bj::object receipt = Receipt(request);
  EXPECT_EQ(receipt.at("state"), "executed");
  EXPECT_EQ(receipt.at("result"), bj::value(*sent));
  // A turn started by mistake would reach the model server only after a moment, so the count is
  // taken again after a pause.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(ModelRequests("STREAM please"), 1u);
}

// Steer and stop must name the turn that is running. A wrong or ended turn gets errChanged.
TEST_F(RealMutations, SteerThenStopARunningTurn) {
  std::string id = Create();
  ASSERT_FALSE(id.empty());
  auto sent = Do("send", {{"threadId", id}, {"text", "SLOW one"}});
  ASSERT_TRUE(sent.ok()) << sent.error().text();
  bj::value turn = sent->at("turnId");
  // Waits until the first piece is visible, so that the steer and the stop meet a turn that is
  // really under way.
  ReadUntil(id, [&](const bj::object& r) {
    auto texts = Texts(r, "assistant");
    return r.at("status") == "running" && !texts.empty() && texts[0] == "thinking ";
  });
  EXPECT_EQ(ModelRequests("SLOW one"), 1u);

  auto wrong = Do("steer", {{"threadId", id}, {"turnId", "not-the-turn"}, {"text", "and also"}});
  ASSERT_FALSE(wrong.ok());
  EXPECT_TRUE(base::Is(wrong.error(), errChanged)) << wrong.error().text();
  // The refused steer left the turn alone: the right turn id is still accepted and keeps the same
  // turn.
  auto steered = Do("steer", {{"threadId", id}, {"turnId", turn}, {"text", "and also"}});
  ASSERT_TRUE(steered.ok()) << steered.error().text();
  EXPECT_EQ(steered->at("turnId"), turn);
  // last_ now holds the accepted steer, not the send.
  EXPECT_EQ(Receipt(last_).at("state"), "executed");

  auto stopped = Do("stop", {{"threadId", id}, {"turnId", turn}});
  ASSERT_TRUE(stopped.ok()) << stopped.error().text();
  bj::object done = ReadUntil(id, [&](const bj::object& r) { return Ended(r, turn); });
  EXPECT_EQ(done.at("status"), "stopped");
  EXPECT_EQ(done.at("canStop"), false);
  EXPECT_EQ(done.at("reason"), "");
  // Stopped for good: a stop of the ended turn is refused.
  auto late = Do("stop", {{"threadId", id}, {"turnId", turn}});
  // This stop has a new request id, so the refusal comes from the state of the turn and not from a
  // replay of the first stop.
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(base::Is(late.error(), errChanged));
}

// Takes a thread with one finished turn through rename, archive and back, and checks that title
// and messages survive.
TEST_F(RealMutations, RenameArchiveAndUnarchive) {
  std::string id = Create();
  ASSERT_FALSE(id.empty());
  bj::object first = SendAndWait(id, "hello");
  ASSERT_EQ(first.at("status"), "completed");

  auto renamed = Do("rename", {{"threadId", id}, {"title", " 新标题 "}});
  ASSERT_TRUE(renamed.ok()) << renamed.error().text();
  // The whole reply is compared, so it may hold nothing but the id.
  EXPECT_EQ(base::json::Write(*renamed), R"({"id":")" + id + R"("})");
  // The title was sent with a space on each side and is stored without them.
  EXPECT_EQ(Read(id)->at("title"), "新标题");

  auto archived = Do("archive", {{"threadId", id}});
  ASSERT_TRUE(archived.ok()) << archived.error().text();
  EXPECT_TRUE(engine_->Active().empty());
  // An archived thread is read with the archived flag set.
  auto inArchive = Read(id, {{"viewVersion", 2}, {"archived", true}});
  ASSERT_TRUE(inArchive.ok()) << inArchive.error().text();
  EXPECT_EQ(inArchive->at("archived"), true);
  EXPECT_EQ(inArchive->at("title"), "新标题");
  // Nothing keeps the archived thread loaded in our Codex.
  auto c = engine_->coreForTesting().clientForTesting(Background());
  ASSERT_TRUE(c.ok());
  auto loaded = (*c)->ask(Background(), "thread/loaded/list", {});
  ASSERT_TRUE(loaded.ok()) << loaded.error().text();
  // Searches the written list for the id, so it is found in whatever form an entry has.
  EXPECT_EQ(base::json::Write(loaded->at("data")).find(id), std::string::npos) << base::json::Write(*loaded);

  auto sendArchived = Do("send", {{"threadId", id}, {"text", "hello again"}});
  ASSERT_FALSE(sendArchived.ok());
  EXPECT_EQ(sendArchived.error().text(), "请先恢复已归档会话");

  auto back = Do("unarchive", {{"threadId", id}});
  ASSERT_TRUE(back.ok()) << back.error().text();
  // Again a new request id: the second unarchive is judged by the state of the thread and refused.
  auto again = Do("unarchive", {{"threadId", id}});
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().text(), "当前会话未归档，请刷新");
  bj::object live = SendAndWait(id, "hello again");
  EXPECT_EQ(live.at("status"), "completed");
  // The message from before the archive is still there, ahead of the new one.
  EXPECT_EQ(Texts(live, "user"), (std::vector<std::string>{"hello", "hello again"}));
}

// What must last lies on disk: after the engine is replaced, the old request is still replayed,
// and the old thread can be continued by a new Codex.
TEST_F(RealMutations, AReceiptOutlivesARestartAndANewEngineTakesTheThreadOver) {
  std::string id = Create();
  ASSERT_FALSE(id.empty());
  auto sent = Do("send", {{"threadId", id}, {"text", "before restart"}});
  ASSERT_TRUE(sent.ok()) << sent.error().text();
  bj::object request = last_;
  bj::value turn = sent->at("turnId");
  ReadUntil(id, [&](const bj::object& r) { return Ended(r, turn); });

  // The old engine is closed and destroyed before Open() makes the next one, so the two never work
  // on the same home together.
  engine_->Close();
  engine_.reset();
  Open();
  bj::object receipt = Receipt(request);
  EXPECT_EQ(receipt.at("state"), "executed");
  EXPECT_EQ(receipt.at("result"), bj::value(*sent));
  auto replay = engine_->Call(Background(), "send", request);
  ASSERT_TRUE(replay.ok()) << replay.error().text();
  EXPECT_EQ(replay->as_object(), *sent);
  // Still 1: the replay after the restart reached no model.
  EXPECT_EQ(ModelRequests("before restart"), 1u);

  // The thread is not owned by the new engine's Codex: a send takes it over.
  EXPECT_TRUE(engine_->Active().empty());
  bj::object after = SendAndWait(id, "after restart");
  EXPECT_EQ(after.at("status"), "completed");
  EXPECT_EQ(after.at("canNotify"), true);
  // Both messages in one record show that the send continued the old thread instead of starting
  // another.
  EXPECT_EQ(Texts(after, "user"), (std::vector<std::string>{"before restart", "after restart"}));
  EXPECT_EQ(ModelRequests("after restart"), 1u);
}

// A second Codex, driven directly and not through the engine, holds the thread. The engine may
// read it but must refuse to write until that process has ended.
TEST_F(RealMutations, AThreadAnotherCodexProcessHoldsIsNotTakenOver) {
  auto proc = sys::Process::Start(codexCommand(real_, tmp_.path(), {}));
  ASSERT_TRUE(proc.ok());
  // Both pipes are taken out before the call below moves the process away. Within one call the
  // order in which arguments are evaluated is not fixed.
  auto in = (*proc)->TakeStdin();
  auto out = (*proc)->TakeStdout();
  auto second = Client::initializeClient(Background(), std::make_unique<PipeOut>(std::move(in)),
                                         std::make_unique<PipeIn>(std::move(out)), std::move(*proc), home_, real_,
                                         nullptr, nullptr);
  ASSERT_TRUE(second.ok()) << second.error().text();
  // Kept in the fixture so that TearDown stops the process even if an assertion ends the test
  // early.
  second_ = *second;
  auto started = second_->ask(Background(), "thread/start", {{"cwd", work_}});
  ASSERT_TRUE(started.ok()) << started.error().text();
  std::string id(base::json::str(base::json::object(&*started, "thread"), "id"));
  // A turn makes the thread's rollout, which our engine then reads.
  auto ran = second_->ask(Background(), "turn/start",
                          {{"threadId", id},
                           {"input", bj::array{{{"type", "text"}, {"text", "elsewhere"}, {"text_elements", bj::array{}}}}}});
  ASSERT_TRUE(ran.ok()) << ran.error().text();
  ReadUntil(id, [](const bj::object& r) { return r.at("status") == "completed"; });

  auto refused = Do("send", {{"threadId", id}, {"text", "from zarn"}});
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(base::Is(refused.error(), errForeignWriter)) << refused.error().text();
  // The refusal came before anything was sent, so the receipt is a certain "not_executed" and not
  // "unknown".
  EXPECT_EQ(Receipt(last_).at("state"), "not_executed");
  auto rec = Read(id);
  ASSERT_TRUE(rec.ok());
  EXPECT_EQ(rec->at("canWrite"), false);
  // No turn was started for the refused text, which is why the count further down can be exactly
  // 1.
  EXPECT_EQ(ModelRequests("from zarn"), 0u);

  // Once the other process lets go, the thread is ours to write.
  second_->stop();
  // Waits for the process to be gone, as stop() alone does not show that the thread has been let
  // go.
  ASSERT_TRUE(second_->stopped().WaitUntil(base::SteadyClock::now() + 10s));
  // Moves the test clock past the read cache, so the next look at the thread is a new one.
  clock_.Advance(2s);
  // The same text goes out under a new request id; a repeat of the old id would only get its
  // "not_executed" answer.
  bj::object mine = SendAndWait(id, "from zarn");
  EXPECT_EQ(mine.at("status"), "completed");
  EXPECT_EQ(ModelRequests("from zarn"), 1u);
}

// Checks releaseResume alone: a thread that was resumed and then released must disappear from
// Codex's list of loaded threads.
TEST_F(RealMutations, ReleasingAResumedThreadUnloadsItFromCodex) {
  // A thread of an earlier Codex process, resumed the way a take-over does.
  std::string id = Create();
  ASSERT_FALSE(id.empty());
  SendAndWait(id, "hello");
  // The engine is closed before the config is changed, so that the Codex started by Open() reads
  // the new delay.
  engine_->Close();
  engine_.reset();
  // Codex unloads a thread nobody subscribes to after this delay.
  std::string cfg = zarn::testing::ReadFile(home_ + "/config.toml");
  // The key goes in front of the existing text because a top-level TOML key has to stand before
  // the first table header; at the end it would belong to the last table.
  zarn::testing::WriteFile(home_ + "/config.toml", "thread_unload_delay_secs = 1\n" + cfg);
  Open();
  auto c = engine_->coreForTesting().clientForTesting(Background());
  ASSERT_TRUE(c.ok()) << c.error().text();
  // A failed request marks the test as failed and counts as not loaded, which also ends the
  // polling below.
  auto loaded = [&] {
    auto r = (*c)->ask(Background(), "thread/loaded/list", {});
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
    return r.ok() && base::json::Write(r->at("data")).find(id) != std::string::npos;
  };
  auto resumed = (*c)->ask(Background(), "thread/resume", {{"threadId", id}, {"excludeTurns", true}});
  ASSERT_TRUE(resumed.ok()) << resumed.error().text();
  // Without this check the loop below would also pass for a thread that was never loaded.
  ASSERT_TRUE(loaded());
  releaseResume(**c, id, base::SystemClock());
  // releaseResume returns nothing, so the effect is polled in real time: up to 10 s for an unload
  // delay of 1 s.
  for (auto deadline = std::chrono::steady_clock::now() + 10s; loaded();) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "Codex kept the released thread loaded";
    std::this_thread::sleep_for(100ms);
  }
}

}  // namespace
}  // namespace zarn::session
