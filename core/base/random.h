// Random bytes and identifiers from the cryptographic source (OpenSSL's
// RAND_bytes): UUID v4 texts, 40-hex keys and 26-character base32 ids.
//
//   std::string instance = base::NewUUID();     // "3f0c…-…", 36 characters
//   std::string device = base::RandomKey40();    // 40 lower-case hex
//   std::string site = base::RandomId26();       // 26 of A-Z and 2-7
//
// Thread-safe. Never fails: if the random source cannot deliver, the process
// aborts rather than hand out guessable bytes.
#pragma once

#include <cstddef>
#include <string>

namespace zarn::base {

std::string RandomBytes(size_t n);
// Version 4, variant 1, lower case.
std::string NewUUID();
// 20 random bytes as lower-case hex.
std::string RandomKey40();
// 26 characters of "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567", each a random byte
// taken modulo 32 (130 random bits; every position uniform).
std::string RandomId26();

}  // namespace zarn::base
