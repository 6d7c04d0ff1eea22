/*
 * Text is decoded one code point at a time, mapped through a range table and encoded again. The
 * lookup is a binary search, so the table must be sorted by first and its ranges must not overlap.
 * Bytes that do not decode bypass the mapping and are copied.
 */
#include "core/sys/internal/simple_lower.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace zarn::sys::internal {
namespace {

// Both ends are inclusive, and delta is added to the code point. The stride is used as a divisor,
// so it must not be 0.
struct LowerRange {
  char32_t first, last;
  int32_t delta;
  uint8_t stride;  // 2: only every other code point, from first
};

constexpr LowerRange kRanges[] = {
#include "core/sys/internal/simple_lower_table.inc"
};

// Decodes one well-formed UTF-8 sequence at s; 0 length when malformed.
size_t Decode(std::string_view s, char32_t* out) {
  // Reads s[0] unchecked, so the caller must pass a non-empty view. The cast keeps bytes from 0x80
  // up from turning negative where char is signed.
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) {
    *out = c;
    return 1;
  }
  size_t len;
  char32_t cp, min;
  if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  // Below min the sequence is overlong, such as C0 AF for "/". Accepting it would re-encode it as
  // the short form and make two different inputs equal.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  *out = cp;
  return len;
}

void Encode(char32_t cp, std::string* out) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

char32_t SimpleLower(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  // The last range that starts at or before c.
  auto it = std::upper_bound(std::begin(kRanges), std::end(kRanges), c,
                             [](char32_t v, const LowerRange& r) { return v < r.first; });
  if (it == std::begin(kRanges)) return c;
  const LowerRange& r = *std::prev(it);
  // In a range from 0x100 to 0x12E with stride 2 and delta 1, 0x102 becomes 0x103, while 0x103 is
  // an odd distance from first and stays.
  if (c > r.last || (c - r.first) % r.stride != 0) return c;
  return static_cast<char32_t>(static_cast<int32_t>(c) + r.delta);
}

std::string SimpleLowerUtf8(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  while (!utf8.empty()) {
    char32_t cp;
    size_t len = Decode(utf8, &cp);
    if (len == 0) {
      out.push_back(utf8[0]);
      // Only one byte is skipped, so a valid sequence right after a broken one is still decoded.
      utf8.remove_prefix(1);
      continue;
    }
    Encode(SimpleLower(cp), &out);
    utf8.remove_prefix(len);
  }
  return out;
}

}  // namespace zarn::sys::internal
