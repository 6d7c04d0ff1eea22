/*
 * Checks length, alphabet and variety of the random ids; since the values cannot be predicted, the
 * tests rely on collisions being too unlikely to happen.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/base/random.h"

namespace zarn::base {
namespace {

bool AllOf(const std::string& s, std::string_view alphabet) {
  return s.find_first_not_of(alphabet) == std::string::npos;
}

TEST(Random, BytesHaveTheAskedLengthAndDiffer) {
  EXPECT_EQ(RandomBytes(0), "");
  EXPECT_EQ(RandomBytes(1000).size(), 1000u);
  EXPECT_NE(RandomBytes(32), RandomBytes(32));
}

TEST(Random, UuidIsVersion4LowerCase) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string u = NewUUID();
    ASSERT_EQ(u.size(), 36u) << u;
    for (size_t dash : {8, 13, 18, 23}) EXPECT_EQ(u[dash], '-') << u;
    std::string hex = u;
    std::erase(hex, '-');
    EXPECT_EQ(hex.size(), 32u) << u;
    EXPECT_TRUE(AllOf(hex, "0123456789abcdef")) << u;
    EXPECT_EQ(u[14], '4') << u;
    // Index 19 is the first digit after the third dash. Its top two bits are 10 and the other two
    // random, which leaves 8, 9, a and b.
    EXPECT_NE(std::string_view("89ab").find(u[19]), std::string_view::npos) << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Random, KeysAreFortyLowerHex) {
  const std::string k = RandomKey40();
  EXPECT_EQ(k.size(), 40u);
  EXPECT_TRUE(AllOf(k, "0123456789abcdef")) << k;
  EXPECT_NE(k, RandomKey40());
}

TEST(Random, Id26UsesTheWholeAlphabetInEveryPosition) {
  // The last character too: ids are 26 draws, not 16 bytes in base32
  // (which would leave only 8 possible last characters).
  std::set<char> last;
  for (int i = 0; i < 2000; ++i) {
    const std::string id = RandomId26();
    ASSERT_EQ(id.size(), 26u);
    ASSERT_TRUE(AllOf(id, "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567")) << id;
    last.insert(id.back());
  }
  // With 2000 draws, the chance that one of the 32 characters is missing by luck is below 1e-25.
  EXPECT_EQ(last.size(), 32u);
}

}  // namespace
}  // namespace zarn::base
