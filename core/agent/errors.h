// The agent's error sentences, defined once and compared by identity.
#pragma once

#include "core/base/error.h"

namespace zarn::agent {

// Every refusal of a remote caller: remote devices never learn a reason.
inline constexpr base::Sentinel errPermission{"当前设备或项目没有此操作权限"};
inline constexpr base::Sentinel errUpdating{"岚帆正在安装更新，请稍后重试"};
inline constexpr base::Sentinel errClosing{"岚帆正在退出，请稍后重试"};
inline constexpr base::Sentinel errViewChanged{"会话内容已变化，请刷新后重试"};
inline constexpr base::Sentinel errUnsupportedLocal{"未支持的本机操作"};
// An operation whose body this build does not have yet.
inline constexpr base::Sentinel errNotAvailable{"此功能在当前版本中尚不可用，请更新岚帆后再试"};

inline constexpr base::Sentinel errUndecryptable{"本机资料无法解密，请使用原 Windows 用户"};
inline constexpr base::Sentinel errProtectFailed{"本机凭据保护失败"};
inline constexpr base::Sentinel errSaveFailed{"本机资料保存失败"};
inline constexpr base::Sentinel errUploadStore{"无法安全保存附件，请检查磁盘空间和文件权限"};

inline constexpr base::Sentinel errNotLocalFolder{"请选择本机目录"};
inline constexpr base::Sentinel errFolderUnavailable{"目录不可用"};
inline constexpr base::Sentinel errProjectUnavailable{"项目目录不可用"};
inline constexpr base::Sentinel errFolderChanged{"目录已变化，请在本机重新核对项目后开放"};

inline constexpr base::Sentinel errSignInAgain{"请重新登录后再试"};
inline constexpr base::Sentinel errOtherAccount{"请先退出原账号"};
inline constexpr base::Sentinel errNoShare{"请先选择要开放的项目"};
inline constexpr base::Sentinel errPowerRefused{"系统未接受电源请求，请检查电源策略"};

inline constexpr base::Sentinel errNoticeHook{"本机通知服务尚未就绪，请重新打开岚帆"};
inline constexpr base::Sentinel errCommitBusy{"本机正在更新状态，请稍后再切换 Codex"};
inline constexpr base::Sentinel errCommitSave{"无法保存 Codex 路径，已保留原配置"};

}  // namespace zarn::agent
