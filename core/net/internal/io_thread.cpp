/*
 * Runs an io_context on its own thread and lets other threads wait for steps on it.
 */
#include "core/net/internal/io_thread.h"

#include <boost/asio/post.hpp>

#include "core/base/chan.h"

namespace zarn::net::internal {

// The work guard exists before the thread starts; otherwise run() could find nothing to do and
// return at once.
IoThread::IoThread()
    : work_(asio::make_work_guard(io_)), thread_([this] {
        // Handlers catch their own failures; an escaping exception would be a fault.
        io_.run();
      }) {}

IoThread::~IoThread() { Join(); }

void IoThread::Post(std::function<void()> fn) { asio::post(io_, std::move(fn)); }

void IoThread::Join() {
  work_.reset();
  if (thread_.joinable()) thread_.join();
}

// Must not be called on the io thread, as it would block the handlers that set done.
WaitEnd Await(const base::Context& ctx, base::TimePoint deadline, const base::Event& done,
              const std::function<void()>& abort) {
  base::EventCase done_case(done);
  int r = base::Select(ctx, {&done_case}, deadline);
  if (r == 0) return WaitEnd::kDone;
  abort();
  done.Wait();
  return r == -1 ? WaitEnd::kContext : WaitEnd::kDeadline;
}

}  // namespace zarn::net::internal
