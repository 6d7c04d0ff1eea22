/*
 * Reduces UserSid to plain text, dropping the reason for a failure.
 */
#include "core/sys/user.h"

namespace zarn::sys {

std::string CurrentUserId() {
  base::Result<std::string> sid = UserSid();
  return sid.ok() ? *sid : std::string();
}

}  // namespace zarn::sys
