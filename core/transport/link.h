// One signalling connection (`link`): the WebSocket, the writer lock that
// serialises every outbound frame, the active flag, the peers and trickle
// negotiations it answered, the login checks in flight, and the tasks that
// run for it. Made by Host's join once the dial succeeded; its frame loop
// runs in serve().
//
//   if (!l.verify(ctx, login)) return;          // asks the control service
//   if (auto st = l.send(transport::deniedFrame(id)); !st.ok()) ...
//   l.start([&l] { ... });                      // joined when the connection ends
//
// Thread-safe: send, verify, disconnect, start and the maps from any task
// of the connection; serve on the task that made the link, once.
//
// Errors: send returns core/net's write errors (kErrClosed once the
// connection ended, kErrTimeout after the write deadline); serve returns
// errSignalLost or ErrAccessExpired.
#pragma once

#include <atomic>
#include <boost/json/object.hpp>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/base/chan.h"
#include "core/base/context.h"
#include "core/base/mutex.h"
#include "core/net/websocket.h"
#include "core/transport/frame.h"
#include "core/transport/host.h"
#include "core/transport/internal/tasks.h"
#include "core/transport/peers.h"

namespace zarn::transport {

class Link {
 public:
  // ctx and cancel: the connection's context, ended when the connection ends.
  Link(Host& host, std::unique_ptr<net::WebSocket> ws, base::ContextAndCancel ctx,
       const Host::RunOptions& opts);
  // Ends the connection if serve did not, and joins its tasks.
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // The frame loop; on every way out the connection's context is cancelled,
  // the link made inactive, every peer and negotiation closed and the
  // socket closed. The connection's tasks are not waited for: one that
  // overruns its cancelled context must not hold the reconnect. They are
  // joined by the destructor.
  base::Status serve();
  // Every task of the connection has returned.
  bool tasksDone() { return tasks_.Idle(); }
  // Joins the connection's tasks (not from one of them).
  void joinTasks() { tasks_.Wait(); }

  // Writes one frame as a JSON text message within the write deadline.
  base::Status send(const boost::json::object& f) ZARN_EXCLUDES(writer_);
  // The login check: true only when the service says the login is valid
  // within the wait and the link is still active then. An inactive link
  // answers false without asking.
  bool verify(const base::Context& ctx, const std::string& login) ZARN_EXCLUDES(checks_mu_);
  // Cancels the trickle negotiations and closes the peers of login (all
  // of them when login is empty).
  void disconnect(std::string_view login);

  bool active() const { return active_.load(); }
  const Host& host() const { return host_; }
  const base::Context& context() const { return ctx_.ctx; }
  const Host::Timing& timing() const { return opts_.timing; }
  PeerMap& peers() { return peers_; }
  NegotiationMap& negotiations() { return negotiations_; }

  // Runs fn in a task of this connection; joined when the connection ends.
  void start(std::function<void()> fn) { tasks_.Start(std::move(fn)); }
  // Closes the network connection at once; the frame loop then ends.
  void closeSocket() { ws_->Close(); }

 private:
  void act(const Frame& f, bool& trickle, bool& expired);
  void finish();

  Host& host_;
  const std::unique_ptr<net::WebSocket> ws_;
  const base::ContextAndCancel ctx_;
  const Host::RunOptions opts_;
  base::Mutex writer_;
  std::atomic<bool> active_{false};
  PeerMap peers_;
  NegotiationMap negotiations_;
  base::Mutex checks_mu_;
  std::map<std::string, std::shared_ptr<base::Channel<bool>>> checks_ ZARN_GUARDED_BY(checks_mu_);
  std::atomic<bool> finished_{false};
  // Declared last: joined first, while everything the tasks use still stands.
  internal::Tasks tasks_;
};

}  // namespace zarn::transport
