// Linux has no share mode that keeps a name from being written, renamed or
// deleted while it is held. Instead the bytes are hashed as they are copied
// into a sealed memory file, and that copy is what the installer runs.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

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
constexpr unsigned kSeals = F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;

}  // namespace

base::Result<sys::Fd> LockPackage(const Config& cfg, const Release& rel, std::string_view path) {
  ZARN_ASSIGN_OR_RETURN(feed f, configure(cfg));
  ZARN_RETURN_IF_ERROR(f.verify(base::SystemClock().NowMillis(), rel));
  const platform& p = hostPlatform();
  const std::string token = p.tokenOf(sys::path::Base(path));
  const std::string setup = p.setupName(token);
  if (recordToken(recordName(token)).empty() || sys::path::Join(cfg.Dir, setup) != path) return kErrStagingDir;
  ZARN_ASSIGN_OR_RETURN(sys::ConfinedDir dir, destination(cfg.Dir));

  auto file = dir.OpenRead(setup);  // never through a link
  if (!file.ok()) return kErrStagingDir;
  auto owned = readSmall(dir, recordName(token), kIdentityChars);
  std::string id = identity(file->get());
  if (!owned.ok() || owned->size() != kIdentityChars || id.empty() || *owned != id) return kErrStagingDir;

  sys::Fd copy(::memfd_create("zarn-setup", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!copy) return kErrStagingDir;
  const uint64_t size = static_cast<uint64_t>(rel.Size);
  base::Sha256Hasher hasher;
  std::string buf(kChunk, '\0');
  uint64_t got = 0;
  while (got < size + 1) {
    auto n = sys::ReadSome(file->get(), buf.data(), static_cast<size_t>(std::min<uint64_t>(kChunk, size + 1 - got)));
    if (!n.ok()) return kErrHash;
    if (*n == 0) break;
    if (!sys::WriteAll(copy.get(), std::string_view(buf.data(), *n)).ok()) return kErrStagingDir;
    hasher.Update(buf.data(), *n);
    got += *n;
  }
  if (got != size || base::HexEncode(base::DigestBytes(hasher.Finish())) != rel.SHA256) return kErrHash;
  if (::fcntl(copy.get(), F_ADD_SEALS, kSeals) != 0 || ::lseek(copy.get(), 0, SEEK_SET) != 0) return kErrStagingDir;
  return copy;
}

}  // namespace zarn::update
