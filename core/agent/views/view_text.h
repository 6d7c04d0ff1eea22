// Sizes and cuts of view JSON. Every size, token, version and fingerprint
// of a thread view is computed on the compact encoding (base::json::Canonical:
// sorted members, "<", ">", "&", U+2028, U+2029 and control characters
// escaped, invalid UTF-8 as U+FFFD), and texts are cut by counting the
// bytes each character takes in that encoding instead of re-encoding.
//
//   std::string title = agent::viewText(longTitle, 512);        // ends in "…" when cut
//   std::string shown = agent::replyExcerpt(answer, 4096);       // head "\n…\n" tail
//
// Pure functions; thread-safe. No errors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/json.h"

namespace zarn::agent {

// The bytes the character starting at s[i] takes inside a JSON string, and
// its length in s (an invalid byte is one U+FFFD: 3 bytes, length 1).
struct CharCost {
  int64_t bytes;
  size_t length;
};
CharCost escapedBytes(std::string_view s, size_t i);

// The text whole when its escaped size fits the budget; else cut (at a line
// feed when one lies in the last quarter) and followed by "…".
std::string viewText(std::string_view text, int64_t budget);
// The text whole when it fits half the budget; else a head, "\n…\n" and a
// tail of half the budget each.
std::string replyExcerpt(std::string_view text, int64_t budget);

// The compact encoding of a view value, and its size.
std::string viewJson(const base::json::Value& v);
std::string viewJson(const base::json::Object& o);
std::string viewJson(const base::json::Array& a);
size_t jsonSize(const base::json::Value& v);
size_t jsonSize(const base::json::Object& o);

// Member readers of view requests and records: true only for the JSON bool
// true; the text only for a JSON string, else empty.
bool memberTrue(const base::json::Object& o, std::string_view key);
std::string memberText(const base::json::Object& o, std::string_view key);

}  // namespace zarn::agent
