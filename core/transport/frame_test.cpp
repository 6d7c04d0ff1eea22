// Decoding inbound frames and the exact form of outbound ones.
#include "core/transport/frame.h"

#include <gtest/gtest.h>

#include "core/base/json.h"

namespace zarn::transport {
namespace {

// Key case is mixed both at the top level and inside ICE, so an exact-case lookup in any of the
// readers used there would leave a field empty. The unknown member is itself an object, to show
// that ignored values need no particular shape.
TEST(Frame, DecodesEveryFieldWithoutRegardToCase) {
  auto f = decodeFrame(R"({"type":"offer","id":"abc","LOGIN":"u@x","sdp":"{\"type\":\"offer\"}",
      "valid":true,"DELTA":true,"trickle":true,"done":true,"from":7,"candidates":["candidate:1"],
      "ice":[{"URLS":["turn:t:3478"],"username":"u","credential":"p"},
             {"urls":["turn:o:3478"],"credentialType":"oauth",
              "credential":{"MACKey":"mk","AccessToken":"at"}}],
      "unknown":{"nested":[1,2]}})");
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->Type, "offer");
  EXPECT_EQ(f->ID, "abc");
  EXPECT_EQ(f->Login, "u@x");
  // Decoding removes one level of escaping; the inner JSON stays unparsed text.
  EXPECT_EQ(f->SDP, R"({"type":"offer"})");
  EXPECT_TRUE(f->Valid);
  EXPECT_TRUE(f->Delta);
  EXPECT_TRUE(f->Trickle);
  EXPECT_TRUE(f->Done);
  EXPECT_EQ(f->From, 7);
  EXPECT_EQ(f->Candidates, std::vector<std::string>{"candidate:1"});
  ASSERT_EQ(f->ICE.size(), 2u);
  // The values follow the declaration order of IceServer: urls, username, credential, macKey,
  // accessToken, credentialType. Swapping string fields there would still compile but shift these
  // values.
  EXPECT_EQ(f->ICE[0], (IceServer{{"turn:t:3478"}, "u", "p", "", "", ""}));
  EXPECT_EQ(f->ICE[1], (IceServer{{"turn:o:3478"}, "", "", "mk", "at", "oauth"}));
}

TEST(Frame, NullAndAbsentMembersAreEmpty) {
  auto f = decodeFrame(R"({"Type":"lease","ID":null,"From":null,"ICE":null,"Candidates":null})");
  ASSERT_TRUE(f.ok());
  // Equality covers every field, so members the message does not mention are checked too.
  EXPECT_EQ(*f, (Frame{.Type = "lease"}));
  auto empty = decodeFrame("{}");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, Frame{});
}

// The first cases are not a single JSON object; the others give one member a wrong type or range.
// 3.0 is refused for its notation, not its value, and the last case has a second object after a
// complete one.
TEST(Frame, RefusesWhatDoesNotDecode) {
  const char* cases[] = {
      "",
      "not json",
      "[]",
      "null",
      R"("ready")",
      R"({"Type":1})",
      R"({"Type":"checked","Valid":"true"})",
      R"({"Type":"checked","Valid":1})",
      R"({"Type":"iceBatch","From":1.5})",
      R"({"Type":"iceBatch","From":3.0})",
      R"({"Type":"iceBatch","From":"3"})",
      R"({"Type":"iceBatch","From":9223372036854775808})",
      R"({"Type":"iceBatch","Candidates":"candidate:1"})",
      R"({"Type":"iceBatch","Candidates":[1]})",
      R"({"Type":"offer","ICE":{}})",
      R"({"Type":"offer","ICE":["turn:x"]})",
      R"({"Type":"offer","ICE":[{"urls":"turn:x"}]})",
      R"({"Type":"offer","ICE":[{"credential":5}]})",
      R"({"Type":"ready","Trickle":"yes"})",
      R"({"Type":"ready"} {"Type":"ready"})",
  };
  for (const char* text : cases) {
    auto f = decodeFrame(text);
    EXPECT_FALSE(f.ok()) << text;
    // error() is read only on failure, so a text that decodes unexpectedly is reported and the
    // loop goes on.
    if (!f.ok()) {
      EXPECT_TRUE(base::Is(f.error(), errBadFrame)) << text;
    }
  }
  // The range is lopsided: -9223372036854775808 fits int64_t, while the same digits without the
  // sign are refused above.
  auto lowest = decodeFrame(R"({"From":-9223372036854775808})");
  ASSERT_TRUE(lowest.ok());
  EXPECT_EQ(lowest->From, INT64_MIN);
}

// Whole texts are compared, so a key added, dropped, renamed or moved in a builder fails here.
TEST(Frame, OutboundFramesCarryExactlyTheirKeys) {
  using base::json::Write;
  const std::string id(40, 'a');
  EXPECT_EQ(Write(checkFrame(id, "u@x")), R"({"Type":"check","ID":")" + id + R"(","Login":"u@x"})");
  EXPECT_EQ(Write(deniedFrame("o1")), R"({"Type":"answer","ID":"o1","Denied":true})");
  // The fourth time is unset and its key is missing, while the fifth is written as firstRelayMs 4.
  EXPECT_EQ(Write(answerFrame("o1", R"({"type":"answer","sdp":"v=0"})", {1, 2, 3, std::nullopt, 4})),
            R"({"Type":"answer","ID":"o1","SDP":"{\"type\":\"answer\",\"sdp\":\"v=0\"}",)"
            R"("Timing":{"verifyMs":1,"setupMs":2,"gatherMs":3,"firstRelayMs":4}})");
  EXPECT_EQ(Write(iceCandidateFrame("n1", "u", 2, "candidate:x", 15)),
            R"({"Type":"iceCandidate","ID":"n1","Login":"u","From":2,"Candidate":"candidate:x",)"
            R"("Done":false,"Elapsed":15})");
  EXPECT_EQ(Write(iceCandidateFrame("n1", "u", 3, "", 20)),
            R"({"Type":"iceCandidate","ID":"n1","Login":"u","From":3,"Candidate":"","Done":true,"Elapsed":20})");

  overview::Beat full;
  // emplace() sets an empty list, hence Items [] rather than null; removed is left unset and comes
  // out as null.
  full.items.emplace();
  EXPECT_EQ(Write(heartbeatFrame("PC", full)),
            R"({"Type":"heartbeat","Name":"PC","Items":[],"Seq":0,"Removed":null})");
  // The reverse of the beat above: items unset, removed set.
  overview::Beat delta;
  delta.seq = 4;
  delta.removed = std::vector<std::string>{"r1"};
  EXPECT_EQ(Write(heartbeatFrame("PC", delta)),
            R"({"Type":"heartbeat","Name":"PC","Items":null,"Seq":4,"Removed":["r1"]})");
  overview::Beat one;
  one.seq = 1;
  // The empty first field is the project id, and its key is left out of the encoded event.
  one.items = std::vector<overview::Event>{{"", "abcdefghijklmnop", "running", 5}};
  EXPECT_EQ(Write(heartbeatFrame("PC", one)),
            R"({"Type":"heartbeat","Name":"PC","Items":[{"id":"abcdefghijklmnop","status":"running",)"
            R"("updatedAt":5}],"Seq":1,"Removed":null})");
}

}  // namespace
}  // namespace zarn::transport
