/*
 * Switches an engine between copies of a fake Codex executable and checks which choices it
 * refuses. The tests open an engine through the fixture, give ConfigureCodex a path, a SHA-256 and
 * a commit callback, and read the outcome from CheckCodex, the "status" call or the number of
 * handshakes the fake received. A refused switch has to leave the earlier client in use, and a
 * file changed after it was inspected must not be started.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/base/json.h"
#include "core/session/internal/engine_core.h"
#include "core/session/errors.h"
#include "core/session/executable.h"
#include "core/session/testing/session_fixture.h"

namespace zarn::session {
namespace {

using namespace std::chrono_literals;
namespace bj = boost::json;
namespace fs = std::filesystem;

class Configure : public testing::EngineFixture {
 protected:
  // A private copy of the fake under the name the chosen-file rules want.
  std::string Copy() {
    fs::create_directories(tmp_.Sub("bin"));
    std::string p = tmp_.Sub("bin/codex");
    fs::copy_file(zarn::testing::FakeCodexPath(), p, fs::copy_options::overwrite_existing);
    ::chmod(p.c_str(), 0755);
    return p;
  }
};

TEST_F(Configure, PinnedFileIsStartedAndAChangedFileIsRefused) {
  std::string p = Copy();
  auto inspectedFile = InspectCodexExecutable(p);
  ASSERT_TRUE(inspectedFile.ok()) << inspectedFile.error().text();
  // A SHA-256 is 32 bytes, written here as 64 hex digits.
  EXPECT_EQ(inspectedFile->sha256.size(), 64u);
  Engine& e = Open();
  int commits = 0;
  ASSERT_TRUE(e.ConfigureCodex(base::Context::Background(), p, inspectedFile->sha256, [&] {
                 ++commits;
                 return base::Ok();
               }).ok());
  EXPECT_EQ(commits, 1);
  bj::object st = e.CheckCodex(base::Context::Background());
  EXPECT_EQ(st.at("path"), bj::value(p));
  EXPECT_EQ(st.at("source"), "custom");
  EXPECT_EQ(st.at("configuredPath"), bj::value(p));

  // Rewritten after it was chosen: the next start refuses it, the check says so.
  engine_->Close();
  // The first engine is gone before the file is rewritten, so what follows tests a fresh start
  // with the old checksum.
  engine_.reset();
  {
    std::ofstream out(p, std::ios::app | std::ios::binary);
    out << "tampered";
  }
  Engine& again = Open(p, inspectedFile->sha256);
  bj::object health = again.CheckCodex(base::Context::Background());
  // The file is still there, so it counts as installed; the appended bytes changed its checksum,
  // which makes it unavailable.
  EXPECT_EQ(health.at("installed"), true);
  EXPECT_EQ(health.at("issue"), "unavailable");
  EXPECT_EQ(health.at("reason"), errCodexChanged.text);
}

TEST_F(Configure, FailedCommitKeepsTheOldClient) {
  std::string p = Copy();
  auto f = InspectCodexExecutable(p);
  ASSERT_TRUE(f.ok());
  Engine& e = Open();
  // Starts the client that the failed switch must keep.
  ASSERT_TRUE(e.Call(base::Context::Background(), "status", {}).ok());
  // A sentinel of the test's own: finding it in the result proves the error came from the commit
  // and not from an earlier refusal.
  base::Sentinel busy{"本机正在更新状态，请稍后再切换 Codex"};
  auto st = e.ConfigureCodex(base::Context::Background(), p, f->sha256, [&] { return base::Status(busy); });
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(base::Is(st.error(), busy));
  auto status = e.Call(base::Context::Background(), "status", {});
  EXPECT_EQ(status->as_object().at("path"), bj::value(zarn::testing::FakeCodexPath()));
  EXPECT_EQ(CountReceived("initialize"), 2u);  // the test client came and went; no third start
}

TEST_F(Configure, RefusedWhileAnOperationHoldsALane) {
  // The send's client start hangs in the handshake while it holds its lane.
  Script(R"({"userAgent": "fake/1", "methods": {"initialize": [{"hold": true}, {"result": {"userAgent": "x"}}]}})");
  Engine& e = Open();
  std::thread sender([&] {
    bj::object p{{"providerId", "codex"}, {"cwd", "/p"}, {"threadId", "t"}, {"requestId", "r1"}};
    base::ScopedContext ctx(base::WithTimeout(base::Context::Background(), 600ms));
    (void)e.Call(ctx, "send", p);
  });
  while (!e.codexBusy()) std::this_thread::sleep_for(2ms);
  // The empty path is never looked at, because the busy check comes before the launch.
  auto st = e.ConfigureCodex(base::Context::Background(), "", "", nullptr);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(base::Is(st.error(), errSwitchBusy));
  sender.join();
  EXPECT_FALSE(e.codexBusy());
}

TEST_F(Configure, BadChoicesAreRefusedWithTheirSentences) {
  Engine& e = Open();
  struct Case {
    std::string path, sha;
    const char* want;
  } cases[] = {
      {"", "ab", errCodexPath.text},
      {tmp_.Sub("missing/codex"), "00", errCodexMissing.text},
      {Copy(), std::string(64, '0'), errCodexChanged.text},
  };
  for (const Case& c : cases) {
    auto st = e.ConfigureCodex(base::Context::Background(), c.path, c.sha, nullptr);
    ASSERT_FALSE(st.ok()) << c.path;
    // A failed launch comes back as a plain sentence made by codexProblem, so the text is compared
    // and not the sentinel.
    EXPECT_EQ(st.error().text(), c.want) << c.path;
  }
}

}  // namespace
}  // namespace zarn::session
