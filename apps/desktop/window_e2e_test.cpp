// The real window under a virtual display: `zarn` starts its background on
// demand, the page calls "status" through the binding and shows it, and a
// screenshot of the screen is not blank.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "apps/desktop/testing/real_codex_env.h"
#include "apps/desktop/testing/shell_fixture.h"
#include "core/sys/fd.h"
#include "core/sys/process.h"

namespace zarn::desktop {
namespace {

using namespace std::chrono_literals;

// A child's standard output, collected by a reader thread.
class Output {
 public:
  explicit Output(sys::Fd fd) : fd_(std::move(fd)), reader_([this] { read(); }) {}

  // Waits until the output holds text or the child's output ends.
  bool waitFor(const std::string& text, std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return seen_.find(text) != std::string::npos || ended_; }) &&
           seen_.find(text) != std::string::npos;
  }
  std::string text() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void read() {
    char buf[4096];
    for (;;) {
      auto n = sys::ReadSome(fd_.get(), buf, sizeof buf);
      std::lock_guard lock(mu_);
      if (!n.ok() || *n == 0) {
        ended_ = true;
        cv_.notify_all();
        return;
      }
      seen_.append(buf, *n);
      cv_.notify_all();
    }
  }

  sys::Fd fd_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string seen_;
  bool ended_ = false;
  std::jthread reader_;
};

std::unique_ptr<sys::Process> start(std::vector<std::string> argv, std::vector<std::string> env) {
  sys::ProcessSpec spec;
  spec.path = argv[0];
  spec.argv = std::move(argv);
  spec.env = std::move(env);
  spec.pipe_stdin = false;
  auto p = sys::Process::Start(spec);
  return p.ok() ? std::move(*p) : nullptr;
}

class Window : public testing::ShellFixture {
 protected:
  std::string binary() const override { return ZARN_BINARY; }
};

TEST_F(Window, StartsTheBackgroundAndShowsTheStatusItReads) {
  testing::RealCodexEnv codex(tmp_.path());
  if (!codex.Start()) GTEST_SKIP() << codex.error();

  // Our own display: CI has none.
  auto xvfb = start({"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "1400x900x24", "-nolisten", "tcp"},
                    sys::CurrentEnvironment());
  ASSERT_TRUE(xvfb) << "Xvfb did not start";
  Output xout(xvfb->TakeStdout());
  ASSERT_TRUE(xout.waitFor("\n", 30s)) << "no display number";
  std::string display = ":" + xout.text().substr(0, xout.text().find('\n'));

  std::vector<std::string> env = sys::CurrentEnvironment();
  env.push_back("DISPLAY=" + display);
  env.push_back("ZARN_WEB_CONSOLE=1");
  ASSERT_EQ(Ping(), 0u);
  auto window = start({ZARN_BINARY}, env);
  ASSERT_TRUE(window);
  Output out(window->TakeStdout());
  bool shownStatus = out.waitFor("zarn-page: status", 90s);
  auto ended = window->TryWait();
  ASSERT_TRUE(shownStatus) << display << " ended: " << (ended ? std::to_string(*ended) : "no") << " " << out.text();
  EXPECT_NE(Ping(), 0u) << "the window started the background";
  std::string shown = out.text();
  EXPECT_NE(shown.find("\"instanceId\""), std::string::npos) << shown;
  EXPECT_EQ(shown.find("desktopFailed"), std::string::npos);

  std::string shot = std::string(ZARN_SCREENSHOT_DIR) + "/window.png";
  std::filesystem::remove(shot);
  auto grab = start({"/usr/bin/import", "-display", display, "-window", "root", shot}, env);
  ASSERT_TRUE(grab);
  EXPECT_EQ(grab->Wait(), 0);
  // A blank screen has one colour; the page's text and background many.
  auto count = start({"/usr/bin/identify", "-format", "%k", shot}, env);
  ASSERT_TRUE(count);
  Output colours(count->TakeStdout());
  EXPECT_EQ(count->Wait(), 0);
  colours.waitFor("", 5s);
  EXPECT_GT(std::stoi("0" + colours.text()), 16) << shot;

  window->Kill();
  window->Wait();
  xvfb->Kill();
}

}  // namespace
}  // namespace zarn::desktop
