// Unicode simple lower-case mapping over UTF-8 text. Internal to core/sys.
#pragma once

#include <string>
#include <string_view>

namespace zarn::sys::internal {

// The code point's simple lower-case mapping (itself when it has none).
char32_t SimpleLower(char32_t c);
// Each code point of utf8 mapped by SimpleLower; bytes that are not valid
// UTF-8 are kept as they are, so distinct inputs never meet.
std::string SimpleLowerUtf8(std::string_view utf8);

}  // namespace zarn::sys::internal
