// Digests and message authentication on OpenSSL 3: SHA-256 (one shot and
// streaming), the system's text identifiers `digest` and `hashFields`,
// HMAC-SHA-256 and a constant-time comparison.
//
//   std::string id = base::digest(bytes);                     // 64 lower-case hex
//   std::string key = base::hashFields({threadId, turnId});     // digest of ["…","…"]
//   base::Sha256Hasher h; h.Update(chunk); auto d = h.Finish();
//
// Functions are thread-safe; one Sha256Hasher belongs to one thread at a
// time. Nothing here fails: OpenSSL only fails these on exhausted memory,
// and the process then aborts rather than hand out a wrong digest.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::base {

using Sha256Digest = std::array<uint8_t, 32>;

Sha256Digest Sha256(std::string_view data);

// Streaming SHA-256 for inputs too large to hold (whole files). After Finish
// the hasher starts over empty.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(Sha256Hasher&&) noexcept;
  Sha256Hasher& operator=(Sha256Hasher&&) noexcept;

  void Update(std::string_view data);
  void Update(const void* data, size_t size);
  Sha256Digest Finish();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

// The digest's raw 32 bytes as a string.
std::string DigestBytes(const Sha256Digest& d);

// Lower-case hex SHA-256 of the text, 64 characters.
std::string digest(std::string_view text);
// digest of the compact JSON array of the texts (json::Write, default options).
std::string hashFields(std::initializer_list<std::string_view> fields);
std::string hashFields(const std::vector<std::string>& fields);

Sha256Digest HmacSha256(std::string_view key, std::string_view data);

// Compares in time that depends only on the lengths (which are not secret).
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace zarn::base
