// Ed25519 signature verification (RFC 8032, pure form: no context, no
// pre-hash) on OpenSSL 3. The program only verifies; it holds public keys.
//
//   bool ok = base::Ed25519Verify(key32, message, signature64);
//
// Thread-safe. A key or signature of the wrong length, a key that is not a
// curve point and a non-canonical signature all verify false.
#pragma once

#include <cstddef>
#include <string_view>

namespace zarn::base {

inline constexpr size_t kEd25519PublicKeySize = 32;
inline constexpr size_t kEd25519SignatureSize = 64;

bool Ed25519Verify(std::string_view public_key, std::string_view message, std::string_view signature);

}  // namespace zarn::base
