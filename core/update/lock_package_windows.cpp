// The setup file is held with read sharing only: while it is open nobody
// can write, rename or delete it, so the installer runs the verified bytes.
#include <windows.h>

#include <string>

#include "core/base/clock.h"
#include "core/base/crypto.h"
#include "core/base/encoding.h"
#include "core/sys/path.h"
#include "core/update/errors.h"
#include "core/update/internal/feed.h"
#include "core/update/internal/staging.h"
#include "core/update/platform.h"
#include "core/update/staging.h"

namespace zarn::update {
namespace {

constexpr size_t kChunk = 1 << 20;

// The first call only measures, the second converts. Invalid UTF-8 and empty input both give an
// empty string, which LockPackage answers with kErrStagingDir.
std::wstring wide(const std::string& utf8) {
  int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  if (n <= 0) return std::wstring();
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

}  // namespace

// Opens the staged file, matches it to its ownership record, hashes it and returns the same
// handle. The hold lasts only as long as the returned Fd, so the caller must keep it open until
// the installer has started.
base::Result<sys::Fd> LockPackage(const Config& cfg, const Release& rel, std::string_view path) {
  ZARN_ASSIGN_OR_RETURN(feed f, configure(cfg));
  ZARN_RETURN_IF_ERROR(f.verify(base::SystemClock().NowMillis(), rel));
  const platform& p = hostPlatform();
  const std::string token = p.tokenOf(sys::path::Base(path));
  const std::string setup = p.setupName(token);
  // The token taken from the file name must survive the trip through recordName and recordToken,
  // and the path must equal the rebuilt one character for character; another spelling of the same
  // place is refused.
  if (recordToken(recordName(token)).empty() || sys::path::Join(cfg.Dir, setup) != path) return kErrStagingDir;
  ZARN_ASSIGN_OR_RETURN(sys::ConfinedDir dir, destination(cfg.Dir));

  const std::wstring w = wide(std::string(path));
  if (w.empty()) return kErrStagingDir;
  // The hold has to start before identity and hash are read, or the file could change between
  // check and use. A link is opened as itself, and identity then returns nothing for it.
  sys::Fd file(::CreateFileW(w.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  // CreateFileW reports failure with this value rather than null; it is released so that Fd does
  // not try to close it.
  if (file.get() == INVALID_HANDLE_VALUE) {
    file.release();
    return kErrStagingDir;
  }
  auto owned = readSmall(dir, recordName(token), kIdentityChars);
  std::string id = identity(file.get());
  if (!owned.ok() || owned->size() != kIdentityChars || id.empty() || *owned != id) return kErrStagingDir;

  const uint64_t size = static_cast<uint64_t>(rel.Size);
  base::Sha256Hasher hasher;
  std::string buf(kChunk, '\0');
  uint64_t got = 0;
  while (got < size + 1) {
    auto n = sys::ReadSome(file.get(), buf.data(), static_cast<size_t>(std::min<uint64_t>(kChunk, size + 1 - got)));
    if (!n.ok()) return kErrHash;
    if (*n == 0) break;
    hasher.Update(buf.data(), *n);
    got += *n;
  }
  if (got != size || base::HexEncode(base::DigestBytes(hasher.Finish())) != rel.SHA256) return kErrHash;
  // Hashing left the position at the end, so the caller gets the handle back at the first byte.
  if (!sys::Rewind(file.get()).ok()) return kErrStagingDir;
  return file;
}

}  // namespace zarn::update
