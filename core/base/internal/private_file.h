// Creating an empty owner-only file, for files whose first byte must already
// be private (SQLite gives its -wal and -shm files the same mode). Internal
// to core/base.
#pragma once

#include <string>

namespace zarn::base::internal {

enum class Created { kCreated, kExisted, kFailed };

// Linux: O_CREAT | O_EXCL | O_NOFOLLOW, mode 0600. Windows: CREATE_NEW
// with a protected DACL granting the owner alone full access. `why` gets
// the system's text on failure.
Created CreatePrivateFile(const std::string& path, std::string& why);

}  // namespace zarn::base::internal
