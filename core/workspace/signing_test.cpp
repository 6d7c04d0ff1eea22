/*
 * Tests the process key, the signatures made with it and the cursors built on both. Fixed keys
 * passed to the internal functions play the part of another process. The cursor table runs against
 * one fixed time, so the expiry cases do not depend on the clock.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/base/encoding.h"
#include "core/workspace/errors.h"
#include "core/workspace/internal/signing.h"
#include "core/workspace/pages.h"

namespace zarn::workspace {
namespace {

TEST(PageKey, IsOneRandomBase32TextPerProcess) {
  const std::string& key = pageKey();
  // 16 bytes are 128 bits; at 5 bits a character that takes 26 characters without padding.
  EXPECT_EQ(key.size(), 26u);
  auto raw = base::Base32Decode(key);
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(raw->size(), 16u);
  // The same address shows that the key is drawn once and not anew on each call.
  EXPECT_EQ(&pageKey(), &key);
  EXPECT_EQ(pageKey(), key);
}

TEST(Reference, SeparatesItsPartsAndIsUrlSafe) {
  std::string a = reference({"ab", "c"});
  // A SHA-256 tag has 256 bits; at 6 bits a character that takes 43 characters without padding.
  EXPECT_EQ(a.size(), 43u);
  EXPECT_EQ(a.find_first_of("+/="), std::string::npos);
  EXPECT_TRUE(base::Base64UrlDecode(a).ok());
  EXPECT_NE(a, reference({"a", "bc"}));
  EXPECT_NE(a, internal::referenceWithKey("ANOTHERPROCESSKEYAAAAAAAAA", {"ab", "c"}));
}

TEST(Resume, TakesOnlyThisKeysUnexpiredCursorsInRange) {
  const std::string key = "revision-one";
  const int64_t now = 1'700'000'000;
  const std::string good = cursor(key, 5, now + 1);
  // The genuine signature is reused in the altered texts below, so they are well formed and fail
  // only for the part that was changed.
  const std::string sig = good.substr(good.rfind('.') + 1);
  // "05." parses to 5, is in range and unexpired, so only the comparison with the rebuilt "5."
  // text refuses it. "+5." already fails as a number. The empty text gives 0 even with a bound of
  // 0, since it is answered before any range check.
  const struct {
    const char* why;
    std::string text;
    int64_t bound;
    int64_t want;  // -1: errPageExpired
  } cases[] = {
      {"empty: the first page", "", 0, 0},
      {"one second before expiry", good, 10, 5},
      {"at expiry", cursor(key, 5, now), 10, -1},
      {"after expiry", cursor(key, 5, now - 1), 10, -1},
      {"last entry", cursor(key, 9, now + 600), 10, 9},
      {"offset at the bound", cursor(key, 10, now + 600), 10, -1},
      {"offset above the bound", cursor(key, 11, now + 600), 10, -1},
      {"offset 0", cursor(key, 0, now + 600), 10, -1},
      {"negative offset", cursor(key, -1, now + 600), 10, -1},
      {"another revision", cursor("revision-two", 5, now + 600), 10, -1},
      {"another process", internal::cursorWithKey("ANOTHERPROCESSKEYAAAAAAAAA", key, 5, now + 600), 10, -1},
      {"leading zero", "05." + std::to_string(now + 1) + "." + sig, 10, -1},
      {"plus sign", "+5." + std::to_string(now + 1) + "." + sig, 10, -1},
      {"offset changed", "6." + std::to_string(now + 1) + "." + sig, 10, -1},
      {"expiry moved", "5." + std::to_string(now + 900) + "." + sig, 10, -1},
      {"two parts", "5." + sig, 10, -1},
      {"four parts", good + ".x", 10, -1},
      {"not numbers", "a.b." + sig, 10, -1},
      {"over 100 bytes", std::string(101, '1'), 10, -1},
  };
  for (const auto& c : cases) {
    auto got = resume(key, c.text, c.bound, now);
    if (c.want < 0) {
      ASSERT_FALSE(got.ok()) << c.why;
      EXPECT_TRUE(base::Is(got.error(), errPageExpired)) << c.why;
    } else {
      ASSERT_TRUE(got.ok()) << c.why;
      EXPECT_EQ(*got, c.want) << c.why;
    }
  }
}

}  // namespace
}  // namespace zarn::workspace
