/*
 * Checks the piece codec against literal JSON and against text written from a JSON tree, then
 * drives the Assembler through joining, cancelling and each of its limits. The codec tests go both
 * ways, so that what is encoded decodes to the same fields. The Assembler tests build Piece values
 * directly with two small helpers and bypass the JSON layer.
 */
#include "core/transport/piece.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/base/encoding.h"
#include "core/base/json.h"

namespace zarn::transport {
namespace {

// Both ids have exactly the 32 bytes the Assembler demands; the decoder itself does not check the
// length.
const std::string kId(32, 'a');
const std::string kOtherId(32, 'b');

// Each refused case differs from a good piece in one respect, so a failure points at one rule. The
// chunk "aGk=" is the base64 of "hi"; the accepted cases also show that null reads as absent and
// that unknown members are ignored.
TEST(Piece, DecodesOnlyWellFormedPieces) {
  struct Case {
    std::string text;
    bool ok;
  };
  const std::string id = "\"" + kId + "\"";
  const std::vector<Case> cases = {
      {R"({"id":)" + id + R"(,"chunk":"aGk=","last":true})", true},
      {R"({"id":)" + id + R"(,"cancel":true})", true},
      {R"({"id":)" + id + R"(,"cancelRead":true,"chunk":null,"last":null})", true},
      {R"({"id":)" + id + R"(,"chunk":"aGk=","extra":[1,2]})", true},
      {R"({"id":)" + id + R"(,"chunk":"aGk=","timing":{"queueMs":3}})", true},
      {R"(not json)", false},
      {R"([1,2])", false},
      {R"({"id":5,"chunk":"aGk="})", false},
      {R"({"id":)" + id + R"(,"chunk":"aGk"})", false},    // padding left out
      {R"({"id":)" + id + R"(,"chunk":"aGl="})", false},   // non-canonical last bits
      {R"({"id":)" + id + R"(,"chunk":"aG k="})", false},  // white space inside
      {R"({"id":)" + id + R"(,"chunk":"aGk-"})", false},   // base64url alphabet
      {R"({"id":)" + id + R"(,"chunk":7})", false},
      {R"({"id":)" + id + R"(,"last":"true"})", false},
      {R"({"id":)" + id + R"(,"cancel":1})", false},
      {R"({"id":)" + id + R"(,"cancelRead":"yes"})", false},
      {R"({"id":)" + id + R"(,"timing":{"queueMs":"3"}})", false},
      {R"({"id":)" + id + R"(,"timing":[]})", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DecodePiece(c.text).ok(), c.ok) << c.text;
  }
}

TEST(Piece, EncodesKeysInOrderAndLeavesOutFalseFlags) {
  Piece p;
  p.id = kId;
  p.chunk = "hi";
  p.last = false;
  EXPECT_EQ(EncodePiece(p), R"({"id":")" + kId + R"(","chunk":"aGk=","last":false})");
  p.last = true;
  // Given with verifyMs first, yet expected with queueMs first: the text follows the order of the
  // Timing container and not that of the initialiser.
  p.timing = Timing{{"verifyMs", 2}, {"queueMs", 1}};
  EXPECT_EQ(
      EncodePiece(p),
      R"({"id":")" + kId + R"(","chunk":"aGk=","last":true,"timing":{"queueMs":1,"verifyMs":2}})");

  // The round trip also shows that a timing survives with the same keys and values.
  auto back = DecodePiece(EncodePiece(p));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->id, kId);
  EXPECT_EQ(back->chunk, "hi");
  EXPECT_TRUE(back->last);
  EXPECT_EQ(back->timing, p.timing);
}

// The text a JSON tree of the piece writes to.
std::string TreeText(const Piece& p) {
  base::json::Object o;
  o["id"] = p.id;
  o["chunk"] = base::Base64Encode(p.chunk);
  o["last"] = p.last;
  if (p.timing) {
    base::json::Object t;
    for (const auto& [k, ms] : *p.timing) t[k] = ms;
    o["timing"] = std::move(t);
  }
  return base::json::Write(o);
}

// Pieces are written straight out, without a JSON tree around the base64:
// the text must be the tree's, escapes of the id and the timing included.
TEST(Piece, WrittenTextIsTheJsonTreeText) {
  struct Case {
    std::string id;
    std::string chunk;
    bool last;
    std::optional<Timing> timing;
  };
  // The chunks cover each base64 ending: "hi" needs one padding character, "x" needs two, and the
  // full 12,000-byte payload becomes 16,000 characters with none. The ids and timing keys hold
  // characters an escaper may treat specially: a quote, a less-than sign and the three-byte
  // U+2028.
  const std::vector<Case> cases = {
      {kId, "hi", false, std::nullopt},
      {kId, std::string(kPiecePayloadBytes, '\xff'), false, std::nullopt},
      {kId, "{\"data\":\"<a&b>\"}", true, Timing{{"queueMs", 1}, {"sendMs", 0}}},
      {std::string(31, 'a') + "\"", "x", true, std::nullopt},
      {std::string(29, 'a') + "\xe2\x80\xa8", "x", false, std::nullopt},
      {std::string(31, 'a') + "<", "x", true, Timing{{"we\"ird", -1}}},
  };
  for (const Case& c : cases) {
    Piece p;
    p.id = c.id;
    p.chunk = c.chunk;
    p.last = c.last;
    p.timing = c.timing;
    const std::string text = EncodeReplyPiece(c.id, c.chunk, c.last, c.timing ? &*c.timing : nullptr);
    EXPECT_EQ(text, TreeText(p)) << c.id;
    // Both encoders must agree, since the receiver cannot tell which one wrote a piece.
    EXPECT_EQ(EncodePiece(p), text) << c.id;
    auto back = DecodePiece(text);
    ASSERT_TRUE(back.ok()) << text;
    EXPECT_EQ(back->id, c.id);
    EXPECT_EQ(back->chunk, c.chunk);
    EXPECT_EQ(back->last, c.last);
    EXPECT_EQ(back->timing, c.timing);
  }
}

Piece Part(const std::string& id, std::string chunk, bool last) {
  Piece p;
  p.id = id;
  p.chunk = std::move(chunk);
  p.last = last;
  return p;
}

// Leaves the chunk empty and last false, the only form of cancel the Assembler accepts.
Piece Cancel(const std::string& id) {
  Piece p;
  p.id = id;
  p.cancel = true;
  return p;
}

TEST(Assembler, JoinsPiecesAndOnlyTheLastCompletes) {
  Assembler a;
  auto single = a.Accept(Part(kOtherId, "whole", true));
  ASSERT_TRUE(single.ok());
  // The first star opens the Result and the second the optional, which is why the partial cases
  // below test has_value() after ok().
  EXPECT_EQ(**single, "whole");
  EXPECT_EQ(a.partials(), 0u);  // one piece never counts as partial

  for (const char* part : {"one,", "two,"}) {
    auto r = a.Accept(Part(kId, part, false));
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->has_value());
  }
  EXPECT_EQ(a.partials(), 1u);
  // "one," and "two," are 4 bytes each; the ids are not counted.
  EXPECT_EQ(a.total(), 8u);
  auto done = a.Accept(Part(kId, "three", true));
  ASSERT_TRUE(done.ok());
  EXPECT_EQ(**done, "one,two,three");
  EXPECT_EQ(a.partials(), 0u);
  EXPECT_EQ(a.total(), 0u);
}

TEST(Assembler, CancelDropsThePartialAndTheIdStartsAfresh) {
  Assembler a;
  ASSERT_TRUE(a.Accept(Part(kId, "stale", false)).ok());
  auto c = a.Accept(Cancel(kId));
  ASSERT_TRUE(c.ok());
  EXPECT_FALSE(c->has_value());
  EXPECT_EQ(a.total(), 0u);
  EXPECT_EQ(a.partials(), 0u);
  // Had the cancel left "stale" behind, this would complete as "stalenew".
  auto fresh = a.Accept(Part(kId, "new", true));
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(**fresh, "new");
  // A cancel for an id with nothing held is accepted and does nothing.
  EXPECT_TRUE(a.Accept(Cancel(kOtherId)).ok());
}

TEST(Assembler, RefusesBrokenRules) {
  struct Case {
    const char* name;
    Piece piece;
  };
  // These two start from a valid cancel and break one rule each, so the refusal can only come from
  // that change.
  Piece cancel_with_chunk = Cancel(kId);
  cancel_with_chunk.chunk = "x";
  Piece cancel_with_last = Cancel(kId);
  cancel_with_last.last = true;
  const std::vector<Case> cases = {
      {"short id", Part(std::string(31, 'a'), "x", true)},
      {"long id", Part(std::string(33, 'a'), "x", true)},
      {"empty chunk", Part(kId, "", false)},
      {"empty last chunk", Part(kId, "", true)},
      {"cancel with a chunk", cancel_with_chunk},
      {"cancel with last", cancel_with_last},
  };
  for (const Case& c : cases) {
    // A fresh Assembler for each case keeps one case's state from deciding the next.
    Assembler a;
    EXPECT_FALSE(a.Accept(c.piece).ok()) << c.name;
  }
}

TEST(Assembler, HoldsAtMostSixteenPartialMessages) {
  Assembler a;
  for (int i = 0; i < 16; ++i) {
    std::string id(32, 'a');
    // The first byte runs from 'A' to 'P', giving 16 distinct ids of the right length.
    id[0] = static_cast<char>('A' + i);
    ASSERT_TRUE(a.Accept(Part(id, "x", false)).ok()) << i;
  }
  // A message of one piece and a further piece of a held id still pass.
  EXPECT_TRUE(a.Accept(Part(std::string(32, 'z'), "x", true)).ok());
  // This is the id of the first round, so it extends a held message and needs no new place.
  EXPECT_TRUE(a.Accept(Part(std::string("A") + std::string(31, 'a'), "y", false)).ok());
  // A seventeenth id whose message is not complete would need a place of its own, so it is
  // refused.
  EXPECT_FALSE(a.Accept(Part(std::string(32, 'y'), "x", false)).ok());
}

TEST(Assembler, HoldsAtMostEightyMebibytesInAll) {
  Assembler a;
  // Two halves of 40 MiB reach the limit exactly, which also shows that the limit itself is still
  // allowed.
  const std::string big(kMaxPartialBytes / 2, 'x');
  ASSERT_TRUE(a.Accept(Part(kId, big, false)).ok());
  ASSERT_TRUE(a.Accept(Part(kOtherId, big, false)).ok());
  EXPECT_EQ(a.total(), kMaxPartialBytes);
  // Even a last piece may not grow what is held beyond the limit.
  EXPECT_FALSE(a.Accept(Part(kId, "x", true)).ok());
  // The byte limit is tested before the one-piece shortcut, so even a message that would never be
  // stored is refused while the Assembler is full.
  EXPECT_FALSE(a.Accept(Part(std::string(32, 'c'), "x", true)).ok());
  // Dropping the other message frees 40 MiB, enough for the piece that was refused above.
  ASSERT_TRUE(a.Accept(Cancel(kOtherId)).ok());
  auto done = a.Accept(Part(kId, "x", true));
  ASSERT_TRUE(done.ok());
  // 41,943,040 held bytes plus 1: the refused last piece had neither dropped the partial message
  // nor added to it.
  EXPECT_EQ((*done)->size(), big.size() + 1);
}

}  // namespace
}  // namespace zarn::transport
