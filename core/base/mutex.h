// Annotated locks: base::Mutex (an exclusive lock) and base::RWLock (a
// writer-preferring reader-writer lock with try variants), with scoped guards.
//
//   base::Mutex mu_;
//   int count_ ZARN_GUARDED_BY(mu_);
//   { base::MutexLock lock(mu_); ++count_; }
//
// Thread-safe. Neither lock is recursive.
#pragma once

#include <condition_variable>
#include <mutex>

#include "core/base/thread_annotations.h"

namespace zarn::base {

class ZARN_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ZARN_ACQUIRE() { mu_.lock(); }
  void Unlock() ZARN_RELEASE() { mu_.unlock(); }
  bool TryLock() ZARN_TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // For the analysis only: states that the caller holds the lock.
  void AssertHeld() const ZARN_TSA(assert_capability(this)) {}

  std::mutex& native() { return mu_; }

 private:
  std::mutex mu_;
};

class ZARN_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ZARN_ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() ZARN_RELEASE() { mu_.Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// A condition variable that waits on a base::Mutex the caller holds.
class CondVar {
 public:
  void Wait(Mutex& mu) ZARN_REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.native(), std::adopt_lock);
    cv_.wait(lock);
    lock.release();
  }
  template <class TimePoint>
  bool WaitUntil(Mutex& mu, const TimePoint& deadline) ZARN_REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.native(), std::adopt_lock);
    bool timed_out = cv_.wait_until(lock, deadline) == std::cv_status::timeout;
    lock.release();
    return !timed_out;
  }
  void Signal() { cv_.notify_one(); }
  void Broadcast() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

// Writer-preferring: once a writer waits, new readers wait behind it, so a
// steady stream of readers cannot starve a writer. Try variants never wait.
class ZARN_CAPABILITY("rwlock") RWLock {
 public:
  RWLock() = default;
  RWLock(const RWLock&) = delete;
  RWLock& operator=(const RWLock&) = delete;

  void Lock() ZARN_ACQUIRE();
  void Unlock() ZARN_RELEASE();
  bool TryLock() ZARN_TRY_ACQUIRE(true);
  void ReaderLock() ZARN_ACQUIRE_SHARED();
  void ReaderUnlock() ZARN_RELEASE_SHARED();
  bool ReaderTryLock() ZARN_TRY_ACQUIRE_SHARED(true);

 private:
  std::mutex mu_;
  std::condition_variable readers_cv_;
  std::condition_variable writers_cv_;
  int readers_ = 0;          // active readers
  int writers_waiting_ = 0;  // writers queued for the lock
  bool writer_ = false;      // a writer holds the lock
};

class ZARN_SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(RWLock& mu) ZARN_ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~WriterLock() ZARN_RELEASE() { mu_.Unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  RWLock& mu_;
};

class ZARN_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(RWLock& mu) ZARN_ACQUIRE_SHARED(mu) : mu_(mu) { mu_.ReaderLock(); }
  ~ReaderLock() ZARN_RELEASE() { mu_.ReaderUnlock(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  RWLock& mu_;
};

}  // namespace zarn::base
