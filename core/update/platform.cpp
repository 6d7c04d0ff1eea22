/*
 * Builds setup names around a token, takes them apart again and holds one constant record per
 * platform. tokenOf undoes setupName but refuses nothing, so a foreign name comes back whole or
 * partly cut.
 */
#include "core/update/platform.h"

#include "core/base/build_config.h"
#include "core/update/errors.h"

namespace zarn::update {

std::string platform::setupName(std::string_view token) const {
  std::string out(setupPrefix);
  out += token;
  out += setupSuffix;
  return out;
}

std::string platform::tokenOf(std::string_view name) const {
  if (name.size() >= setupPrefix.size() && name.substr(0, setupPrefix.size()) == setupPrefix) {
    name.remove_prefix(setupPrefix.size());
  }
  // The length test comes first because the subtraction would wrap for a shorter name and make
  // substr throw.
  if (name.size() >= setupSuffix.size() && name.substr(name.size() - setupSuffix.size()) == setupSuffix) {
    name.remove_suffix(setupSuffix.size());
  }
  return std::string(name);
}

const platform& windowsPlatform() {
  // Built once on first use; callers may compare the address.
  static const platform p{"windows-amd64", "Zarn-Windows-x64-Setup-", ".exe", "/zarn/updates/windows.json",
                          &kErrWindowsOnly};
  return p;
}

const platform& linuxPlatform() {
  static const platform p{"linux-amd64", "Zarn-Linux-x64-Setup-", ".run", "/zarn/updates/linux.json",
                          &kErrLinuxOnly};
  return p;
}

const platform& hostPlatform() {
#if defined(ZARN_OS_WINDOWS)
  return windowsPlatform();
#else
  return linuxPlatform();
#endif
}

}  // namespace zarn::update
