#include <gtest/gtest.h>

#include <string>

#include "core/base/utf8.h"

namespace zarn::base {
namespace {

#define FFFD "\xEF\xBF\xBD"  // U+FFFD

TEST(Utf8, RepairsEachInvalidByteWithOneReplacement) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"中文😀", "中文😀"},
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},  // U+10FFFF, the last one
      {"a\xFF" "b", "a" FFFD "b"},
      {"\x80", FFFD},  // stray continuation
      {"\xC0\x80", FFFD FFFD},  // overlong NUL
      {"\xE0\x9F\xBF", FFFD FFFD FFFD},  // overlong three-byte form
      {"\xED\xA0\x80", FFFD FFFD FFFD},  // encoded surrogate
      {"\xF4\x90\x80\x80", FFFD FFFD FFFD FFFD},  // above U+10FFFF
      {"\xE4\xB8" "x", FFFD FFFD "x"},  // cut character
      {"\xE4\xB8\xAD\xE4", "中" FFFD},  // cut at the end
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidUtf8(c.in), c.in == c.want) << c.in;
    EXPECT_EQ(SanitizeUtf8(c.in), c.want) << c.in;
    EXPECT_TRUE(ValidUtf8(SanitizeUtf8(c.in)));
  }
}

TEST(Utf8, FindsCharacterBoundaries) {
  const std::string s = "a中b";  // a, then 3 bytes, then b: 5 bytes
  struct Case {
    size_t n, after, before;
  } cases[] = {
      {0, 0, 0}, {1, 1, 1}, {2, 4, 1}, {3, 4, 1}, {4, 4, 4}, {5, 5, 5}, {99, 5, 5},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Utf8BoundaryAtOrAfter(s, c.n), c.after) << c.n;
    EXPECT_EQ(Utf8BoundaryAtOrBefore(s, c.n), c.before) << c.n;
  }
  EXPECT_EQ(Utf8BoundaryAtOrAfter("中", 1), 3u);  // none after: the end
}

TEST(Utf8, CutKeepsWholeCharacters) {
  struct Case {
    std::string in;
    size_t max;
    std::string want;
  } cases[] = {
      {"a中b", 0, ""}, {"a中b", 1, "a"}, {"a中b", 3, "a"}, {"a中b", 4, "a中"},
      {"a中b", 5, "a中b"}, {"a中b", 50, "a中b"}, {"😀😀", 7, "😀"},
  };
  for (const auto& c : cases) EXPECT_EQ(CutUtf8(c.in, c.max), c.want) << c.in << " " << c.max;
}

#undef FFFD

}  // namespace
}  // namespace zarn::base
