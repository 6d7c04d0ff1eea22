#include "core/base/encoding.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace zarn::base {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kBase64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kBase32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// Reverse table of an alphabet: 0xFF marks a byte outside it.
using Table = std::array<uint8_t, 256>;
constexpr Table Reverse(const char* alphabet, size_t n) {
  Table t{};
  for (auto& v : t) v = 0xFF;
  for (size_t i = 0; i < n; ++i) t[static_cast<uint8_t>(alphabet[i])] = static_cast<uint8_t>(i);
  return t;
}
constexpr Table kBase64Rev = Reverse(kBase64, 64);
constexpr Table kBase64UrlRev = Reverse(kBase64Url, 64);
constexpr Table kBase32Rev = Reverse(kBase32, 32);

Error Malformed(const char* what) { return Error(std::string("encoding: malformed ") + what, &kErrEncoding, std::nullopt); }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Packs `bits`-wide symbols; used by both base64 forms and base32.
std::string EncodeBits(std::string_view bytes, const char* alphabet, int bits, bool pad) {
  std::string out;
  uint32_t acc = 0;
  int have = 0;
  const uint32_t mask = (1u << bits) - 1;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    have += 8;
    while (have >= bits) {
      have -= bits;
      out.push_back(alphabet[(acc >> have) & mask]);
    }
  }
  if (have > 0) out.push_back(alphabet[(acc << (bits - have)) & mask]);
  if (pad) {
    const size_t group = bits == 6 ? 4 : 8;
    while (out.size() % group != 0) out.push_back('=');
  }
  return out;
}

// Decodes unpadded symbols; refuses impossible lengths and set unused bits.
Result<std::string> DecodeBits(std::string_view text, const Table& rev, int bits, const char* what) {
  std::string out;
  out.reserve(text.size() * bits / 8);
  uint32_t acc = 0;
  int have = 0;
  for (char c : text) {
    uint8_t v = rev[static_cast<uint8_t>(c)];
    if (v == 0xFF) return Malformed(what);
    acc = (acc << bits) | v;
    have += bits;
    if (have >= 8) {
      have -= 8;
      out.push_back(static_cast<char>((acc >> have) & 0xFF));
    }
  }
  // A whole symbol left over means the text ends inside a byte; any set
  // leftover bit means a second text would decode to the same bytes.
  if (have >= bits || (acc & ((1u << have) - 1)) != 0) return Malformed(what);
  return out;
}

}  // namespace

std::string HexEncode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  }
  return out;
}

Result<std::string> HexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return Malformed("hex");
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = HexValue(text[i]), lo = HexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return Malformed("hex");
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

// OpenSSL's block encoder is several times faster than the bit packer, and
// reply pieces are encoded by the megabyte. Its length is an int: long
// inputs go in slices of whole 3-byte groups.
std::string Base64Encode(std::string_view bytes) {
  constexpr size_t kSlice = size_t{3} << 20;
  std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
  size_t written = 0;
  for (size_t at = 0; at < bytes.size(); at += kSlice) {
    const size_t n = std::min(kSlice, bytes.size() - at);
    written += static_cast<size_t>(
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                        reinterpret_cast<const unsigned char*>(bytes.data() + at), static_cast<int>(n)));
  }
  out.resize(written);
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return Malformed("base64");
  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  return DecodeBits(text.substr(0, text.size() - pad), kBase64Rev, 6, "base64");
}

std::string Base64UrlEncode(std::string_view bytes) { return EncodeBits(bytes, kBase64Url, 6, false); }

Result<std::string> Base64UrlDecode(std::string_view text) {
  return DecodeBits(text, kBase64UrlRev, 6, "base64url");
}

std::string Base32Encode(std::string_view bytes) { return EncodeBits(bytes, kBase32, 5, false); }

Result<std::string> Base32Decode(std::string_view text) {
  return DecodeBits(text, kBase32Rev, 5, "base32");
}

}  // namespace zarn::base
