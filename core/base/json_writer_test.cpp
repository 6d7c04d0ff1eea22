/*
 * Checks the exact text that Write and Canonical give for member order, string escapes and
 * numbers. Strings and numbers run through tables of input and wanted output. Parse supplies the
 * input where insertion order or the number kind chosen by the parser matters.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/base/json.h"

namespace zarn::base::json {
namespace {

TEST(JsonWrite, OrdersMembersByInsertionOrSortedBytes) {
  auto v = Parse(R"({"b":1,"a":{"d":[3,{"z":1,"y":2}],"c":true},"é":0,"B":0,"_":null})");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(Write(*v), R"({"b":1,"a":{"d":[3,{"z":1,"y":2}],"c":true},"é":0,"B":0,"_":null})");
  // Byte order puts B (0x42) before _ (0x5F), then a, b and é (0xC3 first). The object inside the
  // array is sorted as well, while the array keeps its order.
  EXPECT_EQ(Canonical(*v), R"({"B":0,"_":null,"a":{"c":true,"d":[3,{"y":2,"z":1}]},"b":1,"é":0})");
  EXPECT_EQ(Canonical(v->get_object()), Canonical(*v));
  EXPECT_EQ(Write(Object{}), "{}");
  EXPECT_EQ(Write(Array{}), "[]");
}

TEST(JsonWrite, EscapesStrings) {
  struct Case {
    std::string in, canonical, plain;  // plain: escape_html off
  } cases[] = {
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")", R"("<a href=\"x\">&</a>")"},
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")", R"("\u2028|\u2029")"},
      {std::string("\n\r\t\b\f\x01\x1f\x7f\0", 9), R"("\n\r\t\b\f\u0001\u001f)" "\x7f" R"(\u0000")",
       R"("\n\r\t\b\f\u0001\u001f)" "\x7f" R"(\u0000")"},
      {"\"\\/", R"("\"\\/")", R"("\"\\/")"},
      {"a\xFF" "b\xE2\x80", "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD\"", "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"中文😀\xE2\x80\xAA", "\"中文😀\xE2\x80\xAA\"", "\"中文😀\xE2\x80\xAA\""},
  };
  for (const auto& c : cases) {
    const Value v(c.in);
    EXPECT_EQ(Canonical(v), c.canonical) << c.in;
    // The default options escape HTML too, so on a lone string Write and Canonical must agree.
    EXPECT_EQ(Write(v), c.canonical) << c.in;
    EXPECT_EQ(Write(v, WriteOptions{false, false}), c.plain) << c.in;
  }
  Object keyed;
  keyed["<k>"] = 1;
  EXPECT_EQ(Write(keyed), R"({"\u003ck\u003e":1})");
}

// The cases sit around the limits: 1e20 is plain and 1e21 has an exponent, 0.000001 is plain and
// 1e-7 is not. 9007199254740993.0 is 2^53 + 1, which a double cannot hold, so 9007199254740992 is
// already the value passed in.
TEST(JsonWrite, WritesNumbersShortestAndPlainInTheMiddleRange) {
  struct Case {
    Value v;
    std::string want;
  } cases[] = {
      {Value(1e21), "1e+21"},
      {Value(1e20), "100000000000000000000"},
      {Value(1.2345678901234568e20), "123456789012345680000"},
      {Value(-1.2345678901234568e20), "-123456789012345680000"},
      {Value(1e16), "10000000000000000"},
      {Value(9.999999999999999e20), "999999999999999900000"},
      {Value(9007199254740993.0), "9007199254740992"},
      {Value(1e-7), "1e-7"},
      {Value(1.5e-7), "1.5e-7"},
      {Value(0.000001), "0.000001"},
      {Value(1.5e300), "1.5e+300"},
      {Value(-1e-100), "-1e-100"},
      {Value(0.1), "0.1"},
      {Value(-0.5), "-0.5"},
      {Value(3.0), "3"},
      {Value(1700000000123.0), "1700000000123"},
      {Value(-0.0), "-0"},
      {Value(int64_t{123456789012345678}), "123456789012345678"},
      {Value(uint64_t{123456789012345678}), "123456789012345678"},
      {Value(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Value(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {Value(std::nan("")), "null"},
      {Value(INFINITY), "null"},
      {Value(-INFINITY), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(Write(c.v), c.want) << c.want;
  // Parsed numbers keep their digits through a round trip.
  auto v = Parse("[9007199254740993,123456789012345678,-0.5,3.0,1E2,0.000001]");
  ASSERT_TRUE(v.ok());
  // The first number survives because it is parsed as an integer, not a double. 3.0 and 1E2 are
  // doubles and lose their spelling, not their value.
  EXPECT_EQ(Canonical(*v), "[9007199254740993,123456789012345678,-0.5,3,100,0.000001]");
}

}  // namespace
}  // namespace zarn::base::json
