/*
 * Checks Ed25519Verify against published vectors and against inputs that differ slightly from
 * them. Keys, messages and signatures are written as hex and decoded to raw bytes before each
 * call. One test changes one input at a time and expects a refusal, the other builds a second
 * encoding of a valid signature by arithmetic on its bytes.
 */
#include "core/base/ed25519.h"

#include <gtest/gtest.h>

#include <string>

#include "core/base/crypto.h"
#include "core/base/encoding.h"

namespace zarn::base {
namespace {

// Dereferences the decode result without testing it, so the argument has to be well-formed hex.
std::string Hex(std::string_view h) { return *HexDecode(h); }

struct Vector {
  const char* name;
  // The key and signature stay as hex text until a test decodes them, while message already holds
  // raw bytes.
  const char* key;
  std::string message;
  const char* signature;
};

// RFC 8032, section 7.1.
std::vector<Vector> Rfc8032() {
  return {
      {"TEST 1", "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe"
       "24655141438e7a100b"},
      {"TEST 2", "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", Hex("72"),
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302a"
       "eeb00d291612bb0c00"},
      {"TEST 3", "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", Hex("af82"),
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed2"
       "8dc027beceea1ec40a"},
      {"TEST SHA(abc)", "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
       Hex("ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643c"
           "e80e2a9ac94fa54ca49f"),
       "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac1"
       "7ad9bef1177331a704"},
  };
}

TEST(Ed25519, VerifiesTheRfc8032VectorsAndNothingNearThem) {
  for (const Vector& v : Rfc8032()) {
    SCOPED_TRACE(v.name);
    // Decoding gives the 32 and 64 raw bytes that Ed25519Verify expects, not the 64 and 128 hex
    // digits.
    const std::string key = Hex(v.key), sig = Hex(v.signature);
    EXPECT_TRUE(Ed25519Verify(key, v.message, sig));

    EXPECT_FALSE(Ed25519Verify(key, v.message + "x", sig));
    // Each variant starts from a fresh copy, so a refusal can be put down to that single change.
    // Byte 5 lies in the first half of the signature, R; the second half, S, is covered by the
    // other test.
    std::string flipped = sig;
    flipped[5] = static_cast<char>(flipped[5] ^ 1);
    EXPECT_FALSE(Ed25519Verify(key, v.message, flipped));
    std::string other_key = key;
    other_key[0] = static_cast<char>(other_key[0] ^ 1);
    EXPECT_FALSE(Ed25519Verify(other_key, v.message, sig));
    // Lengths one byte short and one byte long must both fail; the extra byte is a zero, so
    // ignoring trailing zeros would show up here.
    EXPECT_FALSE(Ed25519Verify(key, v.message, sig.substr(0, 63)));
    EXPECT_FALSE(Ed25519Verify(key, v.message, sig + std::string(1, '\0')));
    EXPECT_FALSE(Ed25519Verify(key.substr(0, 31), v.message, sig));
    EXPECT_FALSE(Ed25519Verify(std::string(32, '\0'), v.message, sig));
  }
}

TEST(Ed25519, RefusesTheSameSignatureWithSPlusTheGroupOrder) {
  // Accepting S + L would let anyone mint a second valid signature.
  const Vector v = Rfc8032()[0];
  std::string sig = Hex(v.signature);
  // The group order L as 32 little-endian bytes, the same byte order as S in the signature, so
  // both can be added from index 0 upwards.
  const std::string l = Hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  unsigned carry = 0;
  // Schoolbook addition over bytes 32 to 63, where S lies. The first step is 0x5f + 0xed = 0x14c:
  // 0x4c is stored and 1 carried into the next byte.
  for (size_t i = 0; i < 32; ++i) {
    unsigned sum = static_cast<unsigned char>(sig[32 + i]) + static_cast<unsigned char>(l[i]) + carry;
    sig[32 + i] = static_cast<char>(sum & 0xff);
    carry = sum >> 8;
  }
  // A carry out of the top byte would mean the sum did not fit in 32 bytes, and the signature
  // would no longer hold S + L.
  ASSERT_EQ(carry, 0u);
  EXPECT_FALSE(Ed25519Verify(Hex(v.key), v.message, sig));
}

}  // namespace
}  // namespace zarn::base
