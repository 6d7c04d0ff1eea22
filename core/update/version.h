// Release versions: Semantic Versioning 2.0.0 in a strict form, numbers
// held and compared as texts (no size limit but the 128 bytes of the whole).
//
//   update::version v;
//   if (!update::parseVersion("1.0.0-preview.5", v)) ...
//   if (update::compare(offered, running) > 0) ...   // newer
//
// Build metadata is validated, then dropped. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zarn::update {

inline constexpr size_t kMaxVersionBytes = 128;

struct version {
  std::vector<std::string> core;  // major, minor, patch
  std::vector<std::string> pre;   // empty when none
};

// True when text is a valid version; out is then its parsed form.
bool parseVersion(std::string_view text, version& out);
// -1, 0 or 1 as a has lower, equal or higher precedence than b.
int compare(const version& a, const version& b);
int comparePart(std::string_view x, std::string_view y);
// A valid dot-separated list of identifiers; build: leading zeros allowed.
bool identifiers(std::string_view text, bool build);

}  // namespace zarn::update
