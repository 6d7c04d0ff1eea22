// How open builds a repository's options and environment. Internal to
// core/workspace; pure functions, shared with its tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/base/build_config.h"
#include "core/base/error.h"

namespace zarn::workspace::internal {

// Where git's own files are pointed when they must be empty.
#if defined(ZARN_OS_WINDOWS)
inline constexpr const char* kNullDevice = "NUL";
#else
inline constexpr const char* kNullDevice = "/dev/null";
#endif

inline constexpr size_t kMaxFilterName = 512;

// The 25 arguments before every git subcommand.
std::vector<std::string> fixedOptions();

// The inherited environment without any GIT_ name (in any letter case) or
// a name that the six fixed entries set, followed by those six in order:
// with two entries of one name the child's getenv would take the first.
std::vector<std::string> gitEnvironment(const std::vector<std::string>& inherited);

// From the names that "config --null --name-only --list" printed: a "-c"
// pair for each clean, smudge, process and required setting of a filter
// driver, in the listed order. A filter name that such a pair could not
// switch off reliably refuses the repository with errGitUnavailable.
base::Result<std::vector<std::string>> filterOptions(std::string_view names);

// The project folder's path below the top level, "/"-terminated ("" for
// the top level itself); errOutOfScope when it is not safely below it.
base::Result<std::string> scopePrefix(std::string_view folder, std::string_view top);

}  // namespace zarn::workspace::internal
