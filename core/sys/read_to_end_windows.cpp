#include "core/sys/internal/win.h"

#include <atomic>
#include <memory>
#include <thread>

#include "core/base/event.h"
#include "core/sys/fd.h"
#include "core/sys/read_to_end.h"

namespace zarn::sys {
namespace {

constexpr DWORD kChunk = 64 * 1024;
// How often a cancel is repeated: one that lands between two reads is lost.
constexpr std::chrono::milliseconds kCancelRetry{10};

}  // namespace

// An anonymous pipe has no overlapped reads: the reads block here, and a
// watcher cancels them with CancelSynchronousIo once the grace has run out.
base::Status ReadToEnd(NativeFile fd, const base::Context& ctx, std::chrono::milliseconds grace,
                       const ChunkSink& sink) {
  HANDLE self = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(), &self, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
    return internal::LastFailure("无法读取子进程输出");
  }
  Fd reader(self);
  base::Event finished;
  base::Event ended;  // the context ended, or the read is over
  std::atomic<bool> abandoned{false};
  base::AfterFunc notify(ctx, [&ended] { ended.Set(); });
  std::jthread watcher([&] {
    ended.Wait();
    if (finished.IsSet() || finished.WaitUntil(base::SteadyClock::now() + grace)) return;
    abandoned = true;
    do {
      ::CancelSynchronousIo(reader.get());
    } while (!finished.WaitUntil(base::SteadyClock::now() + kCancelRetry));
  });
  // Declared last: the watcher is released before it is joined.
  struct Done {
    base::Event& finished;
    base::Event& ended;
    ~Done() {
      finished.Set();
      ended.Set();
    }
  } done{finished, ended};

  auto buf = std::make_unique<char[]>(kChunk);
  for (;;) {
    if (abandoned) return kErrReadAbandoned;
    DWORD got = 0;
    if (!::ReadFile(fd, buf.get(), kChunk, &got, nullptr)) {
      DWORD err = ::GetLastError();
      if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) return base::Ok();
      if (err == ERROR_OPERATION_ABORTED) {
        if (abandoned) return kErrReadAbandoned;
        continue;
      }
      return OsFailure("读取失败", static_cast<int>(err));
    }
    if (got == 0) return base::Ok();
    ZARN_RETURN_IF_ERROR(sink(std::string_view(buf.get(), got)));
  }
}

}  // namespace zarn::sys
