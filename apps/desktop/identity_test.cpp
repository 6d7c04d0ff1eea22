/*
 * Checks how the data directory is resolved, how the instance id is formed and when the test tray
 * is omitted. The environment fixture records each variable before changing it and puts the old
 * values back after the test, so table rows can overwrite the same variables freely. The expected
 * paths and ids follow Linux rules, where case matters.
 */
#include "apps/desktop/identity.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "apps/desktop/tray.h"
#include "core/base/crypto.h"
#include "tests/support/test_support.h"

namespace zarn::desktop {
namespace {

class Env : public ::testing::Test {
 protected:
  // The old value is copied into a string before the change, because setenv may invalidate the
  // pointer getenv returned. The name is kept as a bare pointer, so it must outlive TearDown.
  void Set(const char* name, const std::string& v) {
    saved_.emplace_back(name, std::getenv(name) ? std::optional<std::string>(std::getenv(name)) : std::nullopt);
    ::setenv(name, v.c_str(), 1);
  }
  void Unset(const char* name) {
    saved_.emplace_back(name, std::getenv(name) ? std::optional<std::string>(std::getenv(name)) : std::nullopt);
    ::unsetenv(name);
  }
  void TearDown() override {
    // Goes backwards because a variable may be saved several times: later entries hold values set
    // by the test, and the first entry, restored last, holds the original.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) ::setenv(it->first, it->second->c_str(), 1); else ::unsetenv(it->first);
    }
  }
  // An empty optional means the variable did not exist, so it is removed again rather than set to
  // "".
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST_F(Env, DataDirectoryComesFromTheEnvironmentOrTheConfigurationFolder) {
  zarn::testing::TempDir tmp;
  std::string cwd = std::filesystem::current_path().string();
  // nullopt unsets the variable, while "" sets it to empty; the last two rows expect both to fall
  // back to the configuration folder.
  struct Case {
    std::optional<std::string> data, config;
    std::string want;
  } cases[] = {
      {"/srv/zarn/./profile/", std::nullopt, "/srv/zarn/profile"},
      {"rel/profile", std::nullopt, cwd + "/rel/profile"},
      {"", "/cfg", "/cfg/Zarn/Ostrel-1"},
      {std::nullopt, "/cfg", "/cfg/Zarn/Ostrel-1"},
  };
  for (const auto& c : cases) {
    if (c.data) Set(kDataDirEnv, *c.data); else Unset(kDataDirEnv);
    // Cleared when a row gives none, so a value from the developer's own session can't leak in.
    if (c.config) Set("XDG_CONFIG_HOME", *c.config); else Unset("XDG_CONFIG_HOME");
    auto dir = dataDirectory();
    ASSERT_TRUE(dir.ok());
    EXPECT_EQ(*dir, c.want) << c.data.value_or("(unset)");
  }
}

TEST(SingleInstanceId, HashesTheUserAndTheDirectoryWithoutFoldingCase) {
  std::string id = singleInstanceId("1000", "/home/u/Data");
  EXPECT_EQ(id, "Zarn-Ostrel-" + base::digest("1000/home/u/Data"));
  // The prefix "Zarn-Ostrel-" has 12 characters and a SHA-256 digest in hex has 64.
  EXPECT_EQ(id.size(), 12u + 64u);
  // Linux paths are case-sensitive: another case is another data directory.
  EXPECT_NE(id, singleInstanceId("1000", "/home/u/data"));
  EXPECT_NE(id, singleInstanceId("1001", "/home/u/Data"));
  EXPECT_EQ(pipeName("1000", "/home/u/Data"), id);
}

TEST_F(Env, TheTestTrayIsOmittedOnlyForAnIsolatedTestProfile) {
  struct Case {
    const char* flag;
    std::string dir, dataEnv, codexHome;
    bool omit;
  } cases[] = {
      {"1", "/t/profile", "/t/profile", "/t/codex", true},
      {"1", "/t/user", "/t/user", "/t/codex", true},
      {"1", "/t/profile", "/t/profile", "/elsewhere/codex", false},  // CODEX_HOME not the sibling
      {"1", "/t/data", "/t/data", "/t/codex", false},                // not a test profile name
      {"1", "/t/profile", "/t/profile/", "/t/codex", false},         // not byte for byte
      {"true", "/t/profile", "/t/profile", "/t/codex", false},
      {"1", "t/profile", "t/profile", "t/codex", false},             // relative
  };
  // Rows differ from the accepted ones in one respect or so, which shows that the flag, folder
  // name, exact text and sibling folder each count.
  for (const auto& c : cases) {
    Set(kNoTrayEnv, c.flag);
    Set(kDataDirEnv, c.dataEnv);
    Set("CODEX_HOME", c.codexHome);
    EXPECT_EQ(omitTestTray(c.dir), c.omit) << c.dir << " " << c.dataEnv << " " << c.codexHome;
  }
}

}  // namespace
}  // namespace zarn::desktop
