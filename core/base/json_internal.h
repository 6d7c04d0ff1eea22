// Shared between the parser and the raw-token scanner; not for other users.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace zarn::base::json::internal {

// Accepts exactly what Parse accepts, without building a value.
Status Validate(std::string_view text);

// The text with every unpaired surrogate escape (which Boost refuses and
// browsers send when a string was cut inside a pair) written as \ufffd;
// nullopt when there is none.
std::optional<std::string> ReplaceLoneSurrogates(std::string_view text);

// The member name of a key's source text (between its quotes) as Parse
// would store it: escapes decoded, unpaired surrogates and invalid UTF-8 as
// U+FFFD. The text must be a validated key.
std::string DecodeKey(std::string_view inner);

}  // namespace zarn::base::json::internal
