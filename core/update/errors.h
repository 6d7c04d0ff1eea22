// The self-updater's fixed refusals, compared by identity (base::Is). The
// update run chooses its back-off by them and shows their texts as they
// stand. An ended context gives the context's own error instead.
#pragma once

#include "core/base/error.h"

namespace zarn::update {

inline constexpr base::Sentinel kErrNotConfigured{"未配置更新源或发布公钥"};
inline constexpr base::Sentinel kErrOrigin{"更新源或下载地址无效，需使用同源 HTTPS"};
inline constexpr base::Sentinel kErrSignature{"更新声明的发布签名无效"};
inline constexpr base::Sentinel kErrDeclaration{"更新声明或当前版本信息无效"};
inline constexpr base::Sentinel kErrExpired{"更新声明已过期，请重新检查"};
inline constexpr base::Sentinel kErrSize{"更新文件大小不符或超过上限"};
inline constexpr base::Sentinel kErrWindowsOnly{"更新不适用于本机 Windows x64"};
inline constexpr base::Sentinel kErrLinuxOnly{"更新不适用于本机 Linux x64"};
inline constexpr base::Sentinel kErrDowngrade{"禁止降级到较早版本"};
inline constexpr base::Sentinel kErrCurrent{"已是当前版本"};
inline constexpr base::Sentinel kErrTransfer{"更新传输失败，请检查网络和 HTTPS 证书"};
inline constexpr base::Sentinel kErrStagingDir{"无法写入专用更新目录"};
inline constexpr base::Sentinel kErrHash{"安装包 SHA-256 校验失败"};
inline constexpr base::Sentinel kErrAttempted{"此安装包已尝试过自动安装，请手动检查更新"};

}  // namespace zarn::update
