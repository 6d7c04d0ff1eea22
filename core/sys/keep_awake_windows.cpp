#include <windows.h>

#include "core/sys/keep_awake.h"

namespace zarn::sys {

KeepAwake::~KeepAwake() {
  if (held_) (void)SetThreadExecutionState(ES_CONTINUOUS);
}

base::Status KeepAwake::Set(bool on, std::string_view) {
  if (on == held_) return base::Ok();
  // The request belongs to the calling thread; a previous state of 0 means
  // Windows did not take it.
  EXECUTION_STATE flags = on ? (ES_CONTINUOUS | ES_SYSTEM_REQUIRED) : ES_CONTINUOUS;
  if (SetThreadExecutionState(flags) == 0) return kErrPowerRequest;
  held_ = on;
  return base::Ok();
}

}  // namespace zarn::sys
