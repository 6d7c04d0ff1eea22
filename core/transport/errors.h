// The remote link's fixed error values, compared by identity (base::Is).
// Their texts are shown to the user as they stand.
#pragma once

#include "core/base/error.h"

namespace zarn::transport {

// The control service no longer accepts this login or device: the link
// stops for good and the agent asks the user to sign in again.
inline constexpr base::Sentinel ErrAccessExpired{"登录或设备登记已失效，请退出后重新登录"};
// The stored control-service address is not a usable origin.
inline constexpr base::Sentinel errBadOrigin{"需要有效的 HTTPS 服务地址"};
// Any other failure to dial the signalling socket; the cause is kept.
inline constexpr base::Sentinel errConnect{"连接控制服务失败"};
// An established signalling connection ended.
inline constexpr base::Sentinel errSignalLost{"信令已断开"};

}  // namespace zarn::transport
