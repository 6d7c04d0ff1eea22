// UTF-8 helpers: validity, repair and cutting at character boundaries.
//
//   std::string shown = base::CutUtf8(output, 16384);       // never splits a character
//   size_t end = base::Utf8BoundaryAtOrAfter(diff, 32768);
//   std::string clean = base::SanitizeUtf8(bytes);            // invalid bytes -> U+FFFD
//
// A character boundary is the start or end of the text or any byte that is
// not a continuation byte (10xxxxxx), so cutting works on invalid text too.
// Repair replaces every byte that does not begin a valid sequence with one
// U+FFFD, the same rule the JSON writer uses.
//
// Pure functions; thread-safe. No errors.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zarn::base {

// The length (1 to 4) of the valid UTF-8 sequence that starts at s[i], or 0
// when none does (overlong forms, surrogates and values above U+10FFFF are
// invalid). i must be < s.size().
size_t Utf8SequenceLength(std::string_view s, size_t i);

bool ValidUtf8(std::string_view s);
std::string SanitizeUtf8(std::string_view s);

// The first character boundary at or after n (s.size() when none).
size_t Utf8BoundaryAtOrAfter(std::string_view s, size_t n);
// The last character boundary at or before n (n is clamped to s.size()).
size_t Utf8BoundaryAtOrBefore(std::string_view s, size_t n);
// The longest prefix of at most max_bytes bytes that ends at a boundary.
std::string CutUtf8(std::string_view s, size_t max_bytes);

}  // namespace zarn::base
