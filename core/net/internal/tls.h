// TLS settings of client connections: verification is always on (chain
// against the system roots or the caller's PEM roots, host name or IP
// address), SNI is sent for names, TLS 1.2 at least.
//
// Thread-safe.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>
#include <memory>
#include <optional>
#include <string>

#include "core/base/error.h"

namespace zarn::net::internal {

// The system-roots context is made once and shared; a PEM root set gets a
// context of its own. Errors: kErrTls.
base::Result<std::shared_ptr<boost::asio::ssl::context>> ClientContext(
    const std::optional<std::string>& root_pem);

// Sets SNI and the name or address the certificate must carry. Errors: kErrTls.
base::Status ConfigureClient(SSL* ssl, const std::string& host);

// The error of a failed TLS handshake: kErrCertificate (under kErrTls) when
// verification refused the server, else kErrTls.
base::Error HandshakeError(const boost::system::error_code& ec, SSL* ssl);

}  // namespace zarn::net::internal
