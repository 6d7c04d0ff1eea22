// ScopedCleanup: runs a function when the scope ends, however it ends.
//
//   base::ScopedCleanup unlock([&] { lane.give(); });
//   ...
//   unlock.Cancel();  // when the work was handed on instead
//
// Not thread-safe: one scope owns it. The function must not throw.
#pragma once

#include <utility>

namespace zarn::base {

template <class F>
class [[nodiscard]] ScopedCleanup {
 public:
  explicit ScopedCleanup(F fn) : fn_(std::move(fn)) {}
  ~ScopedCleanup() {
    if (armed_) fn_();
  }
  ScopedCleanup(const ScopedCleanup&) = delete;
  ScopedCleanup& operator=(const ScopedCleanup&) = delete;

  // The function will not run.
  void Cancel() { armed_ = false; }

 private:
  F fn_;
  bool armed_ = true;
};

}  // namespace zarn::base
