/*
 * Turns the updater's settings into a checked feed and decides whether a release declaration may
 * be installed. configure yields the origin, key and current version that verifyOn later compares
 * against. verifyOn bounds the field sizes, checks the signature over a payload rebuilt from the
 * fields, then judges platform, expiry, size, digest, origin and version. The first failure
 * decides the error, so the order of the checks is part of the behaviour.
 */
#include "core/update/internal/feed.h"

#include "core/base/ed25519.h"
#include "core/base/encoding.h"
#include "core/base/json.h"
#include "core/update/errors.h"
#include "core/update/origin.h"

namespace zarn::update {
namespace {

// An empty string counts as blank too.
bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos; }

bool lowerHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The insertion order is the order of the signed JSON, so moving a line changes the payload and
// breaks existing signatures.
base::json::Object fields(const Release& rel, bool withSignature) {
  base::json::Object o;
  o["version"] = rel.Version;
  o["platform"] = rel.Platform;
  o["url"] = rel.URL;
  o["size"] = rel.Size;
  o["sha256"] = rel.SHA256;
  o["expiresAt"] = rel.ExpiresAt;
  if (withSignature && !rel.Signature.empty()) o["signature"] = rel.Signature;
  return o;
}

}  // namespace

base::Result<std::string> decode(std::string_view text, size_t n) {
  // Padded base64 takes four characters per started group of three bytes: 32 bytes give 44
  // characters and 64 give 88.
  if (text.size() != 4 * ((n + 2) / 3)) return kErrSignature;
  auto bytes = base::Base64Decode(text);
  if (!bytes.ok() || bytes->size() != n) return kErrSignature;
  return std::move(*bytes);
}

base::Result<feed> configure(const Config& cfg) {
  if (blank(cfg.Source) || blank(cfg.PublicKey)) return kErrNotConfigured;
  feed f;
  ZARN_ASSIGN_OR_RETURN(f.origin, origin(cfg.Source));
  auto key = decode(cfg.PublicKey, base::kEd25519PublicKeySize);
  if (!key.ok() || *key == std::string(base::kEd25519PublicKeySize, '\0')) return kErrSignature;
  f.key = std::move(*key);
  if (!parseVersion(cfg.Current, f.current)) return kErrDeclaration;
  return f;
}

std::string payload(const Release& rel) {
  std::string out(kReleaseDomainTag);
  out += base::json::Write(fields(rel, false));
  return out;
}

std::string encodeRelease(const Release& rel) { return base::json::Write(fields(rel, true)); }

base::Status validArtifact(const Release& rel, int64_t now) {
  version v;
  if (!parseVersion(rel.Version, v)) return kErrDeclaration;
  // The expiry instant itself is already too late.
  if (now >= rel.ExpiresAt) return kErrExpired;
  if (rel.ExpiresAt > kLastExpiry) return kErrDeclaration;
  if (rel.Size < 1 || rel.Size > kMaxPackageBytes) return kErrSize;
  if (rel.SHA256.size() != 64 || !lowerHex(rel.SHA256)) return kErrDeclaration;
  auto o = origin(rel.URL);
  if (!o.ok()) return o.error();
  return base::Ok();
}

base::Status validOn(const Release& rel, int64_t now, const platform& p) {
  // Measured on the re-encoded form with its signature, so an & in the address counts as six
  // bytes.
  if (encodeRelease(rel).size() > kMaxDocumentBytes) return kErrDeclaration;
  if (rel.Platform != p.text) return *p.refusal;
  return validArtifact(rel, now);
}

base::Status valid(const Release& rel, int64_t now) { return validOn(rel, now, hostPlatform()); }

base::Status feed::verifyOn(int64_t now, const Release& rel, const platform& p) const {
  // Bounded first, so that oversized fields are never encoded and hashed for the signature check.
  if (rel.URL.size() > kMaxAddressBytes || rel.Version.size() > kMaxVersionBytes ||
      rel.SHA256.size() > kMaxDigestBytes || rel.Platform.size() > kMaxPlatformBytes) {
    return kErrDeclaration;
  }
  ZARN_ASSIGN_OR_RETURN(std::string sig, decode(rel.Signature, base::kEd25519SignatureSize));
  if (!base::Ed25519Verify(key, payload(rel), sig)) return kErrSignature;
  ZARN_RETURN_IF_ERROR(validOn(rel, now, p));
  ZARN_ASSIGN_OR_RETURN(std::string url_origin, update::origin(rel.URL));
  if (url_origin != origin) return kErrOrigin;
  version v;
  parseVersion(rel.Version, v);  // valid above
  // Build metadata does not count: 1.0.0-preview.5+b2 equals 1.0.0-preview.5 and is refused as
  // current.
  int c = compare(v, current);
  if (c < 0) return kErrDowngrade;
  if (c == 0) return kErrCurrent;
  return base::Ok();
}

base::Status feed::verify(int64_t now, const Release& rel) const { return verifyOn(now, rel, hostPlatform()); }

}  // namespace zarn::update
