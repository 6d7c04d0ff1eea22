// The desktop binding: the page's one bound call, by op name and JSON
// parameter text, answering the JSON text of a reply.
//
//   std::string answer = Call(app, window, "status", "{}");
//
// Thread-safe: keeps no state of its own, so page requests may run it
// concurrently; window work goes through WindowHooks, which marshal it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "apps/desktop/app.h"
#include "core/base/error.h"

namespace zarn::desktop {

// The numeric id the page calls the binding by.
inline constexpr uint32_t kBindingId = 0x5a41524e;
inline constexpr size_t kUploadParamsLimit = 4u << 20;  // 4,194,304 bytes
inline constexpr size_t kParamsLimit = 80u << 20;       // 83,886,080 bytes

inline constexpr base::Sentinel errBadRequest{"请求格式无效"};
inline constexpr base::Sentinel errFocusNoParams{"显示共享桌面无需参数"};
inline constexpr base::Sentinel errFocusNoBackground{"岚帆后台不可用，无法确认共享状态"};
inline constexpr base::Sentinel errFocusUnknown{"无法确认 Codex 共享状态，请稍后重试"};
inline constexpr base::Sentinel errFocusNotConnected{"共享的 Codex 桌面尚未连接"};
inline constexpr base::Sentinel errWindowKept{"后台不可用，窗口已保留"};
inline constexpr base::Sentinel errCodexByPicker{"请通过本机文件选择器指定 Codex"};
inline constexpr base::Sentinel errNoFolder{"无法选择目录"};
inline constexpr base::Sentinel errWebsiteFromProject{"请从项目中打开网站"};
inline constexpr base::Sentinel errRawLost{"与本机后台连接中断，请刷新后重试"};
// Window operations whose features arrive with later work.
inline constexpr base::Sentinel errNotYet{"此功能尚未包含在此版本中"};

// What the binding needs of the window; each call marshals to the UI
// thread. Thread-safe.
class WindowHooks {
 public:
  virtual ~WindowHooks() = default;
  // Parks the window (hidden to the tray); false when it could not.
  virtual bool parkWindow(bool minimise) = 0;
  // Posts the release of a parked window; does not wait.
  virtual void releaseParked(const std::string& ticket) = 0;
  // The folder picker: the chosen absolute path, "" when cancelled.
  virtual base::Result<std::string> pickFolder() = 0;
  // Brings the shared Codex desktop's window forward (pid of the background that launched it).
  virtual base::Status focusRunning(uint32_t backgroundPid) = 0;
};

std::string Call(App& app, WindowHooks* window, std::string_view op, std::string_view params);

}  // namespace zarn::desktop
