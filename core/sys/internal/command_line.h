// A Windows command line from an argument list, quoted so that
// CommandLineToArgvW (and the C runtime) splits it back into exactly those
// arguments. Pure; built and tested on every platform. Internal to core/sys.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zarn::sys::internal {

// Empty when argv is empty or argv[0] holds a '"' (the first element is
// split without backslash escapes, so such a program name cannot be written).
std::optional<std::string> WindowsCommandLine(const std::vector<std::string>& argv);

}  // namespace zarn::sys::internal
