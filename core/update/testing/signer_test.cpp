// Test-only support (the _test suffix keeps it in the test binaries).
#include "core/update/testing/signer.h"

#include <openssl/evp.h>

#include <stdexcept>

#include "core/base/encoding.h"
#include "core/update/internal/feed.h"

namespace zarn::update::testing {

Signer::Signer() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {
  if (key_ == nullptr) throw std::runtime_error("keygen");
}

Signer::~Signer() { EVP_PKEY_free(static_cast<EVP_PKEY*>(key_)); }

std::string Signer::publicKey() const {
  unsigned char raw[32];
  size_t n = sizeof raw;
  EVP_PKEY_get_raw_public_key(static_cast<EVP_PKEY*>(key_), raw, &n);
  // The 32 raw bytes become 44 characters of Base64, the length FeedServer::ok expects of a key.
  return base::Base64Encode(std::string(reinterpret_cast<char*>(raw), n));
}

std::string Signer::SignBytes(const std::string& message) const {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  unsigned char sig[64];
  size_t n = sizeof sig;
  // Ed25519 hashes internally, so the digest argument must stay null and the message goes in as a
  // whole in one call; the signature is 64 bytes.
  bool ok = EVP_DigestSignInit(md, nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(key_)) == 1 &&
            EVP_DigestSign(md, sig, &n, reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(md);
  if (!ok) throw std::runtime_error("sign");
  return std::string(reinterpret_cast<char*>(sig), n);
}

Release Signer::Sign(Release rel) const {
  // Cleared first so that an earlier signature cannot enter the payload: signing a changed copy of
  // a signed release, as the expiry test does, starts clean.
  rel.Signature.clear();
  rel.Signature = base::Base64Encode(SignBytes(payload(rel)));
  return rel;
}

}  // namespace zarn::update::testing
