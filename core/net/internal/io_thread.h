// The io_context thread a connection owns, and the wait that turns one
// asynchronous step on it into a blocking call bounded by a Context.
//
// Thread contract: Post from any thread; everything posted runs on the one
// thread, so state touched only by posted work needs no lock.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>
#include <functional>
#include <optional>
#include <thread>

#include "core/base/context.h"

namespace zarn::net::internal {

namespace asio = boost::asio;
using boost::system::error_code;

class IoThread {
 public:
  IoThread();
  // Joins; the owner must have closed its sockets (see Join).
  ~IoThread();
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;

  asio::io_context& context() { return io_; }
  void Post(std::function<void()> fn);
  // Lets the thread end once no operation is pending, and waits for it.
  // Afterwards nothing posted runs any more.
  void Join();
  bool OnThread() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::jthread thread_;
};

// One asynchronous step's end, set on the io thread.
struct Completion {
  base::Event done;
  error_code ec;
  // Set instead of ec when the failure needs io-thread state to describe.
  std::optional<base::Error> err;
  void Finish(error_code e) {
    ec = e;
    done.Set();
  }
  void Fail(base::Error e) {
    err = std::move(e);
    done.Set();
  }
};

enum class WaitEnd { kDone, kContext, kDeadline };

// Waits until done is set. When ctx ends or the deadline passes first,
// calls abort (which must make the step finish soon, typically by posting a
// socket close) and then waits for done all the same, so that nothing the
// step uses is released under it.
WaitEnd Await(const base::Context& ctx, base::TimePoint deadline, const base::Event& done,
              const std::function<void()>& abort);

}  // namespace zarn::net::internal
