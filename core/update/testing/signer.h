// A release signer for tests: a fresh Ed25519 key pair, declarations
// signed over the program's own payload. Only for tests: the program
// itself never holds a private key.
#pragma once

#include <string>

#include "core/update/feed.h"

namespace zarn::update::testing {

class Signer {
 public:
  Signer();
  ~Signer();
  Signer(const Signer&) = delete;
  Signer& operator=(const Signer&) = delete;
  // The public key as Config::PublicKey takes it.
  std::string publicKey() const;
  // rel with Signature set over payload(rel).
  Release Sign(Release rel) const;
  std::string SignBytes(const std::string& message) const;

 private:
  void* key_;
};

}  // namespace zarn::update::testing
