/*
 * Checks three helpers on plain values, with no repository and no git run. One turns a list of
 * config names into "-c" pairs that disable filter drivers, one rebuilds the inherited environment
 * for a git child, and one finds a folder's path below the top level. Expected results are
 * compared as whole lists or texts, so order counts as much as content.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/workspace/errors.h"
#include "core/workspace/internal/options.h"

namespace zarn::workspace::internal {
namespace {

using Strings = std::vector<std::string>;

std::string Names(std::initializer_list<std::string> names) {
  std::string out;
  for (const std::string& n : names) {
    out += n;
    // The zero byte ends each name, the last one too. It is pushed as a character because
    // appending the literal "\0" would add nothing.
    out.push_back('\0');
  }
  return out;
}

// A driver's name may hold dots and spaces, so the setting is what follows the last dot:
// filter.a.b.clean is "clean" of driver "a.b". "required" becomes false and the commands become
// empty.
TEST(FilterOptions, SwitchesEveryDriverSettingOffInListedOrder) {
  auto got = filterOptions(Names({"core.bare", "filter.lfs.required", "filter.lfs.clean", "user.name",
                                  "filter.My Driver.smudge", "filter.lfs.process", "filter.lfs.other",
                                  "filter.a.b.clean", "filterx.clean"}));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, (Strings{"-c", "filter.lfs.required=false", "-c", "filter.lfs.clean=", "-c",
                           "filter.My Driver.smudge=", "-c", "filter.lfs.process=", "-c", "filter.a.b.clean="}));
}

// A pair is split at its first "=", so "filter.x=y.clean=" would set filter.x and leave the driver
// on.
TEST(FilterOptions, RefusesNamesThatAPairCannotSwitchOff) {
  const struct {
    const char* why;
    std::string name;
  } cases[] = {
      {"line feed", "filter.a\nb.clean"},
      {"carriage return", "filter.a\rb.clean"},
      {"equals sign", "filter.x=y.clean"},
      {"invalid UTF-8", "filter.\xff.clean"},
      {"over 512 bytes", "filter." + std::string(500, 'x') + ".clean"},
  };
  for (const auto& c : cases) {
    // The good name comes first to show that one bad name fails the whole call, not just its own
    // pair.
    auto got = filterOptions(Names({"filter.ok.clean", c.name}));
    ASSERT_FALSE(got.ok()) << c.why;
    EXPECT_TRUE(base::Is(got.error(), errGitUnavailable)) << c.why;
  }
  // The same characters outside filter names do not matter.
  EXPECT_TRUE(filterOptions(Names({"alias.x=y", "x.a\rb.c"})).ok());
  // 7 + 497 + 6 = 510 bytes, within the bound; the refused case above has 513.
  EXPECT_TRUE(filterOptions(Names({"filter." + std::string(497, 'x') + ".clean"})).ok());
}

// GIT_ names match in any letter case, while GITHUB_TOKEN lacks the underscore and stays. The
// inherited LC_ALL gives way to the fixed one.
TEST(GitEnvironment, DropsEveryGitNameAndEndsWithTheFixedEntries) {
  Strings inherited = {"PATH=/usr/bin", "GIT_DIR=/elsewhere", "git_exec_path=/tmp/x", "Git_Config_Count=1",
                       "LC_ALL=fr_FR.UTF-8", "HOME=/home/u", "GITHUB_TOKEN=keep", "LANG=fr_FR.UTF-8", "NOEQUALS"};
  Strings want = {"PATH=/usr/bin",          "HOME=/home/u",          "GITHUB_TOKEN=keep",
                  "LANG=fr_FR.UTF-8",       "NOEQUALS",              "GIT_TERMINAL_PROMPT=0",
                  "GIT_CONFIG_NOSYSTEM=1",  "GIT_CONFIG_GLOBAL=/dev/null", "GIT_NO_LAZY_FETCH=1",
                  "GIT_OPTIONAL_LOCKS=0",   "LC_ALL=C"};
  EXPECT_EQ(gitEnvironment(inherited), want);
}

TEST(ScopePrefix, IsTheFolderBelowTheTopLevelOrRefused) {
  const struct {
    const char* folder;
    const char* top;
    const char* want;  // null: errOutOfScope
  } cases[] = {
      {"/r", "/r", ""},
      {"/r/app", "/r", "app/"},
      {"/r/a/b", "/r", "a/b/"},
      {"/app", "/", "app/"},
      {"/rx/app", "/r", nullptr},     // a sibling sharing the name's start
      {"/other", "/r", nullptr},
      {"/r/a\\b", "/r", nullptr},     // "\" is a name character here
      {"/r/nul", "/r", nullptr},      // a device name on Windows
      {"/r/a./b", "/r", nullptr},
      {"/r/.git", "/r", nullptr},
  };
  for (const auto& c : cases) {
    auto got = scopePrefix(c.folder, c.top);
    // An empty prefix is a valid answer, for the top level itself, so refusal needs null.
    if (c.want == nullptr) {
      ASSERT_FALSE(got.ok()) << c.folder;
      EXPECT_TRUE(base::Is(got.error(), errOutOfScope)) << c.folder;
    } else {
      ASSERT_TRUE(got.ok()) << c.folder;
      EXPECT_EQ(*got, c.want) << c.folder;
    }
  }
}

}  // namespace
}  // namespace zarn::workspace::internal
