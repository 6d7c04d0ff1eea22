/*
 * Creates an empty file with one open call and tells an existing path apart from other failures.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/base/internal/private_file.h"

namespace zarn::base::internal {

Created CreatePrivateFile(const std::string& path, std::string& why) {
  // O_EXCL makes the check and the creation one atomic step, with the mode applied from the start.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) {
    ::close(fd);
    return Created::kCreated;
  }
  if (errno == EEXIST) return Created::kExisted;
  why = std::strerror(errno);
  return Created::kFailed;
}

}  // namespace zarn::base::internal
