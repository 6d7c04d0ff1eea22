// Taking threads over, creating them, and renaming, archiving and
// unarchiving them, against the scripted app-server: what is refused before
// Codex loads a thread, and that a take-over or create that fails after
// Codex loaded the thread lets it go again.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "core/session/testing/mutate_fixture.h"
#include "core/sys/fd.h"

namespace zarn::session {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::kNewThreadId;
using testing::kThreadId;
using testing::Refusal;
using testing::Reply;

// Drives the engine's mutations against scripted answers and judges them by the returned error,
// the recorded state, the requests the fake app-server received and the cached record. Reopen
// comes first in each test or table row, because it starts a fresh engine on new answers.
// ReadOnce, where a cached view is needed, has to follow it, since the cache goes with the old
// engine. Do then runs the mutation, and Unsubscribed tells whether the thread was let go
// afterwards.
class TakeOver : public testing::MutationFixture {
 protected:
  // The log of received requests is deleted between closing the old engine and opening the new
  // one, so that the counts of one table row do not leak into the next. The first call in a test
  // may find no engine open.
  void Reopen(const bj::object& methods = {}) {
    if (engine_) engine_->Close();
    engine_.reset();
    fs::remove(home_ + "/fake-received.jsonl");
    Fake(methods);
    Open();
  }

  // Caches the thread as a read leaves it (not owned).
  void ReadOnce() {
    auto r = engine_->Call(base::Context::Background(), "thread",
                           {{"providerId", "codex"}, {"cwd", project_}, {"threadId", kThreadId}});
    // A fatal assertion inside a helper leaves only the helper: the calling test goes on.
    ASSERT_TRUE(r.ok()) << r.error().text();
  }

  // Matches on the thread id, so letting go of the wrong thread counts as 0 rather than as a
  // release.
  size_t Unsubscribed(const char* id) const {
    size_t n = 0;
    for (const auto& p : Requests("thread/unsubscribe")) n += p.at("threadId") == id;
    return n;
  }
};

// What decides the release is whether Codex may have loaded the thread. Code -32602 is a plain
// refusal, so nothing is let go; -32603, a missing reply or a failure after a good resume each
// need one unsubscribe.
TEST_F(TakeOver, ATakeOverThatFailsAfterCodexMayHaveLoadedTheThreadLetsItGo) {
  // Served as the newest turns, this makes the view busy only once hydrate has read the history.
  // That is after the resume, so errBusy has to come with a release here.
  bj::object running = Reply({{"data", bj::array{bj::object{{"id", "t9"}, {"status", "inProgress"}}}},
                              {"nextCursor", nullptr}});
  struct {
    const char* name;
    // An array of answers is used up in order: in "history unreadable" the first thread/read gets
    // past verify and the second fails the history read.
    bj::object methods;
    const base::Sentinel* fails;  // null: a Codex error or the deadline
    size_t released;
  } cases[] = {
      {"resumed another thread", {{"thread/resume", Reply({{"thread", Native("idle", "", kNewThreadId)}})}},
       &errNotInProject, 1},
      {"resumed in another folder", {{"thread/resume", Reply({{"thread", Native("idle", "/elsewhere")}})}},
       &errNotInProject, 1},
      {"history unreadable",
       {{"thread/turns/list", Refusal(-32603)}, {"thread/read", bj::array{Reply({{"thread", Native()}}), Refusal(-32603)}}},
       nullptr, 1},
      {"a turn runs after all", {{"thread/turns/list", running}}, &errBusy, 1},
      {"resume without reply", {{"thread/resume", {{"hold", true}}}}, &base::kDeadlineExceeded, 1},
      {"resume failed inside Codex", {{"thread/resume", Refusal(-32603)}}, nullptr, 1},
      {"resume refused", {{"thread/resume", Refusal(-32602)}}, nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reopen(c.methods);
    // Bounds the row whose resume is never answered; its error is then the deadline's.
    base::ScopedContext ctx(base::WithTimeout(base::Context::Background(), 800ms));
    auto r = Do("send", {{"text", "hi"}}, ctx);
    ASSERT_FALSE(r.ok());
    if (c.fails != nullptr) {
      EXPECT_TRUE(base::Is(r.error(), *c.fails)) << r.error().text();
    }
    // The message itself was never sent, so a send may be repeated even though the resume reached
    // Codex. Only a queue start turns such a failure into errUncertain.
    EXPECT_FALSE(base::Is(r.error(), errUncertain)) << r.error().text();
    EXPECT_EQ(LastState(), "not_executed");
    // The release goes to the id that was asked for, also where the reply named another thread.
    EXPECT_EQ(Unsubscribed(kThreadId), c.released);
    EXPECT_EQ(CountReceived("turn/start"), 0u);
    EXPECT_TRUE(engine_->Active().empty());
  }
}

// Codex may start a turn of its own the moment it resumes a thread (its
// queue); what it says of the thread before the engine owns the view counts,
// also where the history read meanwhile lists that running turn as
// interrupted (its rollout has no end yet).
TEST_F(TakeOver, WhatCodexSaysWhileTheThreadIsTakenOverReachesTheView) {
  // Neither history below shows this turn as running, so a running view can only come from the
  // event.
  bj::object turn{{"id", "turn-queued"}, {"status", "inProgress"}, {"items", bj::array()}};
  bj::object started{{"method", "turn/started"}, {"params", {{"threadId", kThreadId}, {"turn", turn}}}};
  bj::object resume = Reply({{"thread", Native("idle")}});
  // Sent right behind the resume reply, the event can arrive before install has made the view
  // owned. It is then held in takingOver_ and replayed by install.
  resume["after"] = bj::array{started};
  // Same id as the started turn: install has to reopen it before it replays the event.
  bj::object unended{{"id", "turn-queued"}, {"status", "interrupted"}, {"startedAt", 1700000001}, {"items", bj::array()}};
  struct {
    const char* name;
    bj::array listed;  // the newest turns as the history shows them
  } cases[] = {
      {"not listed yet", bj::array()},
      {"listed as interrupted", bj::array{unended}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reopen({{"thread/resume", resume}, {"thread/turns/list", Reply({{"data", c.listed}, {"nextCursor", nullptr}})}});
    auto r = Do("send", {{"text", "hi"}});
    ASSERT_FALSE(r.ok());
    // The take-over itself succeeds here. The replayed turn then makes the owned view busy, and
    // that is what stops the send.
    EXPECT_TRUE(base::Is(r.error(), errBusy)) << r.error().text();
    EXPECT_EQ(CountReceived("turn/start"), 0u);
    bj::object rec = Record();
    EXPECT_EQ(rec.at("turnId"), "turn-queued");
    EXPECT_EQ(rec.at("status"), "running");
    EXPECT_EQ(rec.at("canNotify"), true);
  }
}

TEST_F(TakeOver, AFailedResumeLocksTheCachedThreadWithItsReason) {
  Reopen({{"thread/resume", Refusal(-32602, "bad")}});
  // Needed because a failed resume only marks a view that is already cached; it creates none.
  ReadOnce();
  auto r = Do("send", {{"text", "hi"}});
  ASSERT_FALSE(r.ok());
  bj::object rec = Record();
  EXPECT_EQ(rec.at("canWrite"), false);
  // The reason is the very text the caller got, as a send's resume error is passed on unwrapped.
  EXPECT_EQ(rec.at("reason"), bj::value(r.error().text()));
}

// Each row trips a different check in writable, which run in this order: project folder, verify,
// archived, status. The missing folder is therefore refused even though its thread is readable and
// idle enough to take.
TEST_F(TakeOver, ThreadsThatMayNotBeTakenOverAreRefusedBeforeCodexLoadsThem) {
  struct {
    const char* name;
    bj::object read;  // the thread as Codex reports it
    std::string cwd;  // the caller's project folder; empty: the project
    const base::Sentinel* fails;
  } cases[] = {
      {"archived", Native("notLoaded", "", kThreadId, true), "", &errRestoreFirst},
      {"running elsewhere", Native("active"), "", &errBusy},
      {"broken", Native("systemError"), "", &errChanged},
      {"of another project", Native("notLoaded", "/elsewhere"), "", &errNotInProject},
      {"project folder gone", Native(), "/no/such/folder", &errProjectUnavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // This answer feeds verify, which reads the thread before anything is loaded.
    Reopen({{"thread/read", Reply({{"thread", c.read}})}});
    bj::object extra{{"text", "hi"}};
    if (!c.cwd.empty()) extra["cwd"] = c.cwd;
    auto r = Do("send", extra);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(base::Is(r.error(), *c.fails)) << r.error().text();
    EXPECT_EQ(LastState(), "not_executed");
    EXPECT_EQ(CountReceived("thread/resume"), 0u);
  }
}

TEST_F(TakeOver, AThreadAnotherClientWritesIsRefusedAndShownAsSuch) {
  Reopen();
  ReadOnce();  // cached while nobody else writes it
  // An unowned view still shows as writable while no one holds the writer lock.
  EXPECT_EQ(Record().at("canWrite"), true);

  fs::create_directories(home_ + "/thread-writer-locks");
  std::string lock = home_ + "/thread-writer-locks/" + kThreadId + ".lock";
  // The file has to exist first, since the open below does not create it.
  zarn::testing::WriteFile(lock, "");
  // This test process stands in for the other Codex client.
  sys::Fd held(::open(lock.c_str(), O_RDONLY | O_CLOEXEC));
  // A flock belongs to the open file description, so a descriptor the engine opens itself
  // conflicts with this one even within one process. LOCK_NB makes a lock already taken fail the
  // test instead of hanging it.
  ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
  auto r = Do("send", {{"text", "hi"}});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), errForeignWriter)) << r.error().text();
  EXPECT_EQ(CountReceived("thread/resume"), 0u);
  EXPECT_EQ(LastState(), "not_executed");
  // The cached view now shows who writes the thread.
  bj::object rec = Record();
  // Set by markExternal, which writable applies only to a cached view the engine does not own.
  EXPECT_EQ(rec.at("canWrite"), false);
  EXPECT_EQ(rec.at("reason"), errForeignWriter.text);

  // Nor is it brought back from the archive under the other client's hands.
  Reopen({{"thread/read", Reply({{"thread", Native("notLoaded", "", kThreadId, true)}})}});
  // Unarchive does not pass through writable, so threadMutation has its own lock check, tested
  // here. The lock is still held across the Reopen.
  auto unarchive = Do("unarchive");
  ASSERT_FALSE(unarchive.ok());
  EXPECT_TRUE(base::Is(unarchive.error(), errForeignWriter)) << unarchive.error().text();
  EXPECT_EQ(CountReceived("thread/unarchive"), 0u);

  // The lock file stays in place: a file nobody has locked does not block the send.
  ASSERT_EQ(::flock(held.get(), LOCK_UN), 0);
  Reopen();
  auto freed = Do("send", {{"text", "hi"}});
  EXPECT_TRUE(freed.ok()) << freed.error().text();
}

TEST_F(TakeOver, CreateInstallsTheNewThreadAsOwned) {
  Reopen();
  auto r = Do("create", {{"threadId", nullptr}, {"model", "m-2"}});
  ASSERT_TRUE(r.ok()) << r.error().text();
  const bj::object& rec = r->as_object();
  EXPECT_EQ(rec.at("id"), kNewThreadId);
  EXPECT_EQ(rec.at("cwd"), bj::value(project_));
  EXPECT_EQ(rec.at("title"), "新会话");
  EXPECT_EQ(rec.at("canNotify"), true);
  EXPECT_EQ(rec.at("canWrite"), true);
  EXPECT_FALSE(rec.contains("messages"));
  // Compared as a whole, so that no other field slips into the request.
  EXPECT_EQ(base::json::Write(Requests("thread/start")[0]), R"({"cwd":")" + project_ + R"(","model":"m-2"})");
  EXPECT_EQ(LastState(), "executed");
  ASSERT_EQ(engine_->Active().size(), 1u);

  // Owned already: a send on it loads nothing more.
  auto sent = Do("send", {{"threadId", kNewThreadId}, {"text", "first"}});
  ASSERT_TRUE(sent.ok()) << sent.error().text();
  // writable returns early for a thread this client already owns, before it asks Codex anything.
  EXPECT_EQ(CountReceived("thread/resume"), 0u);
  EXPECT_EQ(Record(kNewThreadId).at("title"), "first");
}

// A release needs an id to name. Without a reply, or with a reply that holds no thread, there is
// none, so the outcome is unknown but nothing is let go. A thread in the wrong folder has an id
// and is released once.
TEST_F(TakeOver, CreateFailuresAndTheRelease) {
  struct {
    const char* name;
    bj::object reply;
    const char* state;
    size_t released;
  } cases[] = {
      {"refused", Refusal(-32602), "not_executed", 0},
      {"no reply", {{"hold", true}}, "unknown", 0},
      {"a thread of another folder", Reply({{"thread", Native("idle", "/elsewhere", kNewThreadId)}}), "unknown", 1},
      {"no thread", Reply({}), "unknown", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reopen({{"thread/start", c.reply}});
    base::ScopedContext ctx(base::WithTimeout(base::Context::Background(), 800ms));
    auto r = Do("create", {}, ctx);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(LastState(), c.state) << r.error().text();
    EXPECT_EQ(Unsubscribed(kNewThreadId), c.released);
    EXPECT_TRUE(engine_->Active().empty());
  }
  Reopen();
  ASSERT_FALSE(Do("create", {{"cwd", project_ + "/missing"}}).ok());
  // The folder is checked before the request is built.
  EXPECT_EQ(CountReceived("thread/start"), 0u);
}

TEST_F(TakeOver, RenameTrimsTheTitleAndWorksOnARunningOwnedThread) {
  Reopen();
  // Owned and running: rename skips the busy check, and writable lets an owned thread through at
  // once.
  Own("turn-1");
  // Plain spaces in front and an ideographic space behind, both of which must go.
  auto r = Do("rename", {{"title", "  新名字\u3000"}});
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(base::json::Write(*r), std::string(R"({"id":")") + kThreadId + R"("})");
  EXPECT_EQ(base::json::Write(Requests("thread/name/set")[0]),
            std::string(R"({"threadId":")") + kThreadId + R"(","name":"新名字"})");
  bj::object rec = Record();
  EXPECT_EQ(rec.at("title"), "新名字");
  EXPECT_EQ(rec.at("status"), "running");

  // The same running view that allowed the rename stops the archive.
  auto archive = Do("archive");
  ASSERT_FALSE(archive.ok());
  EXPECT_TRUE(base::Is(archive.error(), errBusy));
  EXPECT_EQ(CountReceived("thread/archive"), 0u);

  // Length is measured in bytes after trimming: 513 is one too many, and 512 below is accepted.
  for (const std::string& bad : {std::string(""), std::string(" \u3000 "), std::string(513, 't')}) {
    auto refused = Do("rename", {{"title", bad}});
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(base::Is(refused.error(), errBadTitle));
  }
  EXPECT_TRUE(Do("rename", {{"title", std::string(512, 't')}}).ok());
  // The first rename and the 512-byte one; the refused titles never reached Codex.
  EXPECT_EQ(CountReceived("thread/name/set"), 2u);
}

TEST_F(TakeOver, ArchiveAndUnarchiveDropTheCachedView) {
  Reopen();
  auto archived = Do("archive");
  ASSERT_TRUE(archived.ok()) << archived.error().text();
  EXPECT_EQ(CountReceived("thread/resume"), 1u);  // taken over first
  EXPECT_EQ(CountReceived("thread/archive"), 1u);
  // The view is erased rather than marked, so the next read has to fetch the thread again.
  EXPECT_FALSE(engine_->coreForTesting().recordForTesting(kThreadId, false).has_value());

  // The script still reports the thread as not archived, and that report decides, not the archive
  // call just made.
  auto notArchived = Do("unarchive");
  ASSERT_FALSE(notArchived.ok());
  EXPECT_TRUE(base::Is(notArchived.error(), errNotArchived));

  Reopen({{"thread/read", Reply({{"thread", Native("notLoaded", "", kThreadId, true)}})}});
  ReadOnce();
  auto back = Do("unarchive");
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(CountReceived("thread/unarchive"), 1u);
  // Going through writable would fail with errRestoreFirst, so unarchive works without loading the
  // thread.
  EXPECT_EQ(CountReceived("thread/resume"), 0u);
  EXPECT_FALSE(engine_->coreForTesting().recordForTesting(kThreadId, false).has_value());
  // An archived thread is not taken over for a send.
  auto send = Do("send", {{"text", "hi"}});
  ASSERT_FALSE(send.ok());
  EXPECT_TRUE(base::Is(send.error(), errRestoreFirst));
}

}  // namespace
}  // namespace zarn::session
