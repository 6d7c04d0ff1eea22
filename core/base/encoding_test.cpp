/*
 * Tests the hex, base64, base64url and base32 functions in both directions. Short vectors fix the
 * exact text for each format, long inputs compare the two base64 encoders with each other, and a
 * table of bad texts checks that decoders fail with kErrEncoding. Round trips then cover different
 * tail lengths.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/base/encoding.h"

namespace zarn::base {
namespace {

// RFC 4648 section 10, base32 without its padding.
struct Vector {
  // One byte string and its expected text in each of the four encodings.
  std::string raw, hex, b64, b64url, b32;
};
// The last row reaches the two symbols on which the base64 alphabets differ: fb ff 00 splits into
// the 6-bit values 62, 63, 60 and 0, giving "+/8A" or "-_8A". Its explicit length of 4 keeps the
// zero byte, at which a plain C string would end.
const Vector kVectors[] = {
    {"", "", "", "", ""},
    {"f", "66", "Zg==", "Zg", "MY"},
    {"fo", "666f", "Zm8=", "Zm8", "MZXQ"},
    {"foo", "666f6f", "Zm9v", "Zm9v", "MZXW6"},
    {"foob", "666f6f62", "Zm9vYg==", "Zm9vYg", "MZXW6YQ"},
    {"fooba", "666f6f6261", "Zm9vYmE=", "Zm9vYmE", "MZXW6YTB"},
    {"foobar", "666f6f626172", "Zm9vYmFy", "Zm9vYmFy", "MZXW6YTBOI"},
    {std::string("\xfb\xff\x00\x10", 4), "fbff0010", "+/8AEA==", "-_8AEA", "7P7QAEA"},
};

TEST(Encoding, EncodesAndDecodesTheRfc4648Vectors) {
  for (const auto& v : kVectors) {
    EXPECT_EQ(HexEncode(v.raw), v.hex);
    EXPECT_EQ(Base64Encode(v.raw), v.b64);
    EXPECT_EQ(Base64UrlEncode(v.raw), v.b64url);
    EXPECT_EQ(Base32Encode(v.raw), v.b32);
    auto hex = HexDecode(v.hex);
    auto b64 = Base64Decode(v.b64);
    auto url = Base64UrlDecode(v.b64url);
    auto b32 = Base32Decode(v.b32);
    // Stops before the dereferences below, since a failed Result holds no value.
    ASSERT_TRUE(hex.ok() && b64.ok() && url.ok() && b32.ok()) << v.hex;
    EXPECT_EQ(*hex, v.raw);
    EXPECT_EQ(*b64, v.raw);
    EXPECT_EQ(*url, v.raw);
    EXPECT_EQ(*b32, v.raw);
  }
}

// Long inputs are encoded in slices: the text must be the same as one
// encoding of the whole, with padding only at the very end.
TEST(Encoding, Base64OfLongInputsMatchesTheUrlFormAndRoundTrips) {
  // The sizes are one full slice, a full slice plus one byte (two '=' at the end), and two full
  // slices plus two bytes (one '=').
  for (size_t n : {size_t{3} << 20, (size_t{3} << 20) + 1, (size_t{6} << 20) + 2}) {
    std::string raw(n, '\0');
    // Without the i / 7 term the bytes would repeat every 256, and as 3 MiB is a multiple of 256,
    // both full slices would be equal and a wrong slice offset would go unnoticed.
    for (size_t i = 0; i < n; ++i) raw[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
    std::string b64 = Base64Encode(raw);
    std::string url = Base64UrlEncode(raw);
    // Every started group of 3 bytes gives 4 symbols: 3145729 bytes make 1048577 groups and
    // 4194308 characters.
    ASSERT_EQ(b64.size(), (n + 2) / 3 * 4) << n;
    // The url form shares the packing but not the code: same symbols apart
    // from the two alphabet letters and the padding.
    std::string mapped = b64;
    for (char& c : mapped) c = c == '+' ? '-' : c == '/' ? '_' : c;
    // Erases from just after the last symbol that is not '=', which drops the padding and leaves
    // unpadded text unchanged.
    mapped.erase(mapped.find_last_not_of('=') + 1);
    EXPECT_EQ(mapped, url) << n;
    auto back = Base64Decode(b64);
    ASSERT_TRUE(back.ok()) << n;
    EXPECT_EQ(*back, raw) << n;
  }
}

TEST(Encoding, HexDecodeAcceptsEitherCase) {
  auto r = HexDecode("AbCd09");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "\xab\xcd\x09");
}

TEST(Encoding, DecodersRefuseEveryVariantText) {
  using Decoder = Result<std::string> (*)(std::string_view);
  // The reason in why is only printed when a decoder accepts the text. For "Zh", 'h' is 33, binary
  // 100001, and its low four bits are left over and not zero; 'g' is 32 and leaves zeros, so "Zg"
  // is the one accepted form. "MZXW6Y" carries 30 bits, three bytes and 6 spare bits, which is
  // more than a whole base32 symbol.
  struct Case {
    Decoder decode;
    const char* text;
    const char* why;
  } cases[] = {
      {HexDecode, "abc", "odd length"},
      {HexDecode, "zz", "not hex"},
      {HexDecode, "0x12", "prefix"},
      {Base64Decode, "Zg", "padding missing"},
      {Base64Decode, "Zg=", "length not a multiple of 4"},
      {Base64Decode, "Zh==", "unused bits set"},
      {Base64Decode, "Zm9=", "unused bits set"},
      {Base64Decode, "Zm9v\n", "whitespace"},
      {Base64Decode, "Zm 9v", "whitespace"},
      {Base64Decode, "Z===", "three pads"},
      {Base64Decode, "Zm9v====", "a whole padding group"},
      {Base64Decode, "Zg==Zg==", "padding inside"},
      {Base64Decode, "-_8A", "url alphabet"},
      {Base64UrlDecode, "Zg==", "padding"},
      {Base64UrlDecode, "Z", "one symbol cannot end a byte"},
      {Base64UrlDecode, "Zh", "unused bits set"},
      {Base64UrlDecode, "+/8A", "standard alphabet"},
      {Base32Decode, "my", "lower case"},
      {Base32Decode, "MY======", "padding"},
      {Base32Decode, "M", "impossible length"},
      {Base32Decode, "MZX", "impossible length"},
      {Base32Decode, "MZXW6Y", "impossible length"},
      {Base32Decode, "MZ", "unused bits set"},
      {Base32Decode, "MY1", "not in the alphabet"},
  };
  for (const auto& c : cases) {
    auto r = c.decode(c.text);
    // Has to stop the test on success, because error() may only be called on a failed Result.
    ASSERT_FALSE(r.ok()) << c.text << ": " << c.why;
    EXPECT_TRUE(Is(r.error(), kErrEncoding));
  }
}

TEST(Encoding, RoundTripsEveryByteValue) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // Steps of 37 give lengths 0, 37, 74 up to 222, which leave every remainder modulo 3 and modulo
  // 5, so each possible tail of a base64 and a base32 group is tried.
  for (size_t n = 0; n <= all.size(); n += 37) {
    const std::string s = all.substr(0, n);
    EXPECT_EQ(*HexDecode(HexEncode(s)), s);
    EXPECT_EQ(*Base64Decode(Base64Encode(s)), s);
    EXPECT_EQ(*Base64UrlDecode(Base64UrlEncode(s)), s);
    EXPECT_EQ(*Base32Decode(Base32Encode(s)), s);
  }
}

}  // namespace
}  // namespace zarn::base
