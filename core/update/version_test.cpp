/*
 * Pins down parsing and ordering of release versions with tables of literals. The first test sends
 * accepted and refused texts through parseVersion and looks at the parsed parts of one of them.
 * The second parses each pair before comparing it both ways and with itself, so a row that does
 * not parse ends the test before compare sees it.
 */
#include "core/update/version.h"

#include <gtest/gtest.h>

namespace zarn::update {
namespace {

TEST(Version, AcceptsOnlyTheStrictForm) {
  struct Case {
    std::string text;
    bool valid;
  };
  // 6 bytes of "1.0.0-" and 122 letters reach kMaxVersionBytes exactly. The row with one more "a"
  // is valid in form and fails by its length alone.
  const std::string long_ok = "1.0.0-" + std::string(122, 'a');  // 128 bytes
  const Case cases[] = {
      {"1.0.0-preview.5", true}, {"1.0.0+001", true}, {"1.0.0-rc-1", true}, {"0.0.0", true},
      {"1.0.0-0", true}, {"1.0.0-x.7.z.92+build.5", true}, {long_ok, true},
      {long_ok + "a", false}, {"01.0.0", false}, {"1.0", false}, {"1.0.0.0", false}, {"1.0.0-01", false},
      {"1.0.0-alpha..1", false}, {"v1.0.0", false}, {"1.0.0-", false}, {"1.0.0+", false}, {" 1.0.0", false},
      {"1.0.0 ", false}, {"1.0.0-é", false}, {"1.0.0+a_b", false}, {"", false}, {"1.0.0-a+b+c", false},
      {"1.a.0", false}, {"1..0", false},
  };
  for (const Case& c : cases) {
    version v;
    EXPECT_EQ(parseVersion(c.text, v), c.valid) << c.text;
  }
  version v;
  ASSERT_TRUE(parseVersion("1.0.0-preview.5+b2", v));
  EXPECT_EQ(v.core, (std::vector<std::string>{"1", "0", "0"}));
  EXPECT_EQ(v.pre, (std::vector<std::string>{"preview", "5"}));
}

TEST(Version, OrdersByPrecedence) {
  struct Case {
    const char* lower;
    const char* higher;
  };
  // The patch numbers of 20 and 21 digits do not fit in 64 bits, so a conversion to integers would
  // break that row.
  const Case cases[] = {
      {"1.0.0-preview.5", "1.0.0-preview.10"},
      {"1.0.0-preview.5", "1.0.0"},
      {"1.0.0-alpha", "1.0.0-alpha.1"},
      {"1.0.0-1", "1.0.0-alpha"},
      {"1.0.0-Beta", "1.0.0-alpha"},
      {"1.0.99999999999999999999", "1.0.100000000000000000000"},
      {"1.9.0", "1.10.0"},
      {"1.0.0-alpha.beta", "1.0.0-beta"},
      {"1.0.0-rc.1", "1.0.0"},
      {"0.9.9", "1.0.0-0"},
  };
  for (const Case& c : cases) {
    version a, b;
    ASSERT_TRUE(parseVersion(c.lower, a) && parseVersion(c.higher, b)) << c.lower << " " << c.higher;
    EXPECT_EQ(compare(a, b), -1) << c.lower << " < " << c.higher;
    EXPECT_EQ(compare(b, a), 1) << c.higher << " > " << c.lower;
    EXPECT_EQ(compare(a, a), 0) << c.lower;
  }
  version a, b;
  ASSERT_TRUE(parseVersion("1.0.0+build.5", a) && parseVersion("1.0.0", b));
  EXPECT_EQ(compare(a, b), 0);
}

}  // namespace
}  // namespace zarn::update
