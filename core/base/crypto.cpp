/*
 * Wraps OpenSSL's SHA-256 and HMAC so that callers get a full 32-byte result or the process
 * aborts. The text identifiers build on the one-shot hash: digest hex-encodes it, and both
 * hashFields overloads write their fields as a JSON array and digest that text. The streaming
 * hasher holds an initialised OpenSSL context between calls, so Update can directly follow
 * construction or Finish.
 */
#include "core/base/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdlib>

#include "core/base/encoding.h"
#include "core/base/json.h"

namespace zarn::base {
namespace {

// These calls fail only when memory runs out; a made-up digest would be a
// silent wrong answer, so the process ends instead.
void Check(int ok) {
  if (ok != 1) std::abort();
}

template <class Fields>
std::string HashTexts(const Fields& fields) {
  // The array keeps field boundaries in the hashed text: {"a","bc"} and {"ab","c"} give different
  // arrays, while plain joining would give "abc" for both.
  json::Array a;
  a.reserve(fields.size());
  for (const auto& f : fields) a.emplace_back(boost::json::string_view(f.data(), f.size()));
  return digest(json::Write(a));
}

}  // namespace

struct Sha256Hasher::Ctx {
  EVP_MD_CTX* md = nullptr;
  ~Ctx() { EVP_MD_CTX_free(md); }
};

Sha256Hasher::Sha256Hasher() : ctx_(std::make_unique<Ctx>()) {
  ctx_->md = EVP_MD_CTX_new();
  if (ctx_->md == nullptr) std::abort();
  Check(EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr));
}

// Defaulted here because Ctx is incomplete in the header, where unique_ptr could not delete it.
Sha256Hasher::~Sha256Hasher() = default;
// The source is left with a null ctx_, so it may only be destroyed or assigned to afterwards.
Sha256Hasher::Sha256Hasher(Sha256Hasher&&) noexcept = default;
Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&&) noexcept = default;

void Sha256Hasher::Update(std::string_view data) { Update(data.data(), data.size()); }

void Sha256Hasher::Update(const void* data, size_t size) {
  if (size == 0) return;
  Check(EVP_DigestUpdate(ctx_->md, data, size));
}

Sha256Digest Sha256Hasher::Finish() {
  Sha256Digest d{};
  unsigned int n = 0;
  Check(EVP_DigestFinal_ex(ctx_->md, d.data(), &n));
  if (n != d.size()) std::abort();
  // A finalised context takes no more data until it is initialised again.
  Check(EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr));
  return d;
}

Sha256Digest Sha256(std::string_view data) {
  Sha256Digest d{};
  unsigned int n = 0;
  Check(EVP_Digest(data.data(), data.size(), d.data(), &n, EVP_sha256(), nullptr));
  if (n != d.size()) std::abort();
  return d;
}

std::string DigestBytes(const Sha256Digest& d) {
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

std::string digest(std::string_view text) { return HexEncode(DigestBytes(Sha256(text))); }

std::string hashFields(std::initializer_list<std::string_view> fields) { return HashTexts(fields); }

std::string hashFields(const std::vector<std::string>& fields) { return HashTexts(fields); }

Sha256Digest HmacSha256(std::string_view key, std::string_view data) {
  static const unsigned char kNoKey = 0;  // OpenSSL wants a non-null key even when empty
  const void* k = key.empty() ? &kNoKey : static_cast<const void*>(key.data());
  static const unsigned char kNoData = 0;
  const auto* in = data.empty() ? &kNoData : reinterpret_cast<const unsigned char*>(data.data());
  Sha256Digest d{};
  unsigned int n = 0;
  if (HMAC(EVP_sha256(), k, static_cast<int>(key.size()), in, data.size(), d.data(), &n) == nullptr ||
      n != d.size()) {
    std::abort();
  }
  return d;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  // CRYPTO_memcmp reads every byte even after a mismatch, so timing does not show how long the
  // matching prefix is.
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace zarn::base
