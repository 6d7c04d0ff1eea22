// The window role: the desktop window over the embedded front-end.
//
//   return windowRole(app, dataDir, args);   // from the role table
//
// Runs on the calling thread, which becomes the UI thread; answers the
// process's exit code.
#pragma once

#include <string>
#include <vector>

#include "apps/desktop/app.h"
#include "core/base/error.h"

namespace zarn::desktop {

inline constexpr base::Sentinel errNoDisplay{"无法打开桌面窗口：没有可用的图形显示"};
inline constexpr base::Sentinel errNoFrontEnd{"岚帆的界面文件已损坏，请重新安装"};

// Window options.
inline constexpr const char* kWindowTitle = "岚帆 · Zarn";
inline constexpr int kWindowWidth = 1320;
inline constexpr int kWindowHeight = 850;
inline constexpr int kWindowMinWidth = 420;
inline constexpr int kWindowMinHeight = 560;
// The page's fixed origin: stored page data is keyed by it.
#if defined(_WIN32)
inline constexpr const char* kPageOrigin = "https://zarn.app";
#else
inline constexpr const char* kPageOrigin = "zarn://app";
#endif

int windowRole(App& app, const std::string& dataDir, const std::vector<std::string>& args);

// Whether a navigation to uri stays on the page's own origin.
bool onPageOrigin(const std::string& uri);
// Whether a refused navigation may open in the user's browser instead.
bool opensExternally(const std::string& uri);

}  // namespace zarn::desktop
