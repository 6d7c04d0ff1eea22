/*
 * Makes the HTTPS requests of the updater and reads the release declaration through them. get
 * opens a stream under fixed limits and hands it over only after checking status, verification and
 * encoding; check reads a bounded document from it, parses it and runs the acceptance checks.
 * Errors follow one order: a cancelled or expired context comes before an origin error, and that
 * before a general transfer failure.
 */
#include "core/update/internal/network.h"

#include <boost/algorithm/string/predicate.hpp>

#include "core/update/errors.h"
#include "core/update/internal/feed.h"
#include "core/update/origin.h"

namespace zarn::update {
namespace {

// Keeps the cause inside a kErrTransfer error, so callers can match the kind and still see the
// detail.
base::Error transferFailure(const base::Error& cause) {
  return base::Error(kErrTransfer.text, &kErrTransfer, cause);
}

}  // namespace

base::Result<std::unique_ptr<net::HttpStream>> network::get(const base::Context& ctx, const std::string& address,
                                                            const std::string& originKey) const {
  if (auto e = ctx.Err()) return *e;
  if (!origin(address).ok()) return kErrOrigin;
  net::HttpRequest req{"GET", address, {{"Accept-Encoding", "identity"}, {"Cache-Control", "no-cache"}}, ""};

  net::StreamOptions opts;
  opts.use_env_proxy = false;  // no proxy of any kind: straight to the host
  opts.proxy_env.reset();
  opts.root_pem = roots;
  opts.connect_timeout = connectTimeout;
  opts.tls_timeout = handshakeTimeout;
  opts.header_timeout = headerTimeout;
  opts.header_limit = kMaxHeaderBytes;
  opts.redirect_check = [&originKey](const std::string& next, int followed) -> base::Status {
    auto key = origin(next);
    // Scheme, host and port must give the same key as the feed's, so a redirect to another port is
    // refused too. With kMaxRedirects at 3, followed values 0 to 2 pass and 3 fails.
    if (!key.ok() || *key != originKey || followed >= kMaxRedirects) return kErrOrigin;
    return base::Ok();
  };

  auto res = net::HttpStream::Open(ctx, req, opts);
  if (!res.ok()) {
    // Cancelling also makes Open fail, so the context is asked first; otherwise a cancel would
    // look like a network fault.
    if (auto e = ctx.Err()) return *e;
    if (base::Is(res.error(), kErrOrigin)) return kErrOrigin;
    if (base::Is(res.error(), net::kErrBadUrl)) return kErrOrigin;
    return transferFailure(res.error());
  }
  std::unique_ptr<net::HttpStream> s = std::move(*res);
  std::string encoding = s->header("Content-Encoding").value_or("");
  // A compressed body would not match the declared size and hash, so only a missing or identity
  // encoding passes.
  if (s->status() != 200 || !s->verified() || !(encoding.empty() || boost::iequals(encoding, "identity"))) {
    s->Close();
    return transferFailure(base::Error("HTTP " + std::to_string(s->status()) +
                                       (encoding.empty() ? "" : "，" + encoding)));
  }
  return s;
}

base::Result<Release> network::check(const base::Context& parent, const Config& cfg) const {
  ZARN_ASSIGN_OR_RETURN(feed f, configure(cfg));
  base::ScopedContext ctx(base::WithTimeout(parent, kCheckTimeout));
  ZARN_ASSIGN_OR_RETURN(std::unique_ptr<net::HttpStream> body, get(ctx, cfg.Source, f.origin));
  // Refuses early when the length is announced; without one, the loop below sets the bound.
  if (auto n = body->content_length(); n && *n > kMaxDocumentBytes) return kErrDeclaration;
  std::string doc;
  char buf[4096];
  while (doc.size() < kMaxDocumentBytes + 1) {
    // Full reads ask for 4096, 4096 and then 1 byte. An over-long document thus reaches
    // parseRelease at 8193 bytes instead of being cut to a length that fits.
    auto n = body->Read(ctx, buf, std::min(sizeof buf, kMaxDocumentBytes + 1 - doc.size()));
    if (!n.ok()) {
      if (auto e = ctx.ctx().Err()) return *e;
      return transferFailure(n.error());
    }
    if (*n == 0) break;
    doc.append(buf, *n);
  }
  body->Close();
  ZARN_ASSIGN_OR_RETURN(Release rel, parseRelease(doc));
  ZARN_RETURN_IF_ERROR(f.verify(clock->NowMillis(), rel));
  return rel;
}

base::Result<Release> Check(const base::Context& ctx, const Config& cfg) { return network{}.check(ctx, cfg); }

}  // namespace zarn::update
