// An HTTP/1.1 request whose answer's body is read as a stream, never held
// whole: for downloads larger than memory should carry. One new connection
// per request (and per redirect), no decompression, limits per phase.
//
//   net::StreamOptions opts;
//   opts.use_env_proxy = false;
//   opts.header_timeout = std::chrono::seconds(15);
//   opts.redirect_check = [](const std::string& url, int followed) { return base::Ok(); };
//   ZARN_ASSIGN_OR_RETURN(auto res, net::HttpStream::Open(ctx, {"GET", url, {}, ""}, opts));
//   while (true) { ZARN_ASSIGN_OR_RETURN(size_t n, res->Read(ctx, buf, sizeof buf)); if (n == 0) break; ... }
//
// Any status is an answer, not an error. A redirect (301, 302, 303, 307,
// 308 with a Location) is followed only when the options carry a
// redirect_check and it approves the new absolute address; its error ends
// the request as it stands. 301, 302 and 303 turn the request into a GET
// without body; a Referer header is never carried to the next address.
//
// Errors: kErrBadUrl, kErrDial, kErrTls (kErrCertificate inside), kErrTimeout
// (a phase limit), kErrHttp (a broken answer or header block over the limit),
// kErrClosed, kErrNetwork; the context's own error when it ends, after
// which the connection is closed.
//
// Thread contract: one HttpStream is used by one thread at a time; Open is
// thread-safe (each call is independent).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.h"
#include "core/net/dial.h"
#include "core/net/errors.h"
#include "core/net/http_client.h"

namespace zarn::net {

struct StreamOptions : ConnectOptions {
  // From the end of the request to the end of the answer's header block;
  // zero: only the caller's context.
  std::chrono::milliseconds header_timeout{0};
  size_t header_limit = 32768;
  // Asked before a redirect is followed: the new absolute address and how
  // many redirects this request has followed before it.
  std::function<base::Status(const std::string& url, int followed)> redirect_check;
};

class HttpStream {
 public:
  static base::Result<std::unique_ptr<HttpStream>> Open(const base::Context& ctx, const HttpRequest& req,
                                                        const StreamOptions& opts);
  ~HttpStream();
  HttpStream(const HttpStream&) = delete;
  HttpStream& operator=(const HttpStream&) = delete;

  int status() const;
  const std::vector<Header>& headers() const;
  // The first value of a header, by name without regard to case.
  std::optional<std::string> header(std::string_view name) const;
  // The length the answer announces; none for a chunked or close-delimited body.
  std::optional<uint64_t> content_length() const;
  // The address that answered, after redirects.
  const std::string& url() const;
  // The answer came over TLS whose certificate chain and name verified.
  bool verified() const;

  // Up to n bytes of the body; 0 once it has ended.
  base::Result<size_t> Read(const base::Context& ctx, char* buf, size_t n);
  // Closes the connection; later reads fail with kErrClosed.
  void Close();

  struct Impl;

 private:
  explicit HttpStream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zarn::net
