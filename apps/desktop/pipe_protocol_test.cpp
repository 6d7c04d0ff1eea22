/*
 * Checks the pipe's records without a connection: the version chosen for a request, the decoding
 * of requests, and the exact bytes of replies. Each test walks a table of cases, and JSON text
 * goes through the json parser before it reaches the decoder, so a failure there points at the
 * record rules and not at the syntax.
 */
#include "apps/desktop/pipe_protocol.h"

#include <gtest/gtest.h>

namespace zarn::desktop {
namespace {

// The value's truth does not matter, only that it is not null: false and 0 both ask for version 2.
// For an op other than "send" the key has no effect.
TEST(PipeProtocol, SendAsksForVersionTwoOnlyWithANativeQueueValue) {
  struct Case {
    const char* op;
    const char* params;
    int64_t want;
  } cases[] = {
      {"send", R"({"nativeQueue":false})", 2},
      {"send", R"({"nativeQueueStart":0})", 2},
      {"send", R"({"nativeQueue":null})", 1},
      {"send", R"({"text":"hi"})", 1},
      {"steer", R"({"nativeQueue":true})", 1},
  };
  for (const auto& c : cases) {
    auto p = json::ParseObject(c.params);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(requestVersion(c.op, *p), c.want) << c.op << " " << c.params;
  }
}

// A missing key keeps its default and still decodes, while a key of the wrong type fails the whole
// request. 1.5 fails because Version must be held as an integer.
TEST(PipeProtocol, RequestsMatchKeysInAnyCaseAndRefuseWrongTypes) {
  struct Case {
    const char* text;
    bool decodes;
    int64_t version;
    const char* op;
  } cases[] = {
      {R"({"version":1,"op":"ping","params":null})", true, 1, "ping"},
      {R"({"VERSION":3,"Op":"status","Params":{"a":1}})", true, 3, "status"},
      {R"({"Op":"ping"})", true, 0, "ping"},  // missing version: refused later as incompatible
      {"null", true, 0, ""},
      {R"({"Version":"1","Op":"ping"})", false, 0, ""},
      {R"({"Version":1.5,"Op":"ping"})", false, 0, ""},
      {R"({"Version":1,"Op":7})", false, 0, ""},
      {R"({"Version":1,"Op":"x","Params":[1]})", false, 0, ""},
      {"[]", false, 0, ""},
  };
  for (const auto& c : cases) {
    auto v = json::Parse(c.text);
    ASSERT_TRUE(v.ok()) << c.text;
    auto r = decodeRequest(*v);
    ASSERT_EQ(r.has_value(), c.decodes) << c.text;
    // A refused request has no fields to compare.
    if (!r) continue;
    EXPECT_EQ(r->Version, c.version) << c.text;
    EXPECT_EQ(r->Op, c.op) << c.text;
  }
}

TEST(PipeProtocol, RepliesWriteFalsyDataAndLeaveOutWhatIsAbsent) {
  struct Case {
    std::optional<json::Value> data;
    std::string error;
    int64_t ipc;
    const char* want;
  } cases[] = {
      {json::Value(1), "", 3, "{\"data\":1,\"sessionIPC\":3}\n"},
      {json::Value(false), "", 3, "{\"data\":false,\"sessionIPC\":3}\n"},
      {json::Value(0), "", 0, "{\"data\":0}\n"},
      {json::Value(""), "", 3, "{\"data\":\"\",\"sessionIPC\":3}\n"},
      {json::Value(nullptr), "", 3, "{\"sessionIPC\":3}\n"},
      {std::nullopt, "坏<了>", 3, "{\"error\":\"坏\\u003c了\\u003e\",\"sessionIPC\":3}\n"},
  };
  for (const auto& c : cases) {
    reply r;
    r.data = c.data;
    r.error = c.error;
    r.sessionIPC = c.ipc;
    EXPECT_EQ(encodeReply(r), c.want);
    // And it reads back the same.
    auto v = json::Parse(encodeReply(r));
    ASSERT_TRUE(v.ok());
    auto back = decodeReply(*v);
    ASSERT_TRUE(back.ok());
    // Compared as text, since a null data comes back as an absent one and both are written alike.
    EXPECT_EQ(encodeReply(*back), c.want);
  }
}

}  // namespace
}  // namespace zarn::desktop
