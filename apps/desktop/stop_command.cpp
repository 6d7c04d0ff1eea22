/*
 * Ends another process by agreement and reports success only for what it could confirm.
 * stopProcess goes from the connection to the peer's pid, then to a watch on that process, the
 * request, the reply and the exit code. A gap in that chain gives kStopUnconfirmed, while a
 * different executable or an error in the reply gives kStopRefused. An absent pipe counts as
 * already stopped.
 */
#include "apps/desktop/stop_command.h"

#include <chrono>
#include <cstdio>

#include "apps/desktop/errors.h"
#include "apps/desktop/identity.h"
#include "apps/desktop/pipe_client.h"

namespace zarn::desktop {
namespace {

using namespace std::chrono_literals;

constexpr auto kStopDial = 300ms;
constexpr auto kShutdownLimit = 5s;
constexpr auto kUpdateLimit = 12s;
constexpr auto kExitWait = 12000ms;

void say(std::FILE* to, const std::string& text) {
  std::fputs((text + "\n").c_str(), to);
  std::fflush(to);
}

int unconfirmed() {
  say(stderr, errStopUnconfirmed.text);
  return kStopUnconfirmed;
}

}  // namespace

int stopProcess(const std::string& pipe, uint32_t expectedPid, const std::string& exe) {
  auto c = sys::LocalConn::Dial(pipe, kStopDial);
  if (!c.ok()) {
    if (base::Is(c.error(), sys::kErrIpcAbsent)) return kStopDone;  // nothing runs
    return unconfirmed();
  }
  uint32_t pid = serverPID(**c);
  if (pid == 0 || (expectedPid != 0 && pid != expectedPid)) return unconfirmed();
  // Opened before the request is sent, since the process may be gone soon after its reply.
  auto process = sys::WatchedProcess::Open(pid);
  if (!process.ok()) return unconfirmed();
  const char* op = "shutdown";
  auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(kShutdownLimit);
  if (!exe.empty()) {
    if (!sameProgram(**process, exe)) return kStopRefused;
    op = "shutdownForUpdate";
    limit = kUpdateLimit;
  }
  auto r = exchange(std::move(*c), op, nullptr, limit);
  if (!r.ok()) return unconfirmed();
  if (!r->error.empty()) {
    say(stderr, r->error);
    return kStopRefused;
  }
  // Only the boolean true counts as agreement to stop.
  if (!r->data || !r->data->is_bool() || !r->data->get_bool()) return unconfirmed();
  auto code = (*process)->WaitExit(pipe, kExitWait);
  if (!code.ok() || *code != 0) return unconfirmed();
  if (expectedPid == 0) {
    std::string line = encodeReply(*r);
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
  }
  return kStopDone;
}

bool sameProgram(const sys::WatchedProcess& process, const std::string& path) {
  auto image = process.ImagePath();
  // An unreadable image path counts as another program, so an update stop is refused.
  if (!image.ok()) return false;
  return instanceDirKey(*image) == instanceDirKey(path);
}

}  // namespace zarn::desktop
