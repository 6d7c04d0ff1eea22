// The refusals of thread views. Sentinels, compared by identity.
#pragma once

#include "core/base/error.h"

namespace zarn::agent {

// Any stale, foreign, unknown or mistyped token or view request.
inline constexpr base::Sentinel errViewChanged{"会话内容已变化，请刷新后重试"};
// A frame that cannot be cut to its byte budget.
inline constexpr base::Sentinel errTooLarge{"会话字段过大，无法显示，请在执行电脑核实"};
// A preview refused by the preview budget.
inline constexpr base::Sentinel errPreviewBusy{"预读繁忙，请稍后再试"};
// The one refusal every remote caller gets. The dispatcher owns the same
// sentence; keep a single definition when both meet.
inline constexpr base::Sentinel errNoPermission{"当前设备或项目没有此操作权限"};

}  // namespace zarn::agent
