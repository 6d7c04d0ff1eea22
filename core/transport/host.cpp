/*
 * Keeps the signalling link up, one served connection at a time: each round dials, serves until
 * the link ends, reports offline and pauses. join makes one connection and hands its Link back
 * through ended, since the link's tasks can outlast the connection; the loop collects these links
 * and drops those whose tasks are done.
 */
#include "core/transport/host.h"

#include <list>

#include "core/net/websocket.h"
#include "core/transport/link.h"
#include "core/transport/origin.h"

namespace zarn::transport {

base::Status Host::Run(const base::Context& ctx) { return RunForTesting(ctx, RunOptions{}); }

base::Status Host::RunForTesting(const base::Context& ctx, const RunOptions& opts) {
  ZARN_ASSIGN_OR_RETURN(std::string origin, Origin(Server));
  // Ended connections whose tasks have not all returned: joined apart from
  // going offline and redialling, at the latest when Run returns.
  struct Winding {
    std::list<std::shared_ptr<Link>> links;
    // Being a destructor, this covers each way out of the loop, including the early returns.
    ~Winding() {
      for (auto& l : links) l->joinTasks();
    }
  } winding;
  while (!ctx.Ended()) {
    std::shared_ptr<Link> ended;
    base::Status st = join(ctx, origin, opts, &ended);
    // Runs after a failed dial too, so false can be reported several times in a row.
    if (Online) Online(false);
    if (ended) winding.links.push_back(std::move(ended));
    winding.links.remove_if([](const std::shared_ptr<Link>& l) { return l->tasksDone(); });
    if (ctx.Ended()) break;
    if (base::Is(st.error(), ErrAccessExpired)) return st;
    // Register is read anew each round: once a "ready" has cleared it, lost connections are
    // retried whatever RetryRegistration says.
    if (Register && !RetryRegistration) return st;
    ctx.WaitUntil(base::SteadyClock::now() + opts.timing.reconnect);
  }
  return *ctx.Err();
}

base::Status Host::join(const base::Context& ctx, const std::string& origin, const RunOptions& opts,
                        std::shared_ptr<Link>* ended) {
  base::ContextAndCancel conn = base::WithCancel(ctx);

  net::DialOptions dial;
  dial.headers = {{"Authorization", "Bearer " + Token}, {"X-Device-ID", ID}, {"X-Zarn-Trickle", "1"}};
  if (Register) dial.headers.push_back({"X-Register", "1"});
  dial.handshake_timeout = opts.timing.handshake;
  dial.use_env_proxy = true;
  dial.root_pem = opts.root_pem;
  // "https://..." becomes "wss://...", "http://..." "ws://...".
  std::string url = "ws" + origin.substr(4) + std::string(kHostPath);

  auto ws = net::WebSocket::Dial(conn.ctx, url, dial);
  if (!ws.ok()) {
    // Only a successful dial passes conn on to a Link, so it is ended here.
    conn.cancel();
    const auto* status = base::As<net::HandshakeStatus>(ws.error());
    if (status != nullptr && (status->status == 401 || status->status == 403)) {
      return base::Error(ErrAccessExpired);
    }
    return base::Error(errConnect.text, &errConnect, ws.error());
  }

  auto l = std::make_shared<Link>(*this, std::move(*ws), std::move(conn), opts);
  if (opts.on_link) opts.on_link(l);
  base::Status st = l->serve();
  *ended = std::move(l);
  return st;
}

}  // namespace zarn::transport
