// Rules on diff text. Internal to core/workspace; shared with its tests.
#pragma once

#include <string>
#include <string_view>

namespace zarn::workspace::internal {

// A text cut at its cap may end inside a character: drops such a valid
// but incomplete last character (an invalid tail is left for isBinary).
void dropIncompleteTail(std::string& text);

// Not valid UTF-8, holding NUL, or git's "Binary files ... differ" notice.
bool isBinary(std::string_view text);

}  // namespace zarn::workspace::internal
