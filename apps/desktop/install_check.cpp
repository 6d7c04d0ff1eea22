#include "apps/desktop/install_check.h"

namespace zarn::desktop {

int checkInstall() {
  auto index = embeddedFile("web/index.html");
  if (!index || index->find("<head>") == std::string::npos) return kInstallDamaged;
  auto script = embeddedFile("web/zarn-remote.js");
  if (!script || script->find(pageRuntimePath()) == std::string::npos) return kInstallDamaged;
  if (webviewRuntimeVersion().empty()) return kInstallNoWebView;
  return kInstallSound;
}

// The front-end, its runtime script and the webview come with the window
// shell; until then this build has none, and says so.
std::optional<std::string> embeddedFile(std::string_view) { return std::nullopt; }
std::string_view pageRuntimePath() { return "/zarn/runtime.js"; }
std::string webviewRuntimeVersion() { return ""; }

}  // namespace zarn::desktop
