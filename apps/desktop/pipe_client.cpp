/*
 * Finds the background over the pipe, or starts it, and carries one request and reply per
 * connection. A page request goes from forward through rpc to connect, which obtains the
 * connection and may start the watch, and then to exchange, which uses the connection up. The
 * shared flags in the app decide whether a background may still be started: once stopping or
 * watching is set, it may not.
 */
#include "apps/desktop/pipe_client.h"

#include <thread>

#include "apps/desktop/errors.h"
#include "core/sys/process.h"

namespace zarn::desktop {
namespace {

using std::chrono::milliseconds;

base::Status startBackground(const App& app) {
  sys::ProcessSpec spec;
  spec.path = app.exe;
  spec.argv = {app.exe, "--background"};
  spec.env = sys::CurrentEnvironment();
  return sys::StartDetached(spec);
}

}  // namespace

// The first dial takes no lock, so callers don't queue while a background is answering. Only when
// it fails does the caller take the start lock, check the flags and dial again before launching a
// process.
base::Result<Conn> connectAgent(App& app) {
  if (app.stopping.load()) return errExiting;
  // Several tasks may arrive together; call_once runs the preparation once and makes the others
  // wait for it.
  if (app.prepareWindow) std::call_once(app.prepared, app.prepareWindow);
  if (auto c = sys::LocalConn::Dial(app.pipe, kDialLimit); c.ok()) return std::move(*c);

  base::MutexLock lock(app.start);
  // A watched background that vanished is never replaced from here: the watch decides.
  if (app.stopping.load() || app.watching.load()) return errBackgroundUnavailable;
  // Another task may have started it meanwhile.
  if (auto c = sys::LocalConn::Dial(app.pipe, kDialLimit); c.ok()) return std::move(*c);
  ZARN_RETURN_IF_ERROR(startBackground(app));
  auto until = base::SteadyClock::now() + kStartWait;
  milliseconds pause = kRedialFirst;
  while (base::SteadyClock::now() < until) {
    if (auto c = sys::LocalConn::Dial(app.pipe, kDialLimit); c.ok()) return std::move(*c);
    std::this_thread::sleep_for(pause);
    // The pauses run 8, 16, 32, 64 and then 120 ms, as doubling 64 gives 128, which is capped.
    pause = std::min(pause * 2, milliseconds(kRedialMax));
  }
  return errBackgroundUnreachable;
}

base::Result<Conn> connect(App& app) {
  ZARN_ASSIGN_OR_RETURN(Conn c, connectAgent(app));
  bool idle = false;
  // The exchange from false to true succeeds for one caller, so concurrent first connections start
  // a single watch.
  if (app.watchBackground && app.watchAgent && app.watching.compare_exchange_strong(idle, true)) {
    app.watchAgent(serverPID(*c));
  }
  return c;
}

base::Result<json::Value> exchangeRaw(Conn conn, std::string_view op, const json::Object* params,
                                      milliseconds limit) {
  // One absolute deadline covers both the write and the read, so a slow write leaves less time for
  // the reply.
  conn->SetDeadline(base::SteadyClock::now() + limit);
  json::Object empty;
  int64_t version = requestVersion(op, params != nullptr ? *params : empty);
  base::Result<json::Value> out = json::Value();
  if (auto st = conn->Write(encodeRequest(version, op, params)); !st.ok()) {
    out = st.error();
  } else {
    out = readValue(*conn, kReplyLimit);
  }
  // Reached after a failed write as well as after the read.
  conn->Close();
  return out;
}

base::Result<reply> exchange(Conn conn, std::string_view op, const json::Object* params, milliseconds limit) {
  ZARN_ASSIGN_OR_RETURN(json::Value v, exchangeRaw(std::move(conn), op, params, limit));
  return decodeReply(v);
}

base::Result<reply> rpc(App& app, std::string_view op, const json::Object& params) {
  if (op == "visibleThread") {
    // Never starts a background and never prepares the window.
    ZARN_ASSIGN_OR_RETURN(Conn c, sys::LocalConn::Dial(app.pipe, kVisibleDial));
    return exchange(std::move(c), op, &params, kVisibleExchange);
  }
  ZARN_ASSIGN_OR_RETURN(Conn c, connect(app));
  return exchange(std::move(c), op, &params, std::chrono::duration_cast<milliseconds>(kExchangeLimit));
}

reply forward(App& app, std::string_view op, const json::Object& params) {
  auto r = rpc(app, op, params);
  if (!r.ok()) {
    // The operation may or may not have run.
    reply lost;
    lost.error = errConnectionLost.text;
    return lost;
  }
  // Replies with a lower session number are marked; the object check comes first because
  // get_object needs an object.
  if (op == "status" && r->sessionIPC < kSessionIPC && r->data && r->data->is_object()) {
    r->data->get_object()["legacyBackground"] = true;
  }
  return std::move(*r);
}

uint32_t serverPID(const sys::LocalConn& conn) { return conn.PeerPid(); }

}  // namespace zarn::desktop
