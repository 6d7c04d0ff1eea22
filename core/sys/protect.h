// Data protection for the current user: secrets at rest (the agent's
// profile) are sealed so that only this user on this machine opens them.
//
//   ZARN_ASSIGN_OR_RETURN(std::string blob, sys::Protect(json));
//   ZARN_ASSIGN_OR_RETURN(std::string json, sys::Unprotect(blob));
//
// Linux: AES-256-GCM under a random 32-byte key in
// $XDG_CONFIG_HOME/Zarn/keys/user.key (else ~/.config/...; file 0600,
// folders 0700), made on first use. The blob is versioned: one version
// byte, the 12-byte nonce, the cipher text and the 16-byte tag. A blob of
// another key (another user) fails to open. Windows: DPAPI for the current
// user. There is never a plain-text fallback.
//
// Thread-safe. Errors: kErrEmptyBlob for empty input; kErrProtect when no
// key can be had or sealing fails; kErrUnprotect when the blob is not ours.
#pragma once

#include <string>
#include <string_view>

#include "core/base/error.h"

namespace zarn::sys {

inline constexpr base::Sentinel kErrEmptyBlob{"empty blob"};
inline constexpr base::Sentinel kErrProtect{"无法保护本机数据"};
inline constexpr base::Sentinel kErrUnprotect{"无法解开本机数据"};

base::Result<std::string> Protect(std::string_view data);
base::Result<std::string> Unprotect(std::string_view blob);

// Where the Linux key lives for the current environment.
std::string UserKeyPath();

}  // namespace zarn::sys
