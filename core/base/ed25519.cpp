/*
 * Checks an Ed25519 signature over a whole message, starting from raw key bytes. A wrong size, a
 * key OpenSSL rejects, a failed allocation and a mismatched signature all give the same false.
 */
#include "core/base/ed25519.h"

#include <openssl/evp.h>

#include <memory>

namespace zarn::base {
namespace {

// The overloads let one deleter serve both handle types, so every early return frees what was
// made.
struct Freer {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

}  // namespace

bool Ed25519Verify(std::string_view public_key, std::string_view message, std::string_view signature) {
  if (public_key.size() != kEd25519PublicKeySize || signature.size() != kEd25519SignatureSize) return false;
  std::unique_ptr<EVP_PKEY, Freer> key(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(public_key.data()), public_key.size()));
  if (key == nullptr) return false;
  std::unique_ptr<EVP_MD_CTX, Freer> md(EVP_MD_CTX_new());
  if (md == nullptr) return false;
  // A null digest selects pure Ed25519: the message is hashed inside, whole.
  if (EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // Compared with 1 because OpenSSL can also return a negative value on error, which would convert
  // to true.
  return EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

}  // namespace zarn::base
