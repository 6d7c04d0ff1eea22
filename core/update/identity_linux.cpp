/*
 * Builds a file's 40-character identity from its device, inode number and birth time, asked of the
 * open descriptor so that a renamed path cannot change the answer.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>

#include "core/update/internal/staging.h"

namespace zarn::update {
namespace {

// The kernel's 32-bit device number encoding (new_encode_dev).
uint32_t device32(uint32_t major, uint32_t minor) {
  // Major 259 and minor 300 give 0x2c, 0x10300 and 0x100000, together 0x11032c.
  return (minor & 0xffu) | (major << 8) | ((minor & ~0xffu) << 12);
}

}  // namespace

std::string identityFromStatx(const struct statx& stx) {
  // The kernel sets a mask bit for each field it really filled in; a field without its bit must
  // not enter the identity.
  constexpr unsigned kNeeded = STATX_TYPE | STATX_INO | STATX_BTIME;
  if ((stx.stx_mask & kNeeded) != kNeeded || !S_ISREG(stx.stx_mode)) return "";
  const uint64_t ino = stx.stx_ino;
  const uint64_t born =
      static_cast<uint64_t>(stx.stx_btime.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(stx.stx_btime.tv_nsec);
  // Five groups of eight hex digits make kIdentityChars, plus one byte for the terminator.
  char buf[kIdentityChars + 1];
  std::snprintf(buf, sizeof buf, "%08x%08x%08x%08x%08x", device32(stx.stx_dev_major, stx.stx_dev_minor),
                static_cast<uint32_t>(ino >> 32), static_cast<uint32_t>(ino), static_cast<uint32_t>(born >> 32),
                static_cast<uint32_t>(born));
  return std::string(buf, kIdentityChars);
}

std::string identity(int fd) {
  struct statx stx {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT, STATX_TYPE | STATX_INO | STATX_BTIME,
              &stx) != 0) {
    return "";
  }
  return identityFromStatx(stx);
}

}  // namespace zarn::update
