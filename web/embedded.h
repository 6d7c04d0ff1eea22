// The embedded front-end files, by their path under the served root
// ("index.html", "assets/workspace.js", ...). Thread-safe: read-only data.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace zarn::web {

std::optional<std::string_view> embeddedFile(std::string_view path);
std::vector<std::string_view> embeddedPaths();

}  // namespace zarn::web
