// The acceptance rules of a release declaration: the configuration read
// into a `feed`, the strict document reader, the signed bytes and the
// checks in their order. Internal to core/update; shared with its tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/update/feed.h"
#include "core/update/platform.h"
#include "core/update/version.h"

namespace zarn::update {

// Separates release signatures from every other use of the signing key;
// the signer outside the program puts the same 23 bytes first.
inline constexpr std::string_view kReleaseDomainTag{"zarn-ostrel-release-v1\0", 23};
inline constexpr size_t kMaxDocumentBytes = 8192;
inline constexpr size_t kMaxPlatformBytes = 64;
inline constexpr size_t kMaxDigestBytes = 64;
inline constexpr int64_t kMaxPackageBytes = 512LL << 20;
inline constexpr int64_t kLastExpiry = 253'402'300'799'999;  // the last millisecond of 9999

struct feed {
  std::string origin;  // origin key of Source
  std::string key;     // 32 public-key bytes
  version current;

  // The acceptance checks in order; now in Unix ms.
  base::Status verify(int64_t now, const Release& rel) const;
  base::Status verifyOn(int64_t now, const Release& rel, const platform& p) const;
};

base::Result<feed> configure(const Config& cfg);
// Exactly n bytes from their padded standard base64 text; kErrSignature otherwise.
base::Result<std::string> decode(std::string_view text, size_t n);
base::Result<Release> parseRelease(std::string_view doc);
// The domain tag and the compact JSON of the declaration without its signature.
std::string payload(const Release& rel);
// The JSON of the whole declaration, the signature left out when empty.
std::string encodeRelease(const Release& rel);
base::Status valid(const Release& rel, int64_t now);
base::Status validOn(const Release& rel, int64_t now, const platform& p);
base::Status validArtifact(const Release& rel, int64_t now);

}  // namespace zarn::update
