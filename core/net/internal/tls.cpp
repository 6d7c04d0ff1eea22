/*
 * Prepares OpenSSL for client connections and turns a failed handshake into an error.
 * ClientContext supplies the context an SSL object is made from, ConfigureClient has to run on
 * that object before the handshake, and HandshakeError reads the verification result from it
 * afterwards. Only the system-roots context is kept between calls, under a mutex.
 */
#include "core/net/internal/tls.h"

#include <openssl/x509v3.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address.hpp>

#include "core/base/mutex.h"
#include "core/net/errors.h"

namespace zarn::net::internal {
namespace {

namespace ssl = boost::asio::ssl;

base::Error TlsFailure(const std::string& why) {
  return base::Wrap(kErrTls, base::Error(why), "：");
}

// The context's constructor and set_verify_mode throw on failure, while loading the roots reports
// through ec; both end as kErrTls. With root_pem the system roots are not loaded, so they do not
// count beside the caller's.
base::Result<std::shared_ptr<ssl::context>> NewContext(const std::optional<std::string>& root_pem) {
  try {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    ctx->set_verify_mode(ssl::verify_peer);
    boost::system::error_code ec;
    if (root_pem) {
      ctx->add_certificate_authority(boost::asio::buffer(*root_pem), ec);
    } else {
      ctx->set_default_verify_paths(ec);
    }
    if (ec) return TlsFailure("无法载入受信任的根证书（" + ec.message() + "）");
    return ctx;
  } catch (const std::exception& e) {
    return TlsFailure(e.what());
  }
}

}  // namespace

base::Result<std::shared_ptr<ssl::context>> ClientContext(
    const std::optional<std::string>& root_pem) {
  if (root_pem) return NewContext(root_pem);
  static base::Mutex mu;
  static std::shared_ptr<ssl::context> system;
  // Held while the roots load, so that concurrent first dials make one context between them.
  base::MutexLock lock(mu);
  if (!system) {
    auto made = NewContext(std::nullopt);
    if (!made.ok()) return made.error();  // tried again at the next dial
    system = *made;
  }
  return system;
}

base::Status ConfigureClient(SSL* ssl, const std::string& host) {
  boost::system::error_code ec;
  // Parsed only to learn whether host is an address literal; a clear ec means it is.
  boost::asio::ip::make_address(host, ec);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (!ec) {
    // An address: no SNI (names only), the certificate must list the address.
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1)
      return TlsFailure("无效的服务器地址");
    return base::Ok();
  }
  // Refuses certificate names such as "w*.b.c"; a wildcard that fills the whole label, "*.b.c",
  // still matches.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (SSL_set1_host(ssl, host.c_str()) != 1) return TlsFailure("无效的服务器名称");
  if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) return TlsFailure("无效的服务器名称");
  return base::Ok();
}

base::Error HandshakeError(const boost::system::error_code& ec, SSL* ssl) {
  // Looked at before ec, because ec only tells that the handshake failed, not which certificate
  // check did.
  long verify = ssl != nullptr ? SSL_get_verify_result(ssl) : X509_V_OK;
  if (verify != X509_V_OK) {
    base::Error cert =
        base::Wrap(kErrCertificate, base::Error(X509_verify_cert_error_string(verify)), "：");
    return base::Wrap(kErrTls, cert, "：");
  }
  return TlsFailure(ec.message());
}

}  // namespace zarn::net::internal
