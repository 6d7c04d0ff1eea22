/*
 * Implements the reader-writer lock with one mutex, held just while the counters and the writer
 * flag are checked or changed, and two condition variables, one for each kind of waiter.
 */
#include "core/base/mutex.h"

namespace zarn::base {

void RWLock::Lock() {
  std::unique_lock<std::mutex> lock(mu_);
  ++writers_waiting_;
  writers_cv_.wait(lock, [&] { return !writer_ && readers_ == 0; });
  --writers_waiting_;
  writer_ = true;
}

void RWLock::Unlock() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    writer_ = false;
  }
  // Readers are woken as well, but go back to sleep while writers_waiting_ is above zero, so a
  // queued writer goes first.
  writers_cv_.notify_one();
  readers_cv_.notify_all();
}

bool RWLock::TryLock() {
  std::lock_guard<std::mutex> lock(mu_);
  if (writer_ || readers_ > 0) return false;
  writer_ = true;
  return true;
}

void RWLock::ReaderLock() {
  std::unique_lock<std::mutex> lock(mu_);
  readers_cv_.wait(lock, [&] { return !writer_ && writers_waiting_ == 0; });
  ++readers_;
}

void RWLock::ReaderUnlock() {
  bool last;
  {
    std::lock_guard<std::mutex> lock(mu_);
    last = --readers_ == 0;
  }
  if (last) writers_cv_.notify_one();
}

bool RWLock::ReaderTryLock() {
  std::lock_guard<std::mutex> lock(mu_);
  if (writer_ || writers_waiting_ > 0) return false;
  ++readers_;
  return true;
}

}  // namespace zarn::base
