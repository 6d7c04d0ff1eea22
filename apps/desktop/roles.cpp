// The process entry: common start, then the role of the first argument.
#include <cstdio>
#include <string>
#include <string_view>

#include "apps/desktop/app.h"
#include "apps/desktop/background.h"
#include "apps/desktop/errors.h"
#include "apps/desktop/identity.h"
#include "apps/desktop/install_check.h"
#include "apps/desktop/shutdown_signals.h"
#include "apps/desktop/stop_command.h"
#include "core/sys/local_ipc.h"
#include "core/sys/process_watch.h"
#include "core/sys/user.h"

namespace zarn::desktop {
namespace {

// Start-up failures end every role with this code and a line on standard
// error: a silent 0 would read as "stopped" to an installer.
constexpr int kStartFailed = 1;

int fail(const base::Error& err, int code = 1) {
  std::fputs((err.text() + "\n").c_str(), stderr);
  std::fflush(stderr);
  return code;
}

}  // namespace

int Main(int argc, char** argv, const AgentFactory& agents) {
  std::string_view role = argc > 1 ? std::string_view(argv[1]) : std::string_view();
  // Before any thread exists, so that every later one inherits the mask.
  if (role == "--background") blockShutdownSignals();

  auto dir = dataDirectory();
  if (!dir.ok()) return fail(dir.error(), kStartFailed);
  auto sid = sys::UserSid();
  if (!sid.ok()) return fail(base::Wrap(errNoUser, sid.error()), kStartFailed);
  auto exe = sys::ExecutablePath();
  if (!exe.ok()) return fail(base::Wrap(errNoExecutable, exe.error()), kStartFailed);
  App app(pipeName(*sid, *dir), *exe);

  if (role == "--codex") {
    if (argc != 2) return 2;
    return fail(errNoSharedCodex);
  }
  if (role == "--diagnose") return fail(errNoDiagnostics);
  if (role == "--shutdown") return stopProcess(app.pipe, 0, "");
  if (role == "--shutdown-for-update") return stopProcess(app.pipe, 0, app.exe);
  if (role == "--background") {
    base::Status st = background(app, *dir, *sid, agents);
    int code = st.ok() ? 0 : fail(st.error());
    // Only a background that served the name publishes; a refused second
    // one must not overwrite the running one's record.
    if (!st.ok() && base::Is(st.error(), sys::kErrIpcInUse)) return code;
    sys::PublishExitCode(app.pipe, code);
    return code;
  }
  if (role == "--check-install") return checkInstall();
  // Anything else opens the window, which comes with the window shell.
  return fail(errNoWindow);
}

}  // namespace zarn::desktop
