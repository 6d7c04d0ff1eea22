/*
 * Checks the lenient readers, abbrev and the member lookups on parsed values. Most tests parse a
 * short text and compare what a reader returns with the expected value, including the fallback for
 * missing, null and mistyped input. Number cases concentrate on the edges of int64, where a double
 * can no longer hold the limits exactly.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/base/json.h"

namespace zarn::base::json {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Uses EXPECT because a fatal ASSERT cannot be used in a function that returns a value. After a
// failure the caller goes on with null, which the readers turn into empty results.
Value P(std::string_view text) {
  auto r = Parse(text);
  EXPECT_TRUE(r.ok()) << text;
  return r.ok() ? *r : Value();
}

TEST(JsonReaders, ReadMissingNullAndMistypedValuesAsEmpty) {
  const Value v = P(R"({"s":"text","n":5,"b":true,"o":{"k":1},"a":[1,2],"z":null})");
  const Object* o = object(&v);
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(str(o, "s"), "text");
  EXPECT_EQ(number(o, "n"), 5);
  EXPECT_TRUE(flag(o, "b"));
  // Readers chain without checks between them, since a missing inner object would just read as 0.
  EXPECT_EQ(number(object(o, "o"), "k"), 1);
  EXPECT_EQ(list(o, "a").size(), 2u);
  // Each of these loops names every key except the one of the matching type, plus one that is
  // absent.
  for (const char* key : {"n", "b", "o", "a", "z", "missing"}) EXPECT_EQ(str(o, key), "") << key;
  for (const char* key : {"s", "b", "o", "a", "z", "missing"}) EXPECT_EQ(number(o, key), 0) << key;
  for (const char* key : {"s", "n", "o", "a", "z", "missing"}) EXPECT_FALSE(flag(o, key)) << key;
  for (const char* key : {"s", "n", "b", "a", "z", "missing"}) EXPECT_EQ(object(o, key), nullptr) << key;
  for (const char* key : {"s", "n", "b", "o", "z", "missing"}) EXPECT_TRUE(list(o, key).empty()) << key;
  // A missing object yields nothing, through every reader.
  const Object* none = object(o, "missing");
  EXPECT_EQ(str(none, "s"), "");
  EXPECT_EQ(Find(none, "s"), nullptr);
  EXPECT_TRUE(list(static_cast<const Value*>(nullptr)).empty());
  // Value-pointer forms read members of a value that is an object.
  EXPECT_EQ(str(&v, "s"), "text");
  // The member "a" is an array, so asking it for a key yields empty text.
  EXPECT_EQ(str(Find(o, "a"), "s"), "");
}

// Converting an out-of-range double to int64 is undefined in C++, so clamping must come before the
// cast; 1e300 has to give kMax and not whatever the hardware returns.
TEST(JsonReaders, NumberTruncatesAndClampsWithoutOverflow) {
  struct Case {
    const char* text;
    int64_t want;
  } cases[] = {
      {"5", 5},
      {"-5", -5},
      {"2.9", 2},
      {"-2.9", -2},
      {"9223372036854775807", kMax},
      {"9223372036854775808", kMax},   // uint64 above the int64 range
      {"18446744073709551615", kMax},  // largest uint64
      {"18446744073709551616", kMax},  // 2^64: a double
      {"-9223372036854775808", kMin},
      {"-9223372036854775809", kMin},  // rounds to -2^63 exactly
      {"-1e19", kMin},
      {"1e300", kMax},
      {"-1e300", kMin},
      {"\"5\"", 0},
      {"true", 0},
      {"null", 0},
  };
  for (const auto& c : cases) {
    const Value v = P(c.text);
    EXPECT_EQ(number(&v), c.want) << c.text;
  }
  EXPECT_EQ(number(nullptr), 0);
  // JSON text cannot hold these; the double path still must not misbehave.
  EXPECT_EQ(TruncateToInt64(std::nan("")), 0);
  EXPECT_EQ(TruncateToInt64(INFINITY), kMax);
  EXPECT_EQ(TruncateToInt64(-INFINITY), kMin);
  EXPECT_EQ(TruncateToInt64(9223372036854775807.0), kMax);  // is 2^63 as a double
  // -2^63 is exact as a double and equal to kMin, so the lower limit is itself in range, unlike
  // the upper one.
  EXPECT_EQ(TruncateToInt64(-9223372036854775808.0), kMin);
  EXPECT_EQ(TruncateToInt64(-0.5), 0);
}

// 99999999999 is the last value multiplied and 100000000000 the first left alone. 1.9 gives 1000
// and not 1900, because it is truncated to 1 before the multiplication.
TEST(JsonReaders, MillisTurnsSecondsIntoMilliseconds) {
  struct Case {
    const char* text;
    int64_t want;
  } cases[] = {
      {"0", 0},
      {"1", 1000},
      {"1700000000", 1'700'000'000'000},
      {"99999999999", 99'999'999'999'000},
      {"100000000000", 100'000'000'000},
      {"1700000000123", 1'700'000'000'123},
      {"-5", -5},
      {"1.9", 1000},
      {"\"1700000000\"", 0},
  };
  for (const auto& c : cases) {
    const Value v = P(c.text);
    EXPECT_EQ(millis(&v), c.want) << c.text;
  }
}

// n counts bytes, and the three-byte "…" comes on top, so "hello world" cut at 5 gives 8 bytes. In
// "a中b" the middle character fills bytes 1 to 3; a cut at 2 moves on to byte 4 and keeps it whole.
TEST(JsonReaders, AbbrevCutsAtTheNextCharacterBoundary) {
  struct Case {
    std::string in;
    size_t n;
    std::string want;
  } cases[] = {
      {"hello", 10, "hello"},
      {"hello", 5, "hello"},
      {"hello world", 5, "hello…"},
      {"a中b", 1, "a…"},
      {"a中b", 2, "a中…"},  // byte 2 is inside 中: cut after it
      {"a中", 2, "a中"},     // no character starts at or after byte 2
      {"ab", 0, "…"},
  };
  for (const auto& c : cases) EXPECT_EQ(abbrev(c.in, c.n), c.want) << c.in << " " << c.n;
}

TEST(JsonFind, ExactAndCaseFoldedMemberLookup) {
  const Value v = P(R"({"Id":1,"id":2,"Method":"m"})");
  const Object* o = object(&v);
  // The exact lookup passes over "Id", which stands first, and takes the second member.
  EXPECT_EQ(number(Find(o, "id")), 2);
  EXPECT_EQ(Find(o, "ID"), nullptr);
  EXPECT_EQ(number(FindFold(o, "ID")), 1);  // the first in member order
  EXPECT_EQ(str(FindFold(o, "method")), "m");
  EXPECT_EQ(FindFold(o, "metho"), nullptr);
  // The cast selects the overload, as a bare nullptr would fit both the Object and the Value form.
  EXPECT_EQ(FindFold(static_cast<const Object*>(nullptr), "id"), nullptr);
  const Value arr = P("[1]");
  // Arrays have no members, and "0" is not taken as an index.
  EXPECT_EQ(Find(&arr, "0"), nullptr);
  // The member is found, but its value is the text "m", which number reads as 0.
  EXPECT_EQ(number(FindFold(&v, "METHOD")), 0);
}

}  // namespace
}  // namespace zarn::base::json
