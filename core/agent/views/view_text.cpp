/*
 * Cuts text to a budget counted in JSON-escaped bytes, without encoding it. escapedBytes prices
 * the character at an index, and viewText spends the budget on those prices from the front until
 * one does not fit. replyExcerpt takes its head from viewText, then walks back from the end with
 * lastChar, which prices the tail by the same rules. The remaining functions write or measure JSON
 * values and read members.
 */
#include "core/agent/views/view_text.h"

#include "core/base/utf8.h"

namespace zarn::agent {
namespace json = base::json;
namespace {

constexpr std::string_view kEllipsis = "…";
constexpr std::string_view kJoin = "\n…\n";

int64_t asciiCost(unsigned char c) {
  switch (c) {
    case '"':
    case '\\':
    case '\b':
    case '\t':
    case '\n':
    case '\f':
    case '\r':
      return 2;
    case '<':
    case '>':
    case '&':
      return 6;
    default:
      return c < 0x20 ? 6 : 1;
  }
}

int64_t sequenceCost(std::string_view s, size_t i, size_t n) {
  if (n == 3 && static_cast<unsigned char>(s[i]) == 0xE2 &&
      static_cast<unsigned char>(s[i + 1]) == 0x80 &&
      (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
       static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
    return 6;  // U+2028, U+2029
  }
  return static_cast<int64_t>(n);
}

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The character that ends at s[end - 1], as the forward walk would decode it.
CharCost lastChar(std::string_view s, size_t end) {
  // Needs end >= 1. Steps back over at most three continuation bytes to a possible lead; if the
  // sequence there does not stop exactly at end, the last byte counts alone as invalid.
  size_t q = end - 1;
  while (q > 0 && end - q < 4 && continuation(static_cast<unsigned char>(s[q]))) --q;
  const size_t n = base::Utf8SequenceLength(s, q);
  if (n == end - q) return escapedBytes(s, q);
  return CharCost{3, 1};
}

}  // namespace

CharCost escapedBytes(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return CharCost{asciiCost(c), 1};
  const size_t n = base::Utf8SequenceLength(s, i);
  if (n == 0) return CharCost{3, 1};  // U+FFFD
  return CharCost{sequenceCost(s, i, n), n};
}

std::string viewText(std::string_view text, int64_t budget) {
  for (size_t i = 0; i < text.size();) {
    const CharCost c = escapedBytes(text, i);
    if (budget - c.bytes < 0) {
      // At i == 0, i - 1 would wrap and rfind would search the whole text. With i = 9 a line feed
      // must lie past 27 / 4 = 6: one at 8 becomes the cut, one at 2 does not.
      const size_t lf = i == 0 ? std::string_view::npos : text.rfind('\n', i - 1);
      const size_t cut = lf != std::string_view::npos && lf > 3 * i / 4 ? lf : i;
      std::string out(text.substr(0, cut));
      out += kEllipsis;
      return out;
    }
    budget -= c.bytes;
    i += c.length;
  }
  return std::string(text);
}

std::string replyExcerpt(std::string_view text, int64_t budget) {
  std::string head = viewText(text, budget / 2);
  // Equal sizes alone do not prove the text whole: "abcd" with budget 2 gives "a…", also four
  // bytes.
  if (head.size() == text.size() && head == text) return head;
  int64_t allowance = budget / 2;
  size_t start = text.size();
  while (start > head.size()) {
    const CharCost c = lastChar(text, start);
    // Keeps the tail's start past head.size(), which is never before the cut, so the tail cannot
    // repeat text from the head.
    if (start - c.length <= head.size() || allowance - c.bytes < 0) break;
    allowance -= c.bytes;
    start -= c.length;
  }
  head += kJoin;
  head.append(text.substr(start));
  return head;
}

std::string viewJson(const json::Value& v) { return json::Canonical(v); }
std::string viewJson(const json::Object& o) { return json::Canonical(o); }
std::string viewJson(const json::Array& a) {
  return json::Write(a, json::WriteOptions{true, true});
}

// Member order does not change the length, so sizes skip the sorting.
size_t jsonSize(const json::Value& v) { return json::Write(v).size(); }
size_t jsonSize(const json::Object& o) { return json::Write(o).size(); }

bool memberTrue(const json::Object& o, std::string_view key) {
  const json::Value* v = json::Find(&o, key);
  return v != nullptr && v->is_bool() && v->get_bool();
}

std::string memberText(const json::Object& o, std::string_view key) {
  const json::Value* v = json::Find(&o, key);
  return v != nullptr && v->is_string() ? json::str(v) : "";
}

}  // namespace zarn::agent
