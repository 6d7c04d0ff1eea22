#include <chrono>
#include <memory>

#include "core/sys/process.h"
#include "core/sys/read_to_end.h"
#include "core/workspace/errors.h"
#include "core/workspace/repository.h"

namespace zarn::workspace {
namespace {

// How long a killed child's output is still awaited.
constexpr std::chrono::milliseconds kKillGrace{2000};

}  // namespace

LimitBuffer::Written LimitBuffer::Write(std::string_view bytes) {
  int64_t held = static_cast<int64_t>(data.size());
  int64_t room = limit > held ? limit - held : 0;
  if (static_cast<int64_t>(bytes.size()) <= room) {
    data.append(bytes);
    return {bytes.size(), base::Ok()};
  }
  overflow = true;
  data.append(bytes.substr(0, static_cast<size_t>(room)));
  return {static_cast<size_t>(room), base::Status(errChangesTooLarge)};
}

base::Status Repository::run(const base::Context& ctx, int64_t cap, const std::vector<std::string>& args,
                             std::string& output) const {
  output.clear();
  ZARN_RETURN_IF_ERROR(ctx.Check());
  sys::ProcessSpec spec;
  spec.path = git;
  spec.argv.reserve(1 + options.size() + args.size());
  spec.argv.push_back("git");
  spec.argv.insert(spec.argv.end(), options.begin(), options.end());
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.cwd = folder;
  spec.env = env;
  spec.pipe_stdin = false;  // /dev/null, as is standard error
  auto started = sys::Process::Start(spec);
  if (!started.ok()) return errGitUnavailable;
  std::unique_ptr<sys::Process> child = std::move(*started);
  sys::Fd out = child->TakeStdout();

  LimitBuffer buffer;
  buffer.limit = cap;
  // Address space only: pages are touched as output arrives.
  if (cap > 0) buffer.data.reserve(static_cast<size_t>(cap));
  int code = -1;
  base::Status copied;
  {
    // Stopped before child goes away, so a late kill never outlives it.
    base::AfterFunc killer(ctx, [p = child.get()] { p->Kill(); });
    copied = sys::ReadToEnd(out.get(), ctx, kKillGrace,
                            [&buffer](std::string_view chunk) { return buffer.Write(chunk).status; });
    out.reset();
    // Whatever still runs is of no use once the output is cut or abandoned.
    if (!copied.ok()) child->Kill();
    code = child->Wait();
  }
  if (copied.ok() && code == 0) {
    output = std::move(buffer.data);
    return base::Ok();
  }
  if (auto err = ctx.Err()) return *err;
  if (buffer.overflow || (!copied.ok() && base::Is(copied.error(), errChangesTooLarge))) {
    output = std::move(buffer.data);
    return errChangesTooLarge;
  }
  return errGitUnavailable;
}

}  // namespace zarn::workspace
