// The refusals of thread views. Sentinels, compared by identity.
#pragma once

#include "core/agent/errors.h"
#include "core/base/error.h"

namespace zarn::agent {

// errViewChanged (agent/errors.h): any stale, foreign, unknown or mistyped
// token or view request; errPermission: the one remote refusal.
// A frame that cannot be cut to its byte budget.
inline constexpr base::Sentinel errTooLarge{"会话字段过大，无法显示，请在执行电脑核实"};
// A preview refused by the preview budget.
inline constexpr base::Sentinel errPreviewBusy{"预读繁忙，请稍后再试"};

}  // namespace zarn::agent
