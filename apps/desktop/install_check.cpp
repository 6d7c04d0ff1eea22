#include "apps/desktop/install_check.h"

#include "apps/desktop/assets.h"
#include "web/embedded.h"

namespace zarn::desktop {

int checkInstall() {
  auto index = embeddedFile("web/index.html");
  if (!index || index->find("<head>") == std::string::npos) return kInstallDamaged;
  auto script = embeddedFile("web/zarn-remote.js");
  if (!script || script->find(pageRuntimePath()) == std::string::npos) return kInstallDamaged;
  if (webviewRuntimeVersion().empty()) return kInstallNoWebView;
  return kInstallSound;
}

// The page's file tree is the "web" sub-tree of the embedded files.
std::optional<std::string> embeddedFile(std::string_view name) {
  constexpr std::string_view kTree = "web/";
  if (name.substr(0, kTree.size()) != kTree) return std::nullopt;
  auto file = web::embeddedFile(name.substr(kTree.size()));
  if (!file) return std::nullopt;
  return std::string(*file);
}

std::string_view pageRuntimePath() { return kRuntimePath; }

}  // namespace zarn::desktop
