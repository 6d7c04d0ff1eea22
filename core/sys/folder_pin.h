// The identity of a project folder as the agent records it when the folder
// is shared: which folder stands at the path, reached without any link and
// not on a network location.
//
//   ZARN_ASSIGN_OR_RETURN(std::string id, sys::FolderPinText("/work/app"));  // "fd01:0:a2c1:1db5:8e2f0"
//
// The text is five lower-case hex numbers without leading zeros, joined by
// ":": the volume, the high and low half of the file index, and the high
// and low half of the creation time (100 ns steps since 1601).
//
// Thread-safe. Fails with kErrFolderPin for a relative path, a path that is
// no folder, a network file system, or a folder whose opened path differs
// from the cleaned given one (a link on the way).
#pragma once

#include <string>
#include <string_view>

#include "core/base/error.h"

namespace zarn::sys {

inline constexpr base::Sentinel kErrFolderPin{"folder identity unavailable"};

base::Result<std::string> FolderPinText(std::string_view path);

}  // namespace zarn::sys
