/*
 * Pins the digests to fixed expected values and checks that the different routes to a hash agree:
 * one-shot against streaming, list against vector, and hashFields against digest of the JSON text
 * written out by hand.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/base/crypto.h"
#include "core/base/encoding.h"

namespace zarn::base {
namespace {

std::string Hex(const Sha256Digest& d) { return HexEncode(DigestBytes(d)); }

// At 56 bytes, the padding byte and 8-byte length bring the input to 65, one over SHA-256's
// 64-byte block, so this case needs a second block.
constexpr char kLongInput[] = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
constexpr char kLongDigest[] = "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1";

TEST(Digest, MatchesTheStandardVectors) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {kLongInput, kLongDigest},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(digest(c.in), c.want) << c.in;
    EXPECT_EQ(Hex(Sha256(c.in)), c.want) << c.in;
  }
}

TEST(Digest, StreamingEqualsOneShotAndStartsOverAfterFinish) {
  Sha256Hasher h;
  const std::string in = kLongInput;
  // Feeds the 56 bytes as eight chunks of 7; the null, zero-length update after them must leave
  // the digest unchanged.
  for (size_t i = 0; i < in.size(); i += 7) h.Update(std::string_view(in).substr(i, 7));
  h.Update(nullptr, 0);
  EXPECT_EQ(Hex(h.Finish()), kLongDigest);
  h.Update("abc");
  EXPECT_EQ(Hex(h.Finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256Hasher moved = std::move(h);
  // This is the digest of empty input: Finish had already reset the hasher, and the move carried
  // that fresh state over.
  EXPECT_EQ(Hex(moved.Finish()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Digest, HashFieldsDigestsTheCompactJsonArray) {
  EXPECT_EQ(hashFields({"a", "b"}), "0473ef2dc0d324ab659d3580c1134e9d812035905c4781fdd6d529b0c6860e13");
  EXPECT_EQ(hashFields(std::vector<std::string>{"a", "b"}), hashFields({"a", "b"}));
  // Escaped the writer's way; field boundaries cannot be forged with quotes.
  EXPECT_EQ(hashFields({"<&\"", "x\xE2\x80\xA8"}), digest(R"(["\u003c\u0026\"","x\u2028"])"));
  // The single field is written as ["a\",\"b"], which differs from ["a","b"].
  EXPECT_NE(hashFields({"a\",\"b"}), hashFields({"a", "b"}));
  EXPECT_EQ(hashFields({}), digest("[]"));
}

TEST(Hmac, MatchesRfc4231AndHandlesAnEmptyKey) {
  EXPECT_EQ(Hex(HmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(Hex(HmacSha256("", "")), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(ConstantTimeEqual, ComparesContentAndLength) {
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual("token", "token"));
  EXPECT_FALSE(ConstantTimeEqual("token", "tokem"));
  EXPECT_FALSE(ConstantTimeEqual("token", "token2"));
  // The explicit length keeps the bytes after the NUL; a comparison that stopped there would see
  // "a" twice and return true.
  EXPECT_FALSE(ConstantTimeEqual(std::string("a\0b", 3), std::string("a\0c", 3)));
}

}  // namespace
}  // namespace zarn::base
