// Update origins: the canonical key (host, colon, port) of an https
// address, by which the feed, its package and every redirect are bound to
// one origin. Keys are equal as texts exactly when two addresses share it.
//
//   ZARN_ASSIGN_OR_RETURN(std::string key, update::origin("https://Feed.Example/x.json"));
//   // "feed.example:443"; "[::1]:8443" for https://[::1]:8443/
//
// Host names are lower-cased; IP addresses in canonical form (IPv6 per RFC
// 5952). Pure function; thread-safe. Refusal: kErrOrigin.
#pragma once

#include <string>
#include <string_view>

#include "core/base/error.h"

namespace zarn::update {

inline constexpr size_t kMaxAddressBytes = 8192;

base::Result<std::string> origin(std::string_view address);

}  // namespace zarn::update
