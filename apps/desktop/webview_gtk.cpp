// The installed WebKitGTK, for the installation check.
#include <webkit2/webkit2.h>

#include <string>

#include "apps/desktop/install_check.h"

namespace zarn::desktop {

std::string webviewRuntimeVersion() {
  return std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) + "." +
         std::to_string(webkit_get_micro_version());
}

}  // namespace zarn::desktop
