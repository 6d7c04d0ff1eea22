// Named markers: a process marks that it exists for as long as it lives,
// and anyone of the same user may test whether some process holds the mark.
// Linux: a lock file "<runtime>/<name>.marker" held with a shared flock;
// Windows: the named event "Global\<name>".
//
//   ZARN_ASSIGN_OR_RETURN(std::unique_ptr<sys::Marker> m, sys::Marker::Hold(id + "-window"));
//   if (sys::MarkerHeld(id + "-window")) ...
//
// Several processes may hold the same marker. Thread-safe.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace zarn::sys {

class Marker {
 public:
  static base::Result<std::unique_ptr<Marker>> Hold(std::string_view name);
  ~Marker();
  Marker(const Marker&) = delete;
  Marker& operator=(const Marker&) = delete;

 private:
  explicit Marker(intptr_t handle) : handle_(handle) {}
  intptr_t handle_;
};

// Whether some process holds the marker. A probe that cannot tell (the
// runtime folder is unsafe, access is denied) answers true: callers use
// this to decide that nothing may run under a live window.
bool MarkerHeld(std::string_view name);

}  // namespace zarn::sys
