/*
 * Serves one request on one connection: reads and decodes it, picks an answer, writes a single
 * reply and closes. Ping and the two shutdown ops are answered here, other ops go to the agent's
 * Local under a time limit. App is shared with other serve calls, which is why the stopping flag
 * and the window's process id are read and stored as atomics.
 */
#include "apps/desktop/pipe_server.h"

#include "apps/desktop/errors.h"
#include "apps/desktop/window_marker.h"
#include "core/base/trace.h"

namespace zarn::desktop {
namespace {

// The window's record of a notice outcome, or null.
json::Value reportOrNull(const std::optional<json::Object>& r) {
  if (!r) return nullptr;
  return *r;
}

}  // namespace

void serve(App& app, Conn conn, AgentHandle& agent, const std::function<void()>& stop) {
  // One deadline covers the whole exchange. It is 115 s against 100 s for the agent call, which
  // leaves 15 s for reading and writing.
  conn->SetDeadline(base::SteadyClock::now() + kServeLimit);
  base::TraceMark("pipe.accepted");
  auto value = readValue(*conn, kRequestLimit);
  base::TraceMark("pipe.read");
  std::optional<request> req;
  if (value.ok()) req = decodeRequest(*value);
  if (!req) {
    conn->Close();  // undecodable or oversized: no reply at all
    return;
  }

  reply out;
  out.sessionIPC = kSessionIPC;
  bool stopDue = false;
  std::optional<base::ScopedContext> call;
  // Judged before the stopping flag, so version 4 gets the incompatible text even while the
  // background stops.
  if (req->Version < 1 || req->Version > 3) {
    out.error = errIncompatible.text;
  } else if (app.stopping.load()) {
    out.error = errBackgroundStopping.text;
  } else if (req->Op == "ping") {
    out.data = json::Value(1);
  } else if (req->Op == "shutdownForUpdate") {
    // The last-moment condition is tested again under the agent's update gate.
    if (!windowRunning(app) && agent.TryBeginUpdate([&app] { return !windowRunning(app); })) {
      out.data = json::Value(true);
      stopDue = true;
    } else {
      out.error = errStillInUse.text;
    }
  } else if (req->Op == "shutdown") {
    if (agent.Busy()) {
      out.error = errBusyShutdown.text;
    } else {
      out.data = json::Value(true);
      stopDue = true;
    }
  } else {
    auto limit = std::chrono::duration_cast<base::SteadyClock::duration>(kLocalLimit);
    if (req->Op == "visibleThread") {
      // Stored before the focus test, because windowFocused looks at the process that last sent
      // this op.
      app.windowPID.store(conn->PeerPid());
      if (!windowFocused(app)) req->Params = json::Object();
      limit = kVisibleLocalLimit;
    }
    call.emplace(base::WithTimeout(base::Context::Background(), limit));
    auto result = agent.Local(call->ctx(), req->Op, req->Params);
    if (!result.ok()) {
      out.error = result.error().text();
    } else {
      if (req->Op == "lifecycle" && result->is_object()) {
        json::Object& o = result->get_object();
        // Both keys are set even without an outcome, as null.
        o["noticeTest"] = reportOrNull(app.lastTest());
        o["noticeDelivery"] = reportOrNull(app.lastDelivery());
      }
      out.data = std::move(*result);
    }
  }
  std::string encoded = encodeReply(out);
  base::TraceMark("pipe.encoded");
  (void)conn->Write(encoded);
  base::TraceMark("pipe.written");
  call.reset();
  // Runs after the write, so the requester gets its reply, and before Close, so a client that
  // reads to the end of the stream sees the stop already asked for.
  if (stopDue) stop();
  conn->Close();
}

}  // namespace zarn::desktop
