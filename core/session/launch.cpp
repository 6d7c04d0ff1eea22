// Starting the engine's own app-server child over its stdin and stdout.
#include "core/session/internal/engine_core.h"
#include "core/session/errors.h"
#include "core/session/internal/pipe_wire.h"
#include "core/sys/fd.h"
#include "core/sys/process.h"

namespace zarn::session {
sys::ProcessSpec codexCommand(const std::string& path, const std::string& dir,
                              const std::vector<std::string>& extra) {
  sys::ProcessSpec spec;
  spec.path = path;
  spec.argv = {path, "app-server"};
  spec.argv.insert(spec.argv.end(), extra.begin(), extra.end());
  spec.cwd = dir;
  spec.env = codexEnvironment(sys::CurrentEnvironment());
  return spec;
}

base::Result<std::shared_ptr<Client>> EngineCore::launchOwn(const base::Context& ctx,
                                                        const CodexExecutable& exe) {
  ZARN_ASSIGN_OR_RETURN(Resolved r, resolve(ctx, exe));
  sys::ProcessSpec spec = codexCommand(r.path, dir_, {});
  // The pinned file runs through the descriptor that was hashed; it stays
  // open until the handshake is over.
  if (r.file) spec.exec_fd = r.file->get();
  auto proc = sys::Process::Start(spec);
  if (!proc.ok()) return errStartCodex;
  sys::Fd in = (*proc)->TakeStdin();
  sys::Fd out = (*proc)->TakeStdout();
  return Client::initializeClient(
      ctx, std::make_unique<PipeOut>(std::move(in)), std::make_unique<PipeIn>(std::move(out)),
      std::move(*proc), nativeHome(), r.path, [this](Client& c, const Envelope& e) { event(c, e); },
      [this](Client& c) { discard(c); });
}

}  // namespace zarn::session
