#include "core/sys/proc_locks.h"

namespace zarn::sys {

// Windows has no lock table, so it lists no lock: a held byte-range lock
// makes the read itself fail with ERROR_LOCK_VIOLATION instead.
base::Result<std::string> ReadProcLocks() { return std::string(); }

std::optional<DeviceNumber> LockDeviceOf(NativeFile) { return std::nullopt; }

std::optional<int64_t> ProcessGroupOf(int64_t) { return std::nullopt; }

}  // namespace zarn::sys
