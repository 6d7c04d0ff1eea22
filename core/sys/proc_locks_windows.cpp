#include "core/sys/fd.h"
#include "core/sys/proc_locks.h"

namespace zarn::sys {

// Windows has no lock table: a held byte-range lock makes the read itself
// fail with ERROR_LOCK_VIOLATION.
base::Result<std::string> ReadProcLocks() { return OsFailure("没有文件锁表", 50 /* ERROR_NOT_SUPPORTED */); }

std::optional<DeviceNumber> LockDeviceOf(NativeFile) { return std::nullopt; }

std::optional<int64_t> ProcessGroupOf(int64_t) { return std::nullopt; }

}  // namespace zarn::sys
