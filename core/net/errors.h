// The network layer's fixed error values, compared by identity (base::Is),
// also through wrapping. Failures of the caller's context are returned as
// the context's own error (base::kCanceled / base::kDeadlineExceeded);
// kErrTimeout is for the deadlines and time-outs this layer applies itself.
#pragma once

#include "core/base/error.h"

namespace zarn::net {

inline constexpr base::Sentinel kErrBadUrl{"网络地址无效"};
// Name lookup, TCP connect, the caller's dial step or the proxy tunnel failed.
inline constexpr base::Sentinel kErrDial{"无法连接服务器"};
// The proxy refused or broke the tunnel; always wrapped under kErrDial.
inline constexpr base::Sentinel kErrProxy{"代理服务器拒绝了连接"};
inline constexpr base::Sentinel kErrTls{"无法建立安全连接"};
// The server's certificate failed chain or host-name verification; wrapped under kErrTls.
inline constexpr base::Sentinel kErrCertificate{"服务器证书无法验证"};
// The server answered the WebSocket upgrade with something else; carries
// HandshakeStatus when an HTTP answer was read.
inline constexpr base::Sentinel kErrHandshake{"服务器拒绝了 WebSocket 连接"};
inline constexpr base::Sentinel kErrTimeout{"网络操作超时"};
// Closed by Close(), by the peer's close frame or by the peer's end of the
// connection. Later calls on the same connection fail the same way.
inline constexpr base::Sentinel kErrClosed{"网络连接已关闭"};
inline constexpr base::Sentinel kErrMessageTooBig{"收到的消息超出大小限制"};
inline constexpr base::Sentinel kErrNetwork{"网络连接中断"};
// An HTTP body over the caller's limit.
inline constexpr base::Sentinel kErrBodyTooBig{"服务器返回的内容超出大小限制"};
inline constexpr base::Sentinel kErrHttp{"服务器的回复无效"};

// The HTTP status of the server's answer to a refused WebSocket upgrade.
// Found with base::As<HandshakeStatus>(err). Never set for a proxy's answer.
struct HandshakeStatus : base::ErrorDetail {
  explicit HandshakeStatus(int s) : status(s) {}
  int status;
};

// The HTTP status of a proxy's refusal of the tunnel.
struct ProxyStatus : base::ErrorDetail {
  explicit ProxyStatus(int s) : status(s) {}
  int status;
};

}  // namespace zarn::net
