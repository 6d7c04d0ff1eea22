// Which file systems count as network locations. Internal to core/sys.
#pragma once

#include <cstdint>

namespace zarn::sys::internal {

// f_type values of statfs for network file systems.
inline constexpr uint32_t kRemoteFsTypes[] = {
    0x00006969,  // NFS
    0x0000517B,  // SMB
    0xFE534D42,  // SMB2
    0xFF534D42,  // CIFS
    0x5346414F,  // AFS (OpenAFS)
    0x6B414653,  // kAFS
    0x00C36400,  // Ceph
    0x73757245,  // Coda
    0x0000564C,  // NCP
    0x01021997,  // 9P (WSL's Windows drives, VM shares)
};

inline bool IsRemoteFileSystem(uint64_t f_type) {
  for (uint32_t t : kRemoteFsTypes) {
    if (static_cast<uint32_t>(f_type) == t) return true;
  }
  return false;
}

}  // namespace zarn::sys::internal
