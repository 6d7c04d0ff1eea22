/*
 * Runs serve behind a real local listener with a fake agent, and compares the raw bytes a client
 * gets back. The Served fixture accepts connections on its own thread and gives each one a task;
 * tests steer the agent through files in its data directory and count stop calls in stops_. The
 * last tests turn to the client side, calling forward against this server, against no server and
 * against a hand-played older one.
 */
#include "apps/desktop/pipe_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "apps/desktop/errors.h"
#include "apps/desktop/testing/fake_agent.h"
#include "apps/desktop/window_marker.h"
#include "tests/support/test_support.h"

namespace zarn::desktop {
namespace {

using namespace std::chrono_literals;

// A pipe served by serve() with the fake agent, one task per connection.
class Served : public ::testing::Test {
 protected:
  // The listener and the agent are in place before loop_ starts, because its thread uses both
  // without a lock.
  void SetUp() override {
    ::setenv("XDG_RUNTIME_DIR", tmp_.path().c_str(), 1);
    auto l = sys::LocalListener::Listen(app_.pipe);
    ASSERT_TRUE(l.ok()) << l.error().text();
    listener_ = std::move(*l);
    auto a = testing::fakeAgent()(tmp_.Sub("data"));
    ASSERT_TRUE(a.ok());
    agent_ = std::move(*a);
    loop_ = std::jthread([this] {
      // Local to the thread: when Accept fails and the lambda returns, the jthread destructors
      // join each task, so the loop does not end while a serve call is running.
      std::vector<std::jthread> tasks;
      for (;;) {
        auto c = listener_->Accept();
        if (!c.ok()) return;
        tasks.emplace_back([this, c = std::shared_ptr<sys::LocalConn>(std::move(*c))]() mutable {
          // The task's closure keeps its own reference to the connection, so the connection
          // outlives the wrapper that serve is given.
          serve(app_, Conn(new Shared(c)), *agent_, [this] { ++stops_; });
        });
      }
    });
  }
  void TearDown() override {
    // Closing first makes the waiting Accept fail; without it the join would not return.
    listener_->Close();
    loop_.join();
    ::unsetenv("XDG_RUNTIME_DIR");
  }

  // Everything the server wrote before it closed.
  std::string Raw(const std::string& request) {
    auto c = sys::LocalConn::Dial(app_.pipe, 250ms);
    EXPECT_TRUE(c.ok());
    if (!c.ok()) return "";
    (*c)->SetDeadline(base::SteadyClock::now() + 10s);
    (void)(*c)->Write(request);
    std::string out;
    char buf[4096];
    for (;;) {
      auto n = (*c)->Read(buf, sizeof buf);
      // The server closes after its one reply, so the end of the stream marks a full answer. An
      // undecodable request yields an empty string.
      if (!n.ok() || *n == 0) return out;
      out.append(buf, *n);
    }
  }

  std::string Calls() { return zarn::testing::ReadFile(tmp_.Sub("data/fake-calls.jsonl")); }

  // Passes each call on to a connection held by shared_ptr, so that a Conn can be made from one.
  struct Shared final : sys::LocalConn {
    explicit Shared(std::shared_ptr<sys::LocalConn> c) : c(std::move(c)) {}
    void SetDeadline(base::TimePoint d) override { c->SetDeadline(d); }
    base::Status Write(std::string_view d) override { return c->Write(d); }
    base::Result<size_t> Read(char* b, size_t n) override { return c->Read(b, n); }
    uint32_t PeerPid() const override { return c->PeerPid(); }
    void Close() override { c->Close(); }
    std::shared_ptr<sys::LocalConn> c;
  };

  zarn::testing::TempDir tmp_;
  App app_{"Zarn-Ostrel-" + std::string(64, 'b'), "/nonexistent/zarn"};
  std::unique_ptr<sys::LocalListener> listener_;
  std::unique_ptr<AgentHandle> agent_;
  // Raised on a serve task and read on the test's thread.
  std::atomic<int> stops_{0};
  // Declared last, so it is destroyed, and joined if still running, before the members its thread
  // uses.
  std::jthread loop_;
};

// Versions 1 to 3 are accepted, 0, 4 and a missing one get the incompatible text. In the case with
// two objects in a row the scanner stops at the first, so the second, with Version 9, has no
// effect.
TEST_F(Served, AnswersEachRequestWithOneReply) {
  std::string incompatible = std::string("{\"error\":\"") + errIncompatible.text + "\",\"sessionIPC\":3}\n";
  struct Case {
    const char* request;
    std::string want;
  } cases[] = {
      {"{\"Version\":1,\"Op\":\"ping\",\"Params\":null}\n", "{\"data\":1,\"sessionIPC\":3}\n"},
      {"{\"version\":1,\"op\":\"ping\"}", "{\"data\":1,\"sessionIPC\":3}\n"},
      {"{\"Version\":2,\"Op\":\"status\",\"Params\":{}}\n", "{\"data\":{\"fake\":true},\"sessionIPC\":3}\n"},
      {"{\"Version\":3,\"Op\":\"echo\",\"Params\":{\"k\":\"\\u2028<\"}}\n",
       "{\"data\":{\"k\":\"\\u2028\\u003c\"},\"sessionIPC\":3}\n"},
      // Brackets and escaped quotes inside strings do not end the value.
      {"{\"Version\":1,\"Op\":\"echo\",\"Params\":{\"k\":\"}]\\\"{\\\\\"}}{\"Version\":9}",
       "{\"data\":{\"k\":\"}]\\\"{\\\\\"},\"sessionIPC\":3}\n"},
      {"{\"Version\":1,\"Op\":\"nope\"}\n", "{\"error\":\"未知操作\",\"sessionIPC\":3}\n"},
      {"{\"Version\":0,\"Op\":\"ping\"}\n", incompatible},
      {"{\"Version\":4,\"Op\":\"ping\"}\n", incompatible},
      {"{\"Op\":\"ping\"}\n", incompatible},
      // Undecodable: closed without a word.
      {"{\"Version\":1,\"Op\":\"ping\"]\n", ""},
      {"{\"Version\":\"1\",\"Op\":\"ping\"}\n", ""},
      {"[1,2]\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Raw(c.request), c.want) << c.request;
  // None of these requests may ask the background to end.
  EXPECT_EQ(stops_.load(), 0);
}

TEST_F(Served, ShutdownIsRefusedWhileBusyAndStopsOnlyAfterTheReply) {
  // The fake agent reports itself busy while this file exists.
  zarn::testing::WriteFile(tmp_.Sub("data/fake-busy"), "");
  EXPECT_EQ(Raw("{\"Version\":1,\"Op\":\"shutdown\"}\n"),
            std::string("{\"error\":\"") + errBusyShutdown.text + "\",\"sessionIPC\":3}\n");
  EXPECT_EQ(stops_.load(), 0);
  std::filesystem::remove(tmp_.Sub("data/fake-busy"));
  EXPECT_EQ(Raw("{\"Version\":1,\"Op\":\"shutdown\"}\n"), "{\"data\":true,\"sessionIPC\":3}\n");
  // No wait is needed: serve calls stop before it closes, and Raw returns at the close.
  EXPECT_EQ(stops_.load(), 1);

  // Once stopping, every request is answered with the stopping text.
  app_.stopping = true;
  EXPECT_EQ(Raw("{\"Version\":1,\"Op\":\"ping\"}\n"),
            std::string("{\"error\":\"") + errBackgroundStopping.text + "\",\"sessionIPC\":3}\n");
}

// Two separate reasons give the same refusal: a running window, found by windowRunning, and a busy
// agent, found by TryBeginUpdate. Only with both gone is the stop accepted.
TEST_F(Served, AnUpdateStopIsRefusedWhileAWindowRuns) {
  std::string refused = std::string("{\"error\":\"") + errStillInUse.text + "\",\"sessionIPC\":3}\n";
  {
    // The window counts as running for as long as mark lives, which is to the end of this block.
    auto mark = markWindow(app_);
    ASSERT_TRUE(mark.ok());
    EXPECT_EQ(Raw("{\"Version\":1,\"Op\":\"shutdownForUpdate\"}\n"), refused);
  }
  zarn::testing::WriteFile(tmp_.Sub("data/fake-busy"), "");
  EXPECT_EQ(Raw("{\"Version\":1,\"Op\":\"shutdownForUpdate\"}\n"), refused);
  EXPECT_EQ(stops_.load(), 0);
  std::filesystem::remove(tmp_.Sub("data/fake-busy"));
  EXPECT_EQ(Raw("{\"Version\":1,\"Op\":\"shutdownForUpdate\"}\n"), "{\"data\":true,\"sessionIPC\":3}\n");
  EXPECT_EQ(stops_.load(), 1);
}

TEST_F(Served, VisibleThreadFromAnUnfocusedWindowReachesTheAgentWithoutParams) {
  Raw("{\"Version\":1,\"Op\":\"visibleThread\",\"Params\":{\"threadId\":\"t1\"}}\n");
  // The client is this same process, so the peer's id is our own.
  EXPECT_EQ(app_.windowPID.load(), static_cast<uint32_t>(::getpid()));
  // The threadId t1 is gone from the recorded call, since serve empties the params of an unfocused
  // window.
  EXPECT_NE(Calls().find("{\"op\":\"visibleThread\",\"params\":{}}"), std::string::npos) << Calls();
}

// The outcomes come from App, not from the agent: serve adds them to the agent's object, as null
// until one is recorded.
TEST_F(Served, LifecycleCarriesTheNoticeOutcomes) {
  EXPECT_EQ(Raw("{\"Version\":1,\"Op\":\"lifecycle\"}\n"),
            "{\"data\":{\"noticeTest\":null,\"noticeDelivery\":null},\"sessionIPC\":3}\n");
  app_.setLastTest({{"status", "shown"}, {"time", 5}});
  EXPECT_EQ(Raw("{\"Version\":1,\"Op\":\"lifecycle\"}\n"),
            "{\"data\":{\"noticeTest\":{\"status\":\"shown\",\"time\":5},\"noticeDelivery\":null},\"sessionIPC\":3}\n");
}

TEST_F(Served, ForwardHandsTheReplyThroughUnchanged) {
  reply r = forward(app_, "status", {});
  ASSERT_TRUE(r.data);
  EXPECT_EQ(json::Write(*r.data), "{\"fake\":true}");  // this server speaks level 3: no legacy mark
  EXPECT_EQ(r.sessionIPC, 3);
  reply e = forward(app_, "nope", {});
  EXPECT_EQ(e.error, "未知操作");
}

// The caller gets one fixed text as the error, and no data.
TEST(Forward, ALostLinkBecomesTheUncertainText) {
  zarn::testing::TempDir tmp;
  ::setenv("XDG_RUNTIME_DIR", tmp.path().c_str(), 1);
  // Nothing serves the pipe and the background cannot be started.
  App app{"Zarn-Ostrel-none", tmp.Sub("no-such-zarn")};
  reply lost = forward(app, "send", {{"text", "hi"}});
  EXPECT_EQ(lost.error, errConnectionLost.text);
  EXPECT_FALSE(lost.data);
  ::unsetenv("XDG_RUNTIME_DIR");
}

// A reply without sessionIPC decodes as 0, so it is marked as legacy like level 2; level 3 is not.
TEST(Forward, AStatusFromAnOlderBackgroundGainsLegacyBackground) {
  zarn::testing::TempDir tmp;
  ::setenv("XDG_RUNTIME_DIR", tmp.path().c_str(), 1);
  App app{"Zarn-Ostrel-older", "/nonexistent/zarn"};
  auto l = sys::LocalListener::Listen(app.pipe);
  ASSERT_TRUE(l.ok());
  struct Case {
    std::string answer;
    bool legacy;
  } cases[] = {
      {"{\"data\":{\"ready\":true}}\n", true},
      {"{\"data\":{\"ready\":true},\"sessionIPC\":2}\n", true},
      {"{\"data\":{\"ready\":true},\"sessionIPC\":3}\n", false},
  };
  for (const auto& c : cases) {
    // Accepts a single connection, so each case needs its own server thread while the listener
    // stays open for all three.
    std::jthread server([&] {
      auto conn = (*l)->Accept();
      ASSERT_TRUE(conn.ok());
      (void)readValue(**conn, kRequestLimit);
      (void)(*conn)->Write(c.answer);
    });
    reply r = forward(app, "status", {});
    server.join();
    ASSERT_TRUE(r.data && r.data->is_object()) << c.answer;
    EXPECT_EQ(json::flag(&r.data->get_object(), "legacyBackground"), c.legacy) << c.answer;
    EXPECT_TRUE(json::flag(&r.data->get_object(), "ready"));
  }
  ::unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
}  // namespace zarn::desktop
