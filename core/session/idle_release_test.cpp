/*
 * Drives the engine's idle release against a scripted fake Codex process and checks when that
 * process is let go and when it is kept. Each test calls Start to script the replies, open the
 * engine and register an outcome callback, then Own to hand the engine a thread, then Turn to feed
 * in turn events that arm the release. The callback appends every outcome under mu_ and wakes
 * NextRun, which hands them out one at a time in order. Start has to come first, because Own and
 * Note reach through engine_ and Note also dereferences c_.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <optional>
#include <vector>

#include "core/base/json.h"
#include "core/session/internal/engine_core.h"
#include "core/session/testing/session_fixture.h"

namespace zarn::session {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

// The scripted replies, the owned thread and the default threadId in Note share this id; a
// mismatch would look like a foreign thread being loaded.
constexpr const char* kThread = "01a2995f-feaf-79b3-94b5-a0ea60675c9a";

base::Result<bj::object> Reply(bj::object result) { return bj::object{{"result", std::move(result)}}; }

// The engine's own (fake) process with one owned thread, and the release's
// checks answered as scripted.
class IdleRelease : public testing::EngineFixture {
 protected:
  bj::object Native(const char* status = "idle") const {
    return {{"id", kThread}, {"cwd", tmp_.path()}, {"status", {{"type", status}}}};
  }
  // Codex's answers when nothing is left: exactly our thread loaded, idle,
  // no terminal, an empty queue; `changes` replaces some of them.
  void Start(const bj::object& changes = {}) {
    bj::object methods{
        {"thread/loaded/list", *Reply({{"data", bj::array{kThread}}})},
        {"thread/read", *Reply({{"thread", Native()}})},
        {"thread/backgroundTerminals/list", *Reply({{"data", bj::array{}}})},
        {"thread/queue/list", *Reply({{"data", bj::array{}}})},
    };
    // An override replaces the whole default reply of its method, and a method without a default,
    // such as "model/list", is simply added.
    for (const auto& kv : changes) methods[kv.key()] = kv.value();
    Script(base::json::Write(bj::object{{"userAgent", "fake/1"}, {"methods", std::move(methods)}}));
    Open();
    auto c = engine_->coreForTesting().clientForTesting(base::Context::Background());
    ASSERT_TRUE(c.ok()) << c.error().text();
    // Kept so that Note can deliver events as this client's own and the tests can still ask
    // whether it ended after the engine has dropped it.
    c_ = *c;
    engine_->coreForTesting().idleReleaseForTesting(50ms, [this](bool released) {
      std::lock_guard<std::mutex> lock(mu_);
      outcomes_.push_back(released);
      cv_.notify_all();
    });
  }
  void Own() { engine_->coreForTesting().ownForTesting(fromNative(Native(), false, clock_.Now())); }
  void Note(const std::string& method, bj::object params) {
    // A second thread's events pass their own threadId, which must survive here.
    if (!params.contains("threadId")) params["threadId"] = kThread;
    auto env = decodeEnvelope(base::json::Write(bj::object{{"method", method}, {"params", std::move(params)}}));
    ASSERT_TRUE(env.ok());
    engine_->coreForTesting().eventForTesting(*c_, *env);
  }
  // A turn of the owned thread that started and, unless `running`, completed.
  void Turn(const char* id, bool running = false) {
    Note("turn/started", {{"turn", {{"id", id}, {"status", "inProgress"}}}});
    if (!running) Note("turn/completed", {{"turn", {{"id", id}, {"status", "completed"}}}});
  }
  std::optional<bool> NextRun() {
    std::unique_lock<std::mutex> lock(mu_);
    // The wait is bounded so a release that never runs fails the test instead of hanging it:
    // nullopt equals neither true nor false in the callers' EXPECT_EQ.
    if (!cv_.wait_for(lock, 10s, [&] { return seen_ < outcomes_.size(); })) return std::nullopt;
    return outcomes_[seen_++];
  }

  std::shared_ptr<Client> c_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<bool> outcomes_;
  // Index of the first outcome not yet handed out by NextRun; guarded by mu_ like outcomes_.
  size_t seen_ = 0;
};

TEST_F(IdleRelease, CodexMustAgreeThatNothingIsLeft) {
  // The first case keeps all default answers and must release. The others each change a single
  // answer and must keep the process, so a failure points at one check; an error reply counts as a
  // refusal too.
  struct Case {
    const char* name;
    bj::object changes;
    bool released;
  } cases[] = {
      {"nothing left", {}, true},
      {"another thread loaded", {{"thread/loaded/list", *Reply({{"data", bj::array{kThread, "other"}}})}}, false},
      {"a repeated entry", {{"thread/loaded/list", *Reply({{"data", bj::array{kThread, kThread}}})}}, false},
      {"a further page", {{"thread/loaded/list", *Reply({{"data", bj::array{kThread}}, {"nextCursor", "c"}})}}, false},
      {"no loaded list", {{"thread/loaded/list", bj::object{{"error", {{"code", -32601}, {"message", "x"}}}}}}, false},
      {"still active in Codex", {{"thread/read", *Reply({{"thread", Native("active")}})}}, false},
      {"a background terminal open",
       {{"thread/backgroundTerminals/list", *Reply({{"data", bj::array{{{"id", "term-1"}}}}})}}, false},
      {"a message waiting in its queue", {{"thread/queue/list", *Reply({{"data", bj::array{{{"id", "q-1"}}}}})}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start(c.changes);
    Own();
    Turn("turn-1");
    EXPECT_EQ(NextRun(), c.released);
    // The outcome alone is not enough: the client must really have ended, and the engine must list
    // nothing active, exactly when the release reports true.
    EXPECT_EQ(c_->ended(), c.released);
    EXPECT_EQ(engine_->Active().empty(), c.released);
    // Each case gets its own engine and client from Start. outcomes_ and seen_ are not reset, so
    // NextRun carries on from the first unread entry.
    engine_->Close();
    engine_.reset();
    c_.reset();
  }
}

TEST_F(IdleRelease, ARunningTurnKeepsTheProcessWithoutAskingCodex) {
  Start();
  Own();
  ThreadState other = fromNative(Native(), false, clock_.Now());
  other.id = "01a2995f-feaf-79b3-94b5-000000000002";
  engine_->coreForTesting().ownForTesting(other);
  Turn("turn-1", true);
  // The other thread's completed turn arms the release.
  Note("turn/started", {{"threadId", other.id}, {"turn", {{"id", "o-1"}, {"status", "inProgress"}}}});
  Note("turn/completed", {{"threadId", other.id}, {"turn", {{"id", "o-1"}, {"status", "completed"}}}});
  EXPECT_EQ(NextRun(), false);
  // Zero requests shows that the running turn settled the matter from the engine's own state,
  // before the first question to Codex.
  EXPECT_EQ(CountReceived("thread/loaded/list"), 0u);
  EXPECT_FALSE(c_->ended());
}

TEST_F(IdleRelease, ALaterCompletionReplacesTheEarlierArming) {
  Start();
  // Takes the place of the 50ms wait set in Start, leaving ample time for the second turn to
  // complete before the first wait is over.
  engine_->coreForTesting().idleReleaseForTesting(300ms, [this](bool released) {
    std::lock_guard<std::mutex> lock(mu_);
    outcomes_.push_back(released);
    cv_.notify_all();
  });
  Own();
  Turn("turn-1");
  Turn("turn-2");  // within the wait of the first
  EXPECT_EQ(NextRun(), true);
  // One run only: the first arming did nothing.
  EXPECT_EQ(CountReceived("thread/loaded/list"), 1u);
  // NextRun has already released mu_; it is taken again because the callback writes outcomes_
  // under it.
  std::lock_guard<std::mutex> lock(mu_);
  EXPECT_EQ(outcomes_.size(), 1u);
}

TEST_F(IdleRelease, AnOperationInFlightDelaysTheReleaseByAnotherWait) {
  // The reply to "model/list" is held back, so the "models" call below stays in flight until it is
  // cancelled.
  Start({{"model/list", bj::object{{"hold", true}}}});
  Own();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The lambda keeps its own copy of the context, and cancel() further down is what ends the call.
  std::jthread call([&, ctx = ctx] { (void)engine_->Call(ctx, "models", {}); });
  while (CountReceived("model/list") == 0) std::this_thread::yield();  // the call holds the engine now
  Turn("turn-1");
  EXPECT_EQ(NextRun(), false);  // re-armed, not given up
  EXPECT_FALSE(c_->ended());
  cancel();
  call.join();
  // No further turn is sent after the cancel: this outcome comes from the re-armed wait alone.
  EXPECT_EQ(NextRun(), true);
  EXPECT_TRUE(c_->ended());
}

}  // namespace
}  // namespace zarn::session
