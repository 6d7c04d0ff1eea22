// The window role's start as a real process, without a display.
#include <gtest/gtest.h>

#include <filesystem>

#include "apps/desktop/testing/shell_fixture.h"
#include "apps/desktop/window.h"
#include "apps/desktop/window_marker.h"
#include "core/sys/runtime_dir.h"

namespace zarn::desktop {
namespace {

class WindowStart : public testing::ShellFixture {
 protected:
  void SetUp() override {
    ShellFixture::SetUp();
    setEnv("DISPLAY", "");
    setEnv("WAYLAND_DISPLAY", "");
  }
};

TEST_F(WindowStart, AWindowThatCannotMarkItselfEndsNonZeroWithAMessage) {
  auto dir = sys::RuntimeDir();
  ASSERT_TRUE(dir.ok());
  // A folder where the marker file belongs: the marker cannot be opened.
  std::filesystem::create_directories(*dir + "/" + windowMarker(makeApp()) + ".marker");
  for (std::vector<std::string> args : {std::vector<std::string>{}, {"--tray"}}) {
    testing::RunResult r = Run(binary(), args);
    EXPECT_EQ(r.code, 1);
    EXPECT_FALSE(r.err.empty());
    EXPECT_EQ(r.err.back(), '\n');
    EXPECT_EQ(r.err.find(errNoDisplay.text), std::string::npos) << "ended before anything else started: " << r.err;
  }
  EXPECT_EQ(Ping(), 0u) << "nothing started a background";
}

TEST_F(WindowStart, WithoutADisplayTheWindowSaysSo) {
  testing::RunResult r = Run(binary(), {});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, std::string(errNoDisplay.text) + "\n");
}

}  // namespace
}  // namespace zarn::desktop
