// Loading a thread's turns from the scripted app-server, with the full-read
// fallback for the newest page.
#include <gtest/gtest.h>

#include "core/base/json.h"
#include "core/session/internal/engine_core.h"
#include "core/session/errors.h"
#include "core/session/testing/session_fixture.h"
#include "core/session/testing/live_turns.h"

namespace zarn::session {
namespace {

namespace bj = boost::json;
using namespace thread_testing;

// Checks how a thread's turns are loaded when the scripted app-server accepts or refuses the page
// request. Each test scripts replies to the page request and the full read, builds a state from
// the sample thread and hydrates it. It then compares the resulting state or error with the
// requests the fake logged.
constexpr const char* kRefused = "Codex 返回错误 (-32600)，请在原会话核对结果";

// With comes first in a test: it writes the script, then opens the engine and asks for its client,
// so the replies are in place before the first request.
class Hydrate : public testing::EngineFixture {
 protected:
  // Scripts the two requests, starts the fake and returns its client.
  std::shared_ptr<Client> With(bj::value turnsList, bj::value threadRead) {
    Script(base::json::Write(bj::object{
        {"userAgent", "fake/1"},
        {"methods", {{"thread/turns/list", std::move(turnsList)}, {"thread/read", std::move(threadRead)}}}}));
    Open();
    auto c = engine_->coreForTesting().clientForTesting(base::Context::Background());
    EXPECT_TRUE(c.ok());
    return c.ok() ? *c : nullptr;
  }
  // The log is read in order and the last match wins; with no match the result is an empty object.
  bj::object LastParams(std::string_view method) {
    bj::object last;
    for (const auto& o : Received()) {
      if (base::json::str(&o, "method") == method) last = o.at("params").as_object();
    }
    return last;
  }
  static bj::object CodexError() { return {{"error", {{"code", -32600}, {"message", "unknown variant"}}}}; }
  static bj::object ReadReply(const std::string& cwd) {
    bj::object native = LiveThread();
    native["cwd"] = cwd;
    bj::array newest = LiveTurnsNewestFirst();
    // The full read lists turns oldest first, the reverse of the page request, so the sample is
    // turned round.
    native["turns"] = bj::array(newest.rbegin(), newest.rend());
    return {{"result", {{"thread", native}}}};
  }
};

TEST_F(Hydrate, NewestPageIsAppliedOldestFirstWithItsCursor) {
  auto c = With(bj::object{{"result", {{"data", LiveTurnsNewestFirst()}, {"nextCursor", "older-1"}}}}, CodexError());
  ThreadState t = fromNative(LiveThread(), false, clock_.Now());
  ASSERT_TRUE(t.hydrate(base::Context::Background(), *c).ok());
  EXPECT_EQ(t.messages.size(), 12u);
  EXPECT_EQ(t.older, "older-1");
  EXPECT_EQ(t.status, "stopped");
  // The first page carries no cursor key at all, and hydrate asks for 40 turns.
  EXPECT_EQ(LastParams("thread/turns/list"),
            (bj::object{{"threadId", t.id}, {"sortDirection", "desc"}, {"itemsView", "full"}, {"limit", 40}}));
  EXPECT_EQ(CountReceived("thread/read"), 0u);

  // An explicit cursor and limit must reach the request unchanged.
  ASSERT_TRUE(t.hydrateTurns(base::Context::Background(), *c, "older-1", 4, false).ok());
  EXPECT_EQ(LastParams("thread/turns/list").at("cursor"), "older-1");
  EXPECT_EQ(LastParams("thread/turns/list").at("limit"), 4);
}

TEST_F(Hydrate, RefusedNewestPageFallsBackToAFullRead) {
  // The trailing slash is deliberate: the folder must still count as the thread's own project.
  auto c = With(CodexError(), ReadReply("/home/user/zarn-run/work/"));
  ThreadState t = fromNative(LiveThread(), false, clock_.Now());
  ASSERT_TRUE(t.hydrate(base::Context::Background(), *c).ok());
  EXPECT_EQ(t.messages.size(), 12u);
  // The full read brings the whole history, so no cursor for older turns is left.
  EXPECT_EQ(t.older, "");
  EXPECT_EQ(LastParams("thread/read"), (bj::object{{"threadId", t.id}, {"includeTurns", true}}));
}

// The page request is refused in each case; the rows vary the full read's reply, the cursor and
// the fallback switch. The reads column tells whether the full read was tried: 1 when it ran and
// failed, 0 when it was ruled out.
TEST_F(Hydrate, FallbackFailures) {
  struct Case {
    const char* name;
    bj::value read;
    std::string cursor;
    bool fallback;
    const char* want;  // error text
    size_t reads;
  } cases[] = {
      {"another project", ReadReply("/elsewhere"), "", true, "会话不属于当前项目或已不可用", 1},
      {"the full read fails too", CodexError(), "", true, kRefused, 1},
      {"an older page has no fallback", ReadReply("/home/user/zarn-run/work"), "c1", true,
       kRefused, 0},
      {"fallback off", ReadReply("/home/user/zarn-run/work"), "", false,
       kRefused, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The engine of the previous case is closed before With opens the next one.
    if (engine_) engine_->Close();
    auto c = With(CodexError(), k.read);
    // The cases share one Codex home, so its log may still hold earlier reads; only the difference
    // belongs to this case.
    size_t before = CountReceived("thread/read");
    ThreadState t = fromNative(LiveThread(), false, clock_.Now());
    auto st = t.hydrateTurns(base::Context::Background(), *c, k.cursor, 40, k.fallback);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(), k.want);
    EXPECT_EQ(CountReceived("thread/read") - before, k.reads);
    // A failed load must leave no rows behind.
    EXPECT_TRUE(t.messages.empty());
  }
}

}  // namespace
}  // namespace zarn::session
