// The session engine's fixed error values. Compared by identity
// (base::Is), also through wrapping; their texts are shown to the user as
// they stand.
#pragma once

#include "core/base/error.h"

namespace zarn::session {

inline constexpr base::Sentinel errDisconnected{"Codex 连接已断开，请核对原会话后再操作"};
inline constexpr base::Sentinel errChanged{"原会话或轮次已经变化，请刷新后重试"};
inline constexpr base::Sentinel errUncertain{"结果待核实，请先查看原会话，勿重复提交"};
inline constexpr base::Sentinel errStore{"无法安全保存操作记录，请检查磁盘空间和资料目录权限"};
inline constexpr base::Sentinel errNotInProject{"会话不属于当前项目或已不可用"};
inline constexpr base::Sentinel errProjectUnavailable{"项目目录不可用或包含链接，仅可查看历史"};
inline constexpr base::Sentinel errForeignWriter{"原会话由其他客户端管理，当前无法连接原生队列"};
inline constexpr base::Sentinel errQueueWaiting{"原会话已有 Codex 待发消息，请先核实队列"};

inline constexpr base::Sentinel errCodexMissing{
    "找不到 Codex，请在执行电脑安装 Codex，或从岚帆设置选择本机可执行文件"};
inline constexpr base::Sentinel errCodexPath{
    "请选择本机安装目录下的 Codex 可执行文件，不支持网络位置或链接"};
inline constexpr base::Sentinel errCodexChanged{"指定的 Codex 文件已变化，请核对来源后重新选择"};
inline constexpr base::Sentinel errIncompatible{
    "Codex 版本不兼容，无法读取所需信息。请更新 Codex 后重新检测"};
inline constexpr base::Sentinel errSwitchBusy{
    "当前有任务、待处理请求或操作进行中，请结束后再切换 Codex"};
inline constexpr base::Sentinel errDesktopShared{
    "请先完成任务并退出共享的 Codex 桌面，再切换程序或结束共享"};

// An outcome that cannot be proved: errUncertain's text, "。", then the
// cause's text. Is(err, errUncertain) holds, and the cause stays reachable.
inline base::Error uncertain(const base::Error& cause) { return base::Wrap(errUncertain, cause); }

}  // namespace zarn::session
