/*
 * Runs the parameter rules alone, with no repository. Each row is a JSON text that is parsed and
 * handed to parseQuery, then matched against either the expected sentinel or the resulting limit.
 * Going through the parser lets numbers arrive in the kinds a real request would give them.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/base/json.h"
#include "core/workspace/errors.h"
#include "core/workspace/pages.h"

namespace zarn::workspace {
namespace {

namespace json = base::json;

TEST(GitQueryParameters, ShapesAndTypes) {
  // The two texts sit at kMaxSignedText and one above it.
  const std::string v100(100, 'v'), v101(101, 'v');
  const struct {
    std::string params;
    const base::Sentinel* err;  // null: accepted
    // Compared for accepted rows. 0 means that no limit applies, and a cursor sent alone gives
    // 100.
    int64_t limit;
  } cases[] = {
      {"{}", nullptr, 0},
      {"null", nullptr, 0},
      {R"({"limit":2})", nullptr, 2},
      {R"({"limit":2.0})", nullptr, 2},
      {R"({"limit":200})", nullptr, 200},
      {R"({"limit":1,"cursor":"c"})", nullptr, 1},
      {R"({"cursor":"c"})", nullptr, 100},
      {R"({"path":"a.txt","staged":true})", nullptr, 0},
      {R"({"path":"a.txt","version":"v","diffCursor":"d"})", nullptr, 0},
      {R"({"path":"a.txt","version":")" + v100 + R"("})", nullptr, 0},
      {R"({"other":[1,2],"staged":false})", nullptr, 0},
      {R"({"limit":2.5})", &errPageExpired, 0},
      {R"({"limit":0})", &errPageExpired, 0},
      {R"({"limit":201})", &errPageExpired, 0},
      {R"({"limit":-3})", &errPageExpired, 0},
      {R"({"limit":1e300})", &errPageExpired, 0},
      {R"({"limit":18446744073709551615})", &errPageExpired, 0},
      {R"({"limit":"2"})", &errPageExpired, 0},
      {R"({"limit":null})", &errPageExpired, 0},
      {R"({"path":7})", &errPageExpired, 0},
      {R"({"cursor":null})", &errPageExpired, 0},
      {R"({"version":["v"]})", &errPageExpired, 0},
      {R"({"diffCursor":1})", &errPageExpired, 0},
      {R"({"staged":"true"})", &errOutOfScope, 0},
      {R"({"staged":1})", &errOutOfScope, 0},
      {R"({"path":"a.txt","cursor":"c"})", &errPageExpired, 0},
      {R"({"path":"a.txt","limit":5})", &errPageExpired, 0},
      {R"({"version":"v"})", &errPageExpired, 0},
      {R"({"diffCursor":"d"})", &errPageExpired, 0},
      {R"({"path":"a.txt","diffCursor":"d"})", &errPageExpired, 0},
      {R"({"path":"a.txt","version":")" + v101 + R"("})", &errPageExpired, 0},
      {R"({"cursor":")" + v101 + R"("})", &errPageExpired, 0},
      {R"({"path":"a.txt","version":"v","diffCursor":")" + v101 + R"("})", &errPageExpired, 0},
  };
  for (const auto& c : cases) {
    auto value = json::Parse(c.params);
    ASSERT_TRUE(value.ok()) << c.params;
    // A null request is accepted like an empty object, but a null member is refused as a wrong
    // type. A wrong type for "staged" is errOutOfScope; the other refusals in the table are
    // errPageExpired.
    auto got = parseQuery(json::object(&*value));
    if (c.err == nullptr) {
      ASSERT_TRUE(got.ok()) << c.params << ": " << got.error().text();
      // 2 and 2.0 must both give 2, while 2.5, 1e300 and 18446744073709551615 are refused without
      // being rounded or wrapped into range.
      EXPECT_EQ(got->limit, c.limit) << c.params;
    } else {
      ASSERT_FALSE(got.ok()) << c.params;
      EXPECT_TRUE(base::Is(got.error(), *c.err)) << c.params << ": " << got.error().text();
    }
  }
}

}  // namespace
}  // namespace zarn::workspace
