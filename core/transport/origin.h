// Control-service addresses and random keys.
//
//   ZARN_ASSIGN_OR_RETURN(std::string origin, transport::Origin(profile.server));
//   // "https://control.example" or "http://localhost:8080"
//   std::string id = transport::Key();   // 40 lower-case hex characters
//
// Pure functions; thread-safe. Origin fails with errBadOrigin.
#pragma once

#include <string>
#include <string_view>

#include "core/base/error.h"

namespace zarn::transport {

// Trailing "/" removed; scheme "https", or "http" for the host names
// "localhost", "127.0.0.1" and "::1" only; no user information, path, query
// or fragment. Returns scheme (lower case), "://", host and optional port.
base::Result<std::string> Origin(std::string_view address);

// 20 random bytes from the cryptographic source as 40 lower-case hex.
std::string Key();

}  // namespace zarn::transport
