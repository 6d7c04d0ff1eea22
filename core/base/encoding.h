// Binary-to-text encodings: hex, base64 (standard, padded), base64url
// (unpadded) and base32 (RFC 4648 upper-case alphabet, unpadded).
//
//   std::string id = base::HexEncode(raw);                  // lower case
//   ZARN_ASSIGN_OR_RETURN(std::string chunk, base::Base64Decode(text));
//
// Decoders are strict, so that every text has at most one byte string and
// a peer cannot smuggle variants past a comparison: hex accepts either case
// but only whole bytes; base64 needs its padding and no whitespace; the
// unpadded forms refuse '='; every form refuses non-zero unused bits.
//
// Pure functions; thread-safe. Decoders fail with kErrEncoding.
#pragma once

#include <string>
#include <string_view>

#include "core/base/error.h"

namespace zarn::base {

inline constexpr Sentinel kErrEncoding{"encoding: malformed text"};

std::string HexEncode(std::string_view bytes);
Result<std::string> HexDecode(std::string_view text);

std::string Base64Encode(std::string_view bytes);
Result<std::string> Base64Decode(std::string_view text);

std::string Base64UrlEncode(std::string_view bytes);
Result<std::string> Base64UrlDecode(std::string_view text);

std::string Base32Encode(std::string_view bytes);
Result<std::string> Base32Decode(std::string_view text);

}  // namespace zarn::base
