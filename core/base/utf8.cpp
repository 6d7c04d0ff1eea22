/*
 * Judges a sequence by its lead byte and the bytes after it; validation and repair step through
 * text with that check. The boundary functions look only for continuation bytes, and CutUtf8
 * builds on them.
 */
#include "core/base/utf8.h"

#include <cstdint>

namespace zarn::base {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

bool IsContinuation(char c) { return (static_cast<uint8_t>(c) & 0xC0) == 0x80; }

}  // namespace

size_t Utf8SequenceLength(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<uint8_t>(s[i + k]); };
  // Compared before any later byte is read, so a sequence cut off by the end of the text yields 0.
  const size_t left = s.size() - i;
  const uint8_t c = b(0);
  if (c < 0x80) return 1;
  if (c < 0xC2) return 0;  // stray continuation or overlong two-byte lead
  if (c < 0xE0) return left >= 2 && IsContinuation(s[i + 1]) ? 2 : 0;
  if (c < 0xF0) {
    if (left < 3 || !IsContinuation(s[i + 1]) || !IsContinuation(s[i + 2])) return 0;
    // E0 9F BF would encode U+07FF, which fits in two bytes.
    if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(1) >= 0xA0) return 0;  // UTF-16 surrogate
    return 3;
  }
  if (c < 0xF5) {
    if (left < 4 || !IsContinuation(s[i + 1]) || !IsContinuation(s[i + 2]) ||
        !IsContinuation(s[i + 3])) {
      return 0;
    }
    // F0 8F BF BF would encode U+FFFF, which fits in three bytes.
    if (c == 0xF0 && b(1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && b(1) >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<uint8_t>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t n = Utf8SequenceLength(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string SanitizeUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t run = 0;  // start of the pending run of valid bytes
  for (size_t i = 0; i < s.size();) {
    size_t n = Utf8SequenceLength(s, i);
    if (n != 0) {
      i += n;
      continue;
    }
    out.append(s.substr(run, i - run));
    out.append(kReplacement);
    // Moves on by one byte only, so the following bytes are judged afresh. For "a", FF, "b": "a"
    // and the replacement are appended, run becomes 2, and "b" follows after the loop.
    run = ++i;
  }
  out.append(s.substr(run));
  return out;
}

size_t Utf8BoundaryAtOrAfter(std::string_view s, size_t n) {
  while (n < s.size() && IsContinuation(s[n])) ++n;
  return n < s.size() ? n : s.size();
}

size_t Utf8BoundaryAtOrBefore(std::string_view s, size_t n) {
  // Keeps s[n] below in range. In "a中b", n = 3 steps back over two continuation bytes to 1.
  if (n >= s.size()) return s.size();
  while (n > 0 && IsContinuation(s[n])) --n;
  return n;
}

std::string CutUtf8(std::string_view s, size_t max_bytes) {
  return std::string(s.substr(0, Utf8BoundaryAtOrBefore(s, max_bytes)));
}

}  // namespace zarn::base
