// The path seam on the shared interface: the same cases, written with the
// platform's root and separator, on Linux and under wine.
#include "core/sys/path.h"

#include <gtest/gtest.h>

#include "core/base/build_config.h"

namespace zarn::sys::path {
namespace {

#if ZARN_OS_WINDOWS
// The root already ends in a separator, so the cases write R + "a" with no S between them.
const std::string R = "C:\\";
const std::string S = "\\";
#else
const std::string R = "/";
const std::string S = "/";
#endif

TEST(PathTest, SharedRules) {
  EXPECT_TRUE(IsAbs(R + "a"));
  EXPECT_FALSE(IsAbs("a" + S + "b"));
  EXPECT_FALSE(IsAbs(""));
  struct Case {
    std::string got, want;
  };
  // Each row calls the function while the table is built, so one loop can compare results of
  // different functions. Join of R + "a" and ".." must give R with its separator still on.
  const Case cases[] = {
      {Clean(R + "a" + S + "." + S + "b" + S + S), R + "a" + S + "b"},
      {Clean(R + "a" + S + ".." + S + ".." + S + "b"), R + "b"},
      {Clean(""), "."},
      {Join(R + "a", "b"), R + "a" + S + "b"},
      {Join(R + "a", ".."), R},
      {Join("", ""), ""},
      {Base(R + "a" + S + "b" + S), "b"},
      {Dir(R + "a" + S + "b"), R + "a"},
      {NativeProject(""), ""},
      {NativeProject(R + "work" + S + "." + S + "app" + S), R + "work" + S + "app"},
      {PathKey(R + "a" + S + "b" + S), PathKey(R + "a" + S + "b")},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(PathTest, ProjectKeysFoldCaseOnlyOnWindows) {
#if ZARN_OS_WINDOWS
  // The key drops the "\\?\" prefix and the trailing separator and folds case; NativeProject below
  // drops the prefix but keeps the case.
  EXPECT_EQ(PathKey("\\\\?\\C:\\Work\\App\\"), PathKey("c:\\work\\app"));
  EXPECT_EQ(NativeProject("\\\\?\\C:\\Work\\.\\App"), "C:\\Work\\App");
#else
  EXPECT_NE(PathKey("/Work/App"), PathKey("/work/app"));
#endif
}

}  // namespace
}  // namespace zarn::sys::path
