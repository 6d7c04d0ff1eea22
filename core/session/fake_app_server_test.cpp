// The scripted fake app-server itself: when it ends, every thread it started
// for delayed replies has been joined. Under ThreadSanitizer an unjoined one
// is reported as a thread leak into the log file named below.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/sys/fd.h"
#include "core/sys/process.h"
#include "tests/support/test_support.h"

namespace zarn::session {
namespace {

TEST(FakeAppServer, EndsWithEveryDelayedReplyThreadJoined) {
  zarn::testing::TempDir tmp;
  const std::string home = tmp.Sub("home");
  std::filesystem::create_directories(home);
  zarn::testing::WriteFile(home + "/fake-script.json",
                           R"({"userAgent": "fake/1", "methods": {"model/list": {"delayMs": 5}}})");
  sys::ProcessSpec spec;
  spec.path = zarn::testing::FakeCodexPath();
  spec.argv = {spec.path, "app-server"};
  spec.env = sys::CurrentEnvironment();
  spec.env.push_back("CODEX_HOME=" + home);
  spec.env.push_back("TSAN_OPTIONS=log_path=" + tmp.Sub("tsan"));
  auto proc = sys::Process::Start(spec);
  ASSERT_TRUE(proc.ok()) << proc.error().text();
  sys::Fd in = (*proc)->TakeStdin(), out = (*proc)->TakeStdout();
  ASSERT_TRUE(sys::WriteAll(in.get(),
                            "{\"id\":1,\"method\":\"initialize\",\"params\":{}}\n"
                            "{\"method\":\"initialized\",\"params\":{}}\n"
                            "{\"id\":2,\"method\":\"model/list\",\"params\":{}}\n")
                  .ok());
  // The delayed reply comes from a helper thread, which then finishes.
  std::string got;
  char buf[4096];
  while (got.find("\"id\":2") == std::string::npos) {
    auto n = sys::ReadSome(out.get(), buf, sizeof buf);
    ASSERT_TRUE(n.ok() && *n > 0) << "the fake ended before its delayed reply";
    got.append(buf, *n);
  }
  in.reset();  // end of input: the fake exits
  EXPECT_EQ((*proc)->Wait(), 0);
  for (const auto& entry : std::filesystem::directory_iterator(tmp.path())) {
    EXPECT_NE(entry.path().filename().string().rfind("tsan", 0), 0u)
        << zarn::testing::ReadFile(entry.path().string());
  }
}

}  // namespace
}  // namespace zarn::session
