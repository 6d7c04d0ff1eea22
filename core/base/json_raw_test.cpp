/*
 * Checks that RawToken returns a member's source bytes unchanged and picks the same member as a
 * lookup on the parsed object. Tables of cases go through a small adapter for the path argument.
 * The tests separate three outcomes: a token, nullopt for an absent member or a step that is not
 * an object, and an error for text that does not parse.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/base/json.h"

namespace zarn::base::json {
namespace {

// want is nullopt when the call must succeed without finding the member, which differs from a
// failed Result.
struct Case {
  std::string text;
  std::vector<std::string_view> path;
  bool fold;
  std::optional<std::string> want;
};

// An initializer_list cannot be built from a vector of run-time length, so each path length is
// spelled out. Names after the second would be ignored.
Result<std::optional<std::string>> Raw(const std::string& text, const std::vector<std::string_view>& path,
                                       bool fold) {
  switch (path.size()) {
    case 0: return RawToken(text, {}, fold);
    case 1: return RawToken(text, {path[0]}, fold);
    default: return RawToken(text, {path[0], path[1]}, fold);
  }
}

TEST(JsonRawToken, ReturnsTheValueTextAsWritten) {
  const std::optional<std::string> none;
  // The cases look for any rewriting on the way: 18446744073709551617 is 2^64 + 1 and would lose
  // digits as a double, 1.50e0 would lose its form, and brackets inside strings must not end a
  // value early.
  const Case cases[] = {
      {R"({"id":1})", {"id"}, false, "1"},
      {R"({"id":"1"})", {"id"}, false, R"("1")"},
      {R"({"id":9007199254740993})", {"id"}, true, "9007199254740993"},
      {R"({"id":18446744073709551617})", {"id"}, true, "18446744073709551617"},
      {R"({"id":1.50e0})", {"id"}, true, "1.50e0"},
      {R"({"id":null})", {"id"}, true, "null"},
      {R"({"id":"\u00e9\n"})", {"id"}, true, R"("\u00e9\n")"},
      {R"( { "id" : { "x" : [1, {"y":"]"}] } } )", {"id"}, false, R"({ "x" : [1, {"y":"]"}] })"},
      {R"({"a":"}{\"id\":3","id":4})", {"id"}, false, "4"},
      {R"({"\u0069d":5})", {"id"}, false, "5"},
      {R"({"ID":7})", {"id"}, true, "7"},
      {R"({"ID":7})", {"id"}, false, none},
      {R"({"method":"serverRequest/resolved","params":{"requestId":12345678901234567890123}})",
       {"params", "requestId"}, true, "12345678901234567890123"},
      {R"({"Params":{"RequestId":5}})", {"params", "requestId"}, true, "5"},
      {R"({"Params":{"RequestId":5}})", {"params", "requestId"}, false, none},
      {R"({"params":[1]})", {"params", "requestId"}, true, none},
      {R"({"params":{"a":{"requestId":1}}})", {"params", "requestId"}, true, none},
      {R"({"params":{}})", {"params", "requestId"}, true, none},
      {R"([{"id":1}])", {"id"}, true, none},
      {R"({"id":"\ud800"})", {"id"}, true, R"("\ud800")"},
      {"  5 ", {}, false, "5"},
  };
  for (const auto& c : cases) {
    auto r = Raw(c.text, c.path, c.fold);
    // An absent member must still give an ok Result; stopping here also keeps *r from being read
    // on an error.
    ASSERT_TRUE(r.ok()) << c.text;
    EXPECT_EQ(*r, c.want) << c.text;
  }
}

TEST(JsonRawToken, PicksTheMemberThatTheParsedObjectShows) {
  // With repeated or case-variant names the raw text must belong to the
  // same member that Find/FindFold return, or a reply would be matched by
  // one id and read by another.
  const Case cases[] = {
      {R"({"id":1,"id":2})", {"id"}, false, "2"},
      {R"({"Id":1,"id":2})", {"id"}, true, "1"},
      {R"({"id":1,"ID":2,"id":3})", {"Id"}, true, "3"},
      {R"({"x":{"id":1},"x":{"y":2}})", {"x", "id"}, false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = Raw(c.text, c.path, c.fold);
    ASSERT_TRUE(r.ok()) << c.text;
    EXPECT_EQ(*r, c.want) << c.text;
    auto o = ParseObject(c.text);
    ASSERT_TRUE(o.ok());
    // The same lookup is repeated on the parsed object, folded or exact as the case asks.
    const Value* v = c.fold ? FindFold(&*o, c.path[0]) : Find(&*o, c.path[0]);
    // For path x, id the first step yields the later {"y":2}, so id is absent although the earlier
    // x had one.
    if (c.path.size() == 2) v = c.fold ? FindFold(v, c.path[1]) : Find(v, c.path[1]);
    // Write can stand in for the source text only because the values found are plain small
    // integers, which it writes as they were.
    EXPECT_EQ(v ? std::optional<std::string>(Write(*v)) : std::nullopt, c.want) << c.text;
  }
}

TEST(JsonRawToken, RefusesTextThatParseRefuses) {
  // 1e999 is refused although its text could be copied out, because validation applies the same
  // double range as Parse.
  for (const char* text : {"", R"({"id":1} x)", R"({"id":})", R"({"id":1e999})", "{\"id\":1"}) {
    auto r = RawToken(text, {"id"}, true);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_TRUE(Is(r.error(), kErrJsonSyntax));
  }
}

}  // namespace
}  // namespace zarn::base::json
