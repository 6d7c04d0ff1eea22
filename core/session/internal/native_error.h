// A Codex error reply ({"code", "message"}) carried as the detail of a
// base::Error whose text is the user-facing mapping of `Error`.
#pragma once

#include <cstdint>
#include <string>

#include "core/base/error.h"

namespace zarn::session {

struct NativeError : base::ErrorDetail {
  int64_t Code = 0;
  std::string Message;

  // The user-facing sentence for this error.
  std::string Error() const;
  // This error as a base::Error value.
  base::Error asError() const;
};

// The Codex error reply inside err, or null.
inline const NativeError* nativeErrorOf(const base::Error& err) { return base::As<NativeError>(err); }

}  // namespace zarn::session
