// Codex's own queue and the idle release against the real Codex CLI, whose
// turns run against the local fake model server: a second Codex process
// holds a thread while the engine queues a message into Codex's queue of
// it, sees it in reads and starts it once the holder is gone; the engine's
// own process is let go once its work is done, and comes back on demand.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "core/base/json.h"
#include "core/session/errors.h"
#include "core/session/executable.h"
#include "core/session/internal/engine_core.h"
#include "core/session/internal/pipe_wire.h"
#include "core/session/internal/writer_lock.h"
#include "core/session/testing/model_replies.h"
#include "core/session/testing/session_fixture.h"
#include "core/sys/process.h"

namespace zarn::session {
namespace {

namespace bj = boost::json;
using testing::Streamed;
using namespace std::chrono_literals;

constexpr auto kTurnLimit = 30s;

base::Context Background() { return base::Context::Background(); }

bj::array TextInput(const std::string& text) {
  return bj::array{{{"type", "text"}, {"text", text}, {"text_elements", bj::array{}}}};
}

class RealQueue : public testing::RealCodexFixture {
 protected:
  void SetUp() override {
    RealCodexFixture::SetUp();
    if (IsSkipped()) return;
    bj::array rules{
        bj::object{{"match", "SLOW"}, {"events", Streamed({"thinking ", "for ever"}, true)}, {"hang", true}},
    };
    model_.Rules(base::json::Write(rules));
    ASSERT_TRUE(model_.Start()) << model_.error();
    model_.UseFrom(home_);
    Open();
    // The idle release has tests of its own; here it would let go of a
    // thread that a slow run still reads as ours.
    engine_->coreForTesting().idleReleaseForTesting(std::chrono::hours(1), nullptr);
  }
  bj::object Params(const bj::object& extra = {}) {
    bj::object p{{"providerId", "codex"},
                 {"cwd", work_},
                 {"subject", "local"},
                 {"requestId", "q-" + std::to_string(++requests_)}};
    for (const auto& kv : extra) p[kv.key()] = kv.value();
    return p;
  }
  base::Result<bj::object> Call(std::string_view op, const bj::object& params) {
    auto r = engine_->Call(Background(), op, params);
    if (!r.ok()) return r.error();
    return r->as_object();
  }
  base::Result<bj::object> Read(const std::string& id) {
    clock_.Advance(2s);  // past the read cache of threads we do not own
    return Call("thread", {{"providerId", "codex"}, {"cwd", work_}, {"threadId", id}, {"subject", "local"}});
  }
  // Reads the thread until `done` holds for the record.
  bj::object ReadUntil(const std::string& id, const std::function<bool(const bj::object&)>& done) {
    for (auto deadline = std::chrono::steady_clock::now() + kTurnLimit;;) {
      auto r = Read(id);
      EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
      if (!r.ok()) return {};
      if (done(*r)) return *r;
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "gave up waiting: " << base::json::Write(*r);
        return *r;
      }
      std::this_thread::sleep_for(50ms);
    }
  }

  // A thread that `second` started and ran one turn on; it holds it.
  std::string Held(Client& second) {
    auto started = second.ask(Background(), "thread/start", {{"cwd", work_}});
    EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error().text());
    if (!started.ok()) return "";
    std::string id(base::json::str(base::json::object(&*started, "thread"), "id"));
    auto ran = second.ask(Background(), "turn/start", {{"threadId", id}, {"input", TextInput("first")}});
    EXPECT_TRUE(ran.ok()) << (ran.ok() ? "" : ran.error().text());
    return id;
  }

  // Codex's queue of the thread as the holding process lists it.
  bj::array HolderQueue(Client& c, const std::string& id) {
    auto r = c.ask(Background(), "thread/queue/list", {{"threadId", id}});
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
    return r.ok() ? base::json::list(&*r, "data") : bj::array();
  }

  size_t ModelRequests(const std::string& marker) const { return model_.RequestsMentioning(marker); }

  testing::FakeModelServer model_{tmp_.Sub("rules.json")};
  int requests_ = 0;
};

TEST_F(RealQueue, ASendIsQueuedOnceSeenInReadsAndStartedByUsOnceTheHolderIsGone) {
  std::shared_ptr<Client> second = Second();
  ASSERT_TRUE(second);
  std::string id = Held(*second);
  ASSERT_FALSE(id.empty());

  bj::object shown = ReadUntil(id, [](const bj::object& r) { return r.at("status") == "completed"; });
  EXPECT_EQ(shown.at("externalQueue"), true);
  EXPECT_EQ(shown.at("canWrite"), false);
  EXPECT_EQ(shown.at("nativeQueuedCount"), 0);
  EXPECT_EQ(shown.at("reason"), "可加入 Codex 原会话队列，由原客户端调度");

  // The same request twice adds one item.
  bj::object send = Params({{"threadId", id}, {"text", "queued from zarn"}, {"nativeQueue", true}});
  auto queued = Call("send", send);
  ASSERT_TRUE(queued.ok()) << queued.error().text();
  EXPECT_EQ(queued->at("queued"), true);
  EXPECT_EQ(queued->at("threadId"), bj::value(id));
  const bj::value submission = queued->at("queuedSubmissionId");
  auto again = Call("send", send);
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ(again->at("queuedSubmissionId"), submission);
  bj::array waiting = HolderQueue(*second, id);
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0].at("id"), submission);
  auto seen = Read(id);
  ASSERT_TRUE(seen.ok());
  EXPECT_EQ(seen->at("nativeQueuedCount"), 1);
  EXPECT_FALSE(seen->contains("nativeQueueItems"));  // not ours to start while held

  // A plain send still may not take the held thread over.
  auto plain = Call("send", Params({{"threadId", id}, {"text", "PLAINSEND"}}));
  ASSERT_FALSE(plain.ok());
  EXPECT_TRUE(base::Is(plain.error(), errForeignWriter)) << plain.error().text();

  second->stop();
  ASSERT_TRUE(second->stopped().WaitUntil(base::SteadyClock::now() + 10s));
  auto freed = Read(id);
  ASSERT_TRUE(freed.ok());
  EXPECT_EQ(freed->at("canWrite"), true);
  EXPECT_EQ(freed->at("reason"), errQueueWaiting.text);
  EXPECT_EQ(base::json::Write(freed->at("nativeQueueItems")),
            base::json::Write(bj::array{{{"id", submission}, {"text", "queued from zarn"}}}));
  // Another requester did not add it: nothing is offered to them.
  auto remote = Call("thread", {{"providerId", "codex"}, {"cwd", work_}, {"threadId", id},
                                {"subject", remoteSubject("device-1", "login-1")}});
  ASSERT_TRUE(remote.ok());
  EXPECT_FALSE(remote->contains("nativeQueueItems"));

  auto blocked = Call("send", Params({{"threadId", id}, {"text", "PLAINSEND"}}));
  ASSERT_FALSE(blocked.ok());
  EXPECT_TRUE(base::Is(blocked.error(), errQueueWaiting)) << blocked.error().text();

  bj::object start = Params({{"threadId", id}, {"nativeQueueStart", submission}});
  auto started = Call("send", start);
  ASSERT_TRUE(started.ok()) << started.error().text();
  const bj::value turn = started->at("turnId");
  bj::object done = ReadUntil(id, [&](const bj::object& r) { return r.at("turnId") == turn && r.at("status") == "completed"; });
  EXPECT_EQ(done.at("canNotify"), true);  // ours now
  EXPECT_EQ(ModelRequests("queued from zarn"), 1u);
  auto replay = Call("send", start);
  ASSERT_TRUE(replay.ok()) << replay.error().text();
  EXPECT_EQ(replay->at("turnId"), turn);
  EXPECT_EQ(ModelRequests("queued from zarn"), 1u);
  EXPECT_EQ(ModelRequests("PLAINSEND"), 0u);
}

TEST_F(RealQueue, ASubmissionTheHolderStartedIsNotStartedTwice) {
  std::shared_ptr<Client> second = Second();
  ASSERT_TRUE(second);
  std::string id = Held(*second);
  ASSERT_FALSE(id.empty());
  ReadUntil(id, [](const bj::object& r) { return r.at("status") == "completed"; });
  auto queued = Call("send", Params({{"threadId", id}, {"text", "run by the holder"}, {"nativeQueue", true}}));
  ASSERT_TRUE(queued.ok()) << queued.error().text();
  const bj::value submission = queued->at("queuedSubmissionId");

  auto own = second->ask(Background(), "thread/queue/start", {{"threadId", id}, {"queuedSubmissionId", submission}});
  ASSERT_TRUE(own.ok()) << own.error().text();
  for (auto deadline = std::chrono::steady_clock::now() + kTurnLimit; ModelRequests("run by the holder") == 0;) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(50ms);
  }
  for (auto deadline = std::chrono::steady_clock::now() + kTurnLimit; !HolderQueue(*second, id).empty();) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(50ms);
  }
  second->stop();
  ASSERT_TRUE(second->stopped().WaitUntil(base::SteadyClock::now() + 10s));

  auto late = Call("send", Params({{"threadId", id}, {"nativeQueueStart", submission}}));
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(base::Is(late.error(), errChanged)) << late.error().text();
  EXPECT_EQ(ModelRequests("run by the holder"), 1u);
}

// The idle release, with its wait shortened and each run's outcome told.
class RealIdleRelease : public RealQueue {
 protected:
  void SetUp() override {
    RealQueue::SetUp();
    if (IsSkipped()) return;
    Delay(300ms);
  }
  void Delay(std::chrono::milliseconds wait) {
    engine_->coreForTesting().idleReleaseForTesting(wait, [this](bool released) {
      std::lock_guard<std::mutex> lock(mu_);
      outcomes_.push_back(released);
      cv_.notify_all();
    });
  }
  // The outcome of the next run of the release.
  std::optional<bool> NextRun() {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, 20s, [&] { return seen_ < outcomes_.size(); })) return std::nullopt;
    return outcomes_[seen_++];
  }
  std::shared_ptr<Client> Current() {
    auto c = engine_->coreForTesting().clientForTesting(Background());
    EXPECT_TRUE(c.ok());
    return c.ok() ? *c : nullptr;
  }
  std::string Create() {
    auto made = Call("create", Params());
    EXPECT_TRUE(made.ok()) << (made.ok() ? "" : made.error().text());
    return made.ok() ? std::string(made->at("id").as_string()) : "";
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<bool> outcomes_;
  size_t seen_ = 0;
};

TEST_F(RealIdleRelease, TheProcessIsLetGoOnlyOnceItsWorkIsDoneAndComesBackForTheNextSend) {
  std::string slow = Create();
  ASSERT_FALSE(slow.empty());
  // Armed by the take-over; a thread without a finished turn keeps the process.
  EXPECT_EQ(NextRun(), false);
  std::string quick = Create();
  ASSERT_FALSE(quick.empty());
  EXPECT_EQ(NextRun(), false);
  std::shared_ptr<Client> first = Current();
  ASSERT_TRUE(first);

  auto sent = Call("send", Params({{"threadId", slow}, {"text", "SLOW work"}}));
  ASSERT_TRUE(sent.ok()) << sent.error().text();
  const bj::value turn = sent->at("turnId");
  ReadUntil(slow, [&](const bj::object& r) { return r.at("status") == "running" && r.at("canStop") == true; });
  // The other thread's completed turn arms the release; the running one keeps the process.
  auto other = Call("send", Params({{"threadId", quick}, {"text", "quick"}}));
  ASSERT_TRUE(other.ok()) << other.error().text();
  EXPECT_EQ(NextRun(), false);
  EXPECT_FALSE(first->ended());

  // Stopping the turn completes it: the release follows.
  auto stopped = Call("stop", Params({{"threadId", slow}, {"turnId", turn}}));
  ASSERT_TRUE(stopped.ok()) << stopped.error().text();
  EXPECT_EQ(NextRun(), true);
  EXPECT_TRUE(first->stopped().WaitUntil(base::SteadyClock::now() + 5s));
  // Gone with its process: the writer locks of our threads, free for other clients.
  std::optional<sys::ConfinedDir> markers = writerMarkers(home_);
  EXPECT_EQ(writerState(markers ? &*markers : nullptr, slow, {}), (WriterProbe{false, false}));
  EXPECT_EQ(writerState(markers ? &*markers : nullptr, quick, {}), (WriterProbe{false, false}));
  EXPECT_TRUE(engine_->Active().empty());

  // The next send starts a new process and takes the thread over again.
  auto next = Call("send", Params({{"threadId", slow}, {"text", "after the release"}}));
  ASSERT_TRUE(next.ok()) << next.error().text();
  const bj::value nextTurn = next->at("turnId");
  ReadUntil(slow, [&](const bj::object& r) { return r.at("turnId") == nextTurn && r.at("status") == "completed"; });
  EXPECT_EQ(ModelRequests("after the release"), 1u);
  std::shared_ptr<Client> again = Current();
  ASSERT_TRUE(again);
  EXPECT_NE(again->pid(), first->pid());
}

}  // namespace
}  // namespace zarn::session
