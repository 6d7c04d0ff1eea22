// Filtering an environment before it is handed to a child.
//
//   auto env = sys::FilterEnvironment(sys::CurrentEnvironment(),
//                                     [](std::string_view name) { return name == "LC_ALL"; });
//
// Pure functions; thread-safe. No errors.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::sys {

// The part of a "NAME=value" entry before its first '=' (the whole entry
// when there is none).
std::string_view EnvName(std::string_view entry);

// The entries of env in order, without those whose name drop accepts.
std::vector<std::string> FilterEnvironment(const std::vector<std::string>& env,
                                           const std::function<bool(std::string_view name)>& drop);

}  // namespace zarn::sys
