// The release feed: the updater's configuration, the signed release
// declaration and `Check`, which fetches the declaration the feed offers
// and accepts it only when its Ed25519 signature, fields, platform, origin
// and version all pass.
//
//   update::Config cfg{"https://feed.example/zarn/updates/linux.json", key44, "1.0.0-preview.5", dir};
//   ZARN_ASSIGN_OR_RETURN(update::Release rel, update::Check(ctx, cfg));
//
// The program holds only the public key. Thread-safe: nothing is kept
// between calls. Refusals: the sentinels of core/update/errors.h, or the
// context's own error when it ends.
#pragma once

#include <cstdint>
#include <string>

#include "core/base/context.h"
#include "core/base/error.h"

namespace zarn::update {

struct Config {
  std::string Source;     // the feed address, https
  std::string PublicKey;  // 44 characters of padded base64: 32 Ed25519 key bytes
  std::string Current;    // the running version
  std::string Dir;        // the staging folder (absolute, clean)
};

struct Release {
  std::string Version;
  std::string Platform;
  std::string URL;
  int64_t Size = 0;
  std::string SHA256;
  int64_t ExpiresAt = 0;  // Unix ms from which the declaration is refused
  std::string Signature;  // 88 characters of padded base64

  friend bool operator==(const Release&, const Release&) = default;
};

// The declaration the feed offers now, accepted; checked against the
// system's root store.
base::Result<Release> Check(const base::Context& ctx, const Config& cfg);

}  // namespace zarn::update
