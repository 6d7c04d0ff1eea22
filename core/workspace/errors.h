// The git change pages' fixed error values. Compared by identity
// (base::Is); their texts are shown to the user as they stand.
#pragma once

#include "core/base/error.h"

namespace zarn::workspace {

inline constexpr base::Sentinel errOutOfScope{"文件不在项目范围，或状态已改变，请刷新"};
inline constexpr base::Sentinel errGitUnavailable{
    "无法读取 Git 工作区，请确认已安装 Git、当前目录属于可信仓库"};
inline constexpr base::Sentinel errChangesTooLarge{"变更内容过大，请在本机查看"};
inline constexpr base::Sentinel errPageExpired{"Git 分页已过期或工作区已变化，请刷新"};
inline constexpr base::Sentinel errDiffStale{"文件或 Git 工作区已变化，请刷新后再查看差异"};

}  // namespace zarn::workspace
