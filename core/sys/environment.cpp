/*
 * Entries are judged by name alone and copied, leaving the input unchanged.
 */
#include "core/sys/environment.h"

namespace zarn::sys {

// Without '=' find gives npos, and substr then takes everything.
std::string_view EnvName(std::string_view entry) { return entry.substr(0, entry.find('=')); }

std::vector<std::string> FilterEnvironment(const std::vector<std::string>& env,
                                           const std::function<bool(std::string_view name)>& drop) {
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const std::string& entry : env) {
    if (!drop(EnvName(entry))) out.push_back(entry);
  }
  return out;
}

}  // namespace zarn::sys
