// Failures of the WebRTC adapter, compared with base::Is.
#pragma once

#include "core/base/error.h"

namespace zarn::rtc {

// GStreamer or one of the WebRTC plugins is missing or would not start.
inline constexpr base::Sentinel kErrUnavailable{"WebRTC 组件不可用，请检查 GStreamer 是否完整安装"};
// The offer is not a session description.
inline constexpr base::Sentinel kErrBadOffer{"无法识别对方的连接请求"};
// The stack refused the offer, the answer or a description.
inline constexpr base::Sentinel kErrNegotiation{"建立连接失败"};
// The peer connection was closed (by Close or after a failure).
inline constexpr base::Sentinel kErrClosed{"连接已关闭"};
// A remote candidate line that is neither empty nor "candidate:...".
inline constexpr base::Sentinel kErrBadCandidate{"无效的网络候选地址"};
// The data channel is not open (not yet, or no longer).
inline constexpr base::Sentinel kErrChannelClosed{"数据通道已关闭"};
// A text message over the channel's limit.
inline constexpr base::Sentinel kErrMessageTooLarge{"消息过大，无法发送"};
// A text message that a text channel cannot carry (a NUL byte).
inline constexpr base::Sentinel kErrBadMessage{"消息含有无法发送的字符"};
// The stack refused to queue a message.
inline constexpr base::Sentinel kErrSend{"发送失败"};

}  // namespace zarn::rtc
