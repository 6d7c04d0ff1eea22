// The desktop binding against a real background process (the shell with
// the fake agent): what is refused in the window, what is forwarded, and
// the raw pass-through.
#include <gtest/gtest.h>

#include <string>

#include "apps/desktop/binding.h"
#include "apps/desktop/errors.h"
#include "apps/desktop/testing/shell_fixture.h"

namespace zarn::desktop {
namespace {

using namespace std::chrono_literals;

std::string err(const base::Sentinel& s) { return std::string("{\"error\":\"") + s.text + "\"}"; }

// A window whose folder picker answers what the test says.
class FakeWindow : public WindowHooks {
 public:
  bool parkWindow(bool minimise) override {
    parked = minimise ? 1 : 2;
    return parkAnswer;
  }
  void releaseParked(const std::string& ticket) override { released = ticket; }
  base::Result<std::string> pickFolder() override { return folder; }
  base::Status focusRunning(uint32_t) override { return base::Ok(); }

  int parked = 0;
  bool parkAnswer = true;  // unused until parking exists
  std::string released;
  base::Result<std::string> folder = std::string();
};

class Binding : public testing::ShellFixture {};

TEST_F(Binding, RefusesWithoutStartingTheBackground) {
  App app = makeApp();
  FakeWindow w;
  const std::string upload(kUploadParamsLimit + 1, ' ');
  struct Case {
    std::string op, params, answer;
  } cases[] = {
      {"uploadPart", "{\"x\":\"" + upload + "\"}", err(errBadRequest)},
      {"status", "[]", err(errBadRequest)},
      {"status", "42", err(errBadRequest)},
      {"status", "{", err(errBadRequest)},
      {"focusSharedDesktop", "null", err(errFocusNoParams)},
      {"focusSharedDesktop", "{\"a\":1}", err(errFocusNoParams)},
      {"focusSharedDesktop", "{}", err(errFocusNoBackground)},
      {"applyCodex", "{}", err(errCodexByPicker)},
      {"applyCodex", "null", err(errCodexByPicker)},
      {"pickCodex", "{\"path\":\"x\"}", err(errCodexByPicker)},
      {"resetCodex", "{\"path\":\"x\"}", err(errCodexByPicker)},
      {"openWebsite", "{\"url\":\"https://x\"}", err(errWebsiteFromProject)},
      {"releaseTray", "{\"ticket\":\"7\"}", "{\"data\":true}"},
      {"releaseTray", "{\"ticket\":7}", "{\"data\":true}"},
      {"pickFolder", "{}", "{\"data\":\"\"}"},
      {"minimiseTray", "{}", err(errWindowKept)},
  };
  for (const auto& c : cases) EXPECT_EQ(Call(app, &w, c.op, c.params), c.answer) << c.op << " " << c.params.substr(0, 20);
  EXPECT_EQ(w.released, "7");
  EXPECT_EQ(w.parked, 0) << "no park without the background's word";
  EXPECT_EQ(Ping(), 0u) << "none of them started a background";

  w.folder = base::Error(errNoFolder);
  EXPECT_EQ(Call(app, &w, "pickFolder", "null"), err(errNoFolder));
  w.folder = std::string("/home/u/project");
  EXPECT_EQ(Call(app, &w, "pickFolder", "{}"), "{\"data\":\"/home/u/project\"}");
}

TEST_F(Binding, ForwardsToTheBackgroundItStarts) {
  App app = makeApp();
  FakeWindow w;
  // Null params count as empty; the background answers.
  EXPECT_EQ(Call(app, &w, "status", "null"), "{\"data\":{\"fake\":true},\"sessionIPC\":3}");
  EXPECT_NE(Ping(), 0u);
  EXPECT_EQ(Call(app, &w, "echo", "{\"b\":[1,2],\"a\":\"<x>\"}"),
            "{\"data\":{\"b\":[1,2],\"a\":\"\\u003cx\\u003e\"},\"sessionIPC\":3}");
  // An oversized upload part is refused; the same text for another op goes through.
  std::string big = "{\"x\":\"" + std::string(kUploadParamsLimit, 'a') + "\"}";
  EXPECT_EQ(Call(app, &w, "send", big), "{\"error\":\"未知操作\",\"sessionIPC\":3}");
  // "resetCodex" without members is the background's.
  EXPECT_EQ(Call(app, &w, "resetCodex", "{}"), "{\"error\":\"未知操作\",\"sessionIPC\":3}");
  EXPECT_EQ(Call(app, &w, "resetCodex", "null"), "{\"error\":\"未知操作\",\"sessionIPC\":3}");
  // The raw reads answer the background's own bytes.
  EXPECT_EQ(Call(app, &w, "thread", "{\"threadId\":\"t\"}"), "{\"error\":\"未知操作\",\"sessionIPC\":3}");
}

TEST_F(Binding, ARawReadWithoutABackgroundAsksForARefresh) {
  App app(pipe(), "/nonexistent/zarn");  // cannot start one
  EXPECT_EQ(Call(app, nullptr, "threads", "{}"), err(errRawLost));
  EXPECT_EQ(Call(app, nullptr, "status", "{}"), err(errConnectionLost));
}

}  // namespace
}  // namespace zarn::desktop
