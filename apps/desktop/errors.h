// The desktop shell's sentences, defined once.
#pragma once

#include "core/base/error.h"

namespace zarn::desktop {

// Pipe server.
inline constexpr base::Sentinel errIncompatible{"后台与窗口不兼容，请重新启动应用"};
inline constexpr base::Sentinel errBackgroundStopping{"后台正在退出，请稍后重试"};
inline constexpr base::Sentinel errStillInUse{"岚帆仍在使用，稍后再安装"};
inline constexpr base::Sentinel errBusyShutdown{"仍有活动任务或共享的 Codex 桌面，请先结束任务并退出共享桌面"};
// Pipe client.
inline constexpr base::Sentinel errExiting{"岚帆正在退出"};
// Returned when no background answers and this process is stopping or already watching one, so it
// won't start another.
inline constexpr base::Sentinel errBackgroundUnavailable{"后台不可用"};
// Returned after a background was started but the pipe took no connection within the start wait.
inline constexpr base::Sentinel errBackgroundUnreachable{"无法连接本机后台，请检查安装与运行权限"};
// Stands for any transport error in forward; the request may already have run, so the text asks
// the user to verify before repeating it.
inline constexpr base::Sentinel errConnectionLost{"与本机后台连接中断，已提交操作请先核实"};
inline constexpr base::Sentinel errReplyUndecodable{"本机后台的回复无法读取"};
// Stop commands.
inline constexpr base::Sentinel errStopUnconfirmed{"暂时无法确认本机后台已退出"};
// Start-up of every role.
inline constexpr base::Sentinel errNoDataDir{"无法确定岚帆的数据文件夹"};
// Has its own sentence, apart from the data folder's.
inline constexpr base::Sentinel errNoUser{"无法确定当前用户"};
inline constexpr base::Sentinel errNoExecutable{"无法确定岚帆程序的位置"};
// Roles that arrive with later work.
inline constexpr base::Sentinel errNoWindow{"桌面窗口尚未包含在此版本中"};
inline constexpr base::Sentinel errNoSharedCodex{"共享 Codex 桌面尚未包含在此版本中"};
inline constexpr base::Sentinel errNoDiagnostics{"诊断报告尚未包含在此版本中"};
inline constexpr base::Sentinel errNoAgent{"此程序不含后台代理"};

}  // namespace zarn::desktop
