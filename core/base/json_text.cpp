// Escape handling shared by the parser and the raw-token scanner.
#include <cstdint>
#include <optional>

#include "core/base/json_internal.h"
#include "core/base/utf8.h"

namespace zarn::base::json::internal {
namespace {

// Reads four hex digits from i, so "00e9" gives 233. It returns -1 if the text ends early or a
// digit is bad; IsHigh and IsLow are both false for -1, so callers may pass the result straight
// on.
int Hex4(std::string_view t, size_t i) {
  if (i + 4 > t.size()) return -1;
  int v = 0;
  for (size_t k = i; k < i + 4; ++k) {
    const char c = t[k];
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

bool IsHigh(int u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLow(int u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

std::optional<std::string> ReplaceLoneSurrogates(std::string_view t) {
  std::string out;
  bool changed = false;
  size_t copied = 0;
  // Stopping one short of the end guarantees that a backslash always has a following character to
  // look at.
  for (size_t i = 0; i + 1 < t.size(); ++i) {
    if (t[i] != '\\') continue;
    if (t[i + 1] != 'u') {
      ++i;  // skips the escaped character, so "\\u" is not an escape
      continue;
    }
    const int u = Hex4(t, i + 2);
    // Bad hex is left as it is for the parser to refuse, and ordinary escapes need no change.
    if (u < 0 || (!IsHigh(u) && !IsLow(u))) continue;
    if (IsHigh(u) && i + 7 < t.size() && t[i + 6] == '\\' && t[i + 7] == 'u' && IsLow(Hex4(t, i + 8))) {
      // A valid pair is 12 characters long; the loop's own step adds the last one.
      i += 11;
      continue;
    }
    out.append(t.substr(copied, i - copied));
    out.append("\\ufffd");
    copied = i + 6;
    i += 5;
    changed = true;
  }
  // nullopt tells ParseOrRepair that a second attempt would be pointless.
  if (!changed) return std::nullopt;
  out.append(t.substr(copied));
  return out;
}

std::string DecodeKey(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  // Appends one code point as UTF-8 in one to four bytes: U+00E9 becomes C3 A9.
  const auto put = [&out](uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | cp >> 6));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | cp >> 12));
      out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | cp >> 18));
      out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  };
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '\\' || i + 1 >= in.size()) {
      out.push_back(in[i]);
      continue;
    }
    const char e = in[++i];
    switch (e) {
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        const int u = Hex4(in, i + 1);
        if (u < 0) {
          out.push_back(e);  // not reached for validated text
          break;
        }
        // Leaves i on the last hex digit, so a following escape would begin at i + 1.
        i += 4;
        if (IsHigh(u) && i + 2 < in.size() && in[i + 1] == '\\' && in[i + 2] == 'u' && IsLow(Hex4(in, i + 3))) {
          // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200, which is
          // U+1F600.
          put(0x10000 + ((static_cast<uint32_t>(u) - 0xD800) << 10) + (static_cast<uint32_t>(Hex4(in, i + 3)) - 0xDC00));
          i += 6;
        } else if (IsHigh(u) || IsLow(u)) {
          put(0xFFFD);
        } else {
          put(static_cast<uint32_t>(u));
        }
        break;
      }
      default: out.push_back(e); break;  // " \ /
    }
  }
  // Repair runs on the complete decoded name, as the parser's handler does, so that both arrive at
  // the same key and RawToken can match it.
  return ValidUtf8(out) ? out : SanitizeUtf8(out);
}

}  // namespace zarn::base::json::internal
