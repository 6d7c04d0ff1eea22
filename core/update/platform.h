// What a release of this build must name, per platform: the platform text
// of the declaration, the staged setup program's name, the feed path and
// the refusal of a release for another platform. Both records are plain
// data, so the Windows one is tested on Linux too.
//
//   const update::platform& p = update::hostPlatform();
//   std::string name = p.setupName(token);   // "Zarn-Linux-x64-Setup-<token>.run"
//
// Thread-safe (constants).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace zarn::update {

struct platform {
  std::string_view text;         // "platform" of a release declaration
  std::string_view setupPrefix;  // the setup name is prefix + token + suffix
  std::string_view setupSuffix;
  std::string_view feedPath;     // path of the feed address on the feed host
  const base::Sentinel* refusal; // a release for another platform

  std::string setupName(std::string_view token) const;
  // The token of a setup name as the installer lock reads it: the prefix
  // and the suffix are cut only where they stand; what remains is returned.
  std::string tokenOf(std::string_view name) const;
};

const platform& windowsPlatform();
const platform& linuxPlatform();
// The platform this build runs on.
const platform& hostPlatform();

}  // namespace zarn::update
