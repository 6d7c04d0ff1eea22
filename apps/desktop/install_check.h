// `--check-install`: whether the embedded front-end is sound and a webview
// runtime is installed. Answers the exit code: 0 sound, 2 front-end files
// damaged, 3 no webview runtime. Thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zarn::desktop {

inline constexpr int kInstallSound = 0;
inline constexpr int kInstallDamaged = 2;
inline constexpr int kInstallNoWebView = 3;

int checkInstall();

// An embedded front-end file; none while this build carries no front-end.
std::optional<std::string> embeddedFile(std::string_view name);
// The path at which the webview shell serves its page-runtime script.
std::string_view pageRuntimePath();
// The installed webview runtime's version; empty when there is none.
std::string webviewRuntimeVersion();

}  // namespace zarn::desktop
