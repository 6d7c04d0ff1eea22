/*
 * Signs page cursors and file versions with a key that lives as long as the process, and checks
 * the cursors that come back. A signature is an HMAC over NUL-ended parts. resume reads the two
 * numbers out of a cursor, rebuilds the whole text from them and compares, so no state is kept per
 * cursor.
 */
#include <charconv>
#include <vector>

#include "core/base/crypto.h"
#include "core/base/encoding.h"
#include "core/base/random.h"
#include "core/workspace/errors.h"
#include "core/workspace/internal/signing.h"
#include "core/workspace/pages.h"

namespace zarn::workspace {
namespace {

constexpr size_t kKeyBytes = 16;  // 128 bits, 26 base32 characters

// The whole text must be a number that fits. from_chars takes a minus but no plus and no leading
// blank; "05" passes here and fails later against the rebuilt text.
bool ParseInt(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

namespace internal {

std::string referenceWithKey(std::string_view key, std::initializer_list<std::string_view> parts) {
  std::string data;
  for (std::string_view part : parts) {
    data.append(part);
    // The NUL keeps the borders: {"ab", "c"} signs "ab\0c\0" while {"a", "bc"} signs "a\0bc\0".
    data.push_back('\0');
  }
  base::Sha256Digest tag = base::HmacSha256(key, data);
  return base::Base64UrlEncode(base::DigestBytes(tag));
}

std::string cursorWithKey(std::string_view pageKey, std::string_view key, int64_t offset, int64_t expiry) {
  std::string body = std::to_string(offset) + "." + std::to_string(expiry);
  // key is signed but not written into the text, so resume succeeds only for a caller that passes
  // the same key.
  return body + "." + referenceWithKey(pageKey, {"cursor", key, body});
}

}  // namespace internal

const std::string& pageKey() {
  // Nothing signed survives a restart: every process draws its own.
  static const std::string kKey = base::Base32Encode(base::RandomBytes(kKeyBytes));
  return kKey;
}

std::string reference(std::initializer_list<std::string_view> parts) {
  return internal::referenceWithKey(pageKey(), parts);
}

std::string cursor(std::string_view key, int64_t offset, int64_t expiry) {
  return internal::cursorWithKey(pageKey(), key, offset, expiry);
}

base::Result<int64_t> resume(std::string_view key, std::string_view text, int64_t bound, int64_t nowSeconds) {
  if (text.empty()) return int64_t{0};
  if (text.size() > kMaxSignedText) return errPageExpired;
  size_t a = text.find('.');
  size_t b = a == std::string_view::npos ? a : text.find('.', a + 1);
  if (b == std::string_view::npos || text.find('.', b + 1) != std::string_view::npos) return errPageExpired;
  int64_t offset = 0, expiry = 0;
  if (!ParseInt(text.substr(0, a), offset) || !ParseInt(text.substr(a + 1, b - a - 1), expiry)) {
    return errPageExpired;
  }
  // Offset 0 has no cursor because empty text already means the first page, and an offset equal to
  // bound has no entry left to show.
  if (offset <= 0 || offset >= bound || nowSeconds >= expiry) return errPageExpired;
  // Only the canonical text matches, so every cursor has one spelling.
  if (!base::ConstantTimeEqual(cursor(key, offset, expiry), text)) return errPageExpired;
  return offset;
}

std::string Change::version(std::string_view revision) const {
  // The leading "file" keeps these signatures apart from those of cursors, which begin with
  // "cursor".
  return reference({"file", revision, path, status, staged ? "true" : "false"});
}

}  // namespace zarn::workspace
