/*
 * Checks which texts Parse and ParseObject accept and what values come out. Refusals must carry
 * kErrJsonSyntax; accepted numbers are compared by kind, value and sign, and strings by their
 * repaired bytes. Some cases go back through Write, so they depend on the writer's shortest
 * doubles and member order as well as on the parser.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "core/base/json.h"

namespace zarn::base::json {
namespace {

TEST(JsonParse, RefusesAnythingButExactlyOneValue) {
  // 512 nested arrays are the deepest text allowed and 513 are one too many, so both sides of the
  // limit are tested.
  const std::string deep_ok = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  const std::string too_deep = std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']');
  ASSERT_TRUE(Parse(deep_ok).ok());
  for (std::string_view text : {
           std::string_view(""), std::string_view("  \n"), std::string_view("{} x"), std::string_view("{}{}"),
           std::string_view("[1,]"), std::string_view("{'a':1}"), std::string_view("01"), std::string_view("nul"),
           std::string_view("\"\\x\""), std::string_view("\"a\nb\""), std::string_view("[1] // c"),
           std::string_view("1e400"), std::string_view("-1e400"), std::string_view("{\"a\" 1}"),
           std::string_view("\"\\ud800"), std::string_view(too_deep)}) {
    auto r = Parse(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_TRUE(Is(r.error(), kErrJsonSyntax)) << text;
  }
}

TEST(JsonParse, ObjectWantedRefusesOtherValues) {
  // The second text is a string whose content looks like an object; it must still be refused.
  for (const char* text : {"[1]", "\"{}\"", "null", "1"}) {
    auto r = ParseObject(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_TRUE(Is(r.error(), kErrJsonSyntax));
  }
  auto ok = ParseObject(" \t{\"a\":1}\r\n");
  ASSERT_TRUE(ok.ok());
  // str does not convert the number 1 to text; it reads a mistyped value as empty.
  EXPECT_EQ(str(&*ok, "a"), "");
  EXPECT_EQ(number(&*ok, "a"), 1);
}

TEST(JsonParse, KeepsIntegerKindsAndReadsDoublesCorrectlyRounded) {
  // 9007199254740993 is 2^53 + 1, the first positive integer a double cannot hold, so a detour
  // through double would show here.
  auto big = Parse("[9007199254740993,18446744073709551615,-9223372036854775808,-0]");
  ASSERT_TRUE(big.ok());
  const Array& a = big->get_array();
  EXPECT_EQ(a[0].as_int64(), 9007199254740993);
  EXPECT_EQ(a[1].as_uint64(), 18446744073709551615u);
  EXPECT_EQ(a[2].as_int64(), std::numeric_limits<int64_t>::min());
  EXPECT_TRUE(a[3].is_int64());
  // Texts that Boost 1.81 alone reads one unit off in the last place.
  for (const char* text : {"1.3927926388013963e-143", "5.409760742964738e+124", "-2.128409656321987e-239", "0.1"}) {
    auto r = Parse(text);
    ASSERT_TRUE(r.ok()) << text;
    // std::stod serves as the independent reference, and Write must then give back the same
    // digits.
    EXPECT_EQ(r->as_double(), std::stod(text)) << text;
    EXPECT_EQ(Write(*r), text);
  }
  auto tiny = Parse("[1e-400,-1e-400,4.9e-324]");
  ASSERT_TRUE(tiny.ok());
  EXPECT_EQ(tiny->get_array()[0].as_double(), 0.0);
  // -0.0 equals 0.0 in a comparison, so only the sign bit can prove that the minus was kept.
  EXPECT_TRUE(std::signbit(tiny->get_array()[1].as_double()));
  // 4.9e-324 is the smallest positive double and must not be taken for an underflow.
  EXPECT_GT(tiny->get_array()[2].as_double(), 0.0);
}

TEST(JsonParse, RepairsInvalidUtf8AndLoneSurrogates) {
  // std::string members let the texts hold raw bytes. Literals such as "a\xFF" "b" are split
  // because the hex escape would otherwise take the b as another digit.
  struct Case {
    std::string text, want;
  } cases[] = {
      {"\"a\xFF" "b\"", "a\xEF\xBF\xBD" "b"},
      {R"("\ud800x")", "\xEF\xBF\xBDx"},
      {R"("\udc00\ud83d\ude00")", "\xEF\xBF\xBD😀"},
      {R"("\ud83d\u0041")", "\xEF\xBF\xBD" "A"},
      {R"("\\ud800")", "\\ud800"},  // an escaped backslash, not an escape
  };
  for (const auto& c : cases) {
    auto r = Parse(c.text);
    ASSERT_TRUE(r.ok()) << c.text;
    EXPECT_EQ(str(&*r), c.want) << c.text;
  }
  // Keys too; two keys that repair to the same name keep the later value.
  auto o = ParseObject("{\"a\xFF\":1,\"a\xFE\":2}");
  ASSERT_TRUE(o.ok());
  // Both bad bytes become U+FFFD, so the names collide only after repair.
  EXPECT_EQ(o->size(), 1u);
  EXPECT_EQ(number(&*o, "a\xEF\xBF\xBD"), 2);
}

TEST(JsonParse, RepeatedKeysKeepTheLastValueAtTheFirstPlace) {
  auto o = ParseObject(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(o.ok());
  // The value 3 stands where the first "a" was, ahead of "b"; RawToken relies on this rule.
  EXPECT_EQ(Write(*o), R"({"a":3,"b":2})");
}

}  // namespace
}  // namespace zarn::base::json
