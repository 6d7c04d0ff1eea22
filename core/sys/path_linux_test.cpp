/*
 * Pins the Linux path rules with tables of inputs and expected results, covering cleaning, project
 * keys, joining and splitting. The functions are pure, so the cases need no files and no setup.
 */
#include "core/sys/path.h"

#include <gtest/gtest.h>

namespace zarn::sys::path {
namespace {

struct Case {
  const char* in;
  const char* want;
};

TEST(LinuxPath, CleanIsLexicalLikeGo) {
  // The rows cover repeated slashes, "." elements and ".." that backtracks, stops at the root or
  // piles up in a relative path. Names such as "..hidden" and "..." only begin with dots and must
  // stay whole.
  const Case cases[] = {
      {"", "."},
      {".", "."},
      {"..", ".."},
      {"../../abc", "../../abc"},
      {"/", "/"},
      {"//abc", "/abc"},
      {"abc/", "abc"},
      {"/abc/def/", "/abc/def"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"abc/../../././../def", "../../def"},
      {"/..hidden/.x/...", "/..hidden/.x/..."},
      {"/Work/App\\x", "/Work/App\\x"},  // a backslash is an ordinary byte here
  };
  for (const Case& c : cases) EXPECT_EQ(Clean(c.in), c.want) << c.in;
}

// An empty project stays empty here, although Clean would give ".".
TEST(LinuxPath, ProjectKeyComparesBytesAndNeverFoldsCase) {
  EXPECT_EQ(PathKey(""), "");
  EXPECT_EQ(NativeProject(""), "");
  EXPECT_EQ(PathKey("/Work/App/"), "/Work/App");
  EXPECT_EQ(PathKey("/work/./x/../App"), "/work/App");
  EXPECT_NE(PathKey("/Work/App"), PathKey("/work/app"));
  EXPECT_EQ(PathKey("/Проект/Ä"), "/Проект/Ä");
}

TEST(LinuxPath, IsAbsJoinBaseDir) {
  EXPECT_TRUE(IsAbs("/"));
  EXPECT_TRUE(IsAbs("/a/b"));
  EXPECT_FALSE(IsAbs(""));
  EXPECT_FALSE(IsAbs("a/b"));
  EXPECT_FALSE(IsAbs("C:\\Tools"));

  // "/a/" and "/b/" meet as "/a///b/", which cleaning reduces to "/a/b"; an absolute second part
  // does not replace the first.
  const struct {
    const char *a, *b, *want;
  } joins[] = {
      {"", "", ""},   {"a", "", "a"},      {"", "b", "b"},      {"/a", "b", "/a/b"},
      {"/a/", "/b/", "/a/b"}, {"a", "../b", "b"}, {"/", "x", "/x"},
  };
  for (const auto& j : joins) EXPECT_EQ(Join(j.a, j.b), j.want) << j.a << " + " << j.b;

  const Case bases[] = {{"", "."}, {"/", "/"}, {"///", "/"}, {"/a/b", "b"}, {"/a/b/", "b"}, {"b", "b"}};
  for (const Case& c : bases) EXPECT_EQ(Base(c.in), c.want) << c.in;
  // Dir does not ignore a trailing slash as Base does: "/a/b/" gives "/a/b", while Base gives "b".
  const Case dirs[] = {{"", "."}, {"a", "."}, {"/a", "/"}, {"/a/b", "/a"}, {"/a/b/", "/a/b"}, {"a//b", "a"}};
  for (const Case& c : dirs) EXPECT_EQ(Dir(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace zarn::sys::path
