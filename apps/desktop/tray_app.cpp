/*
 * Provides the loop for a background without an icon, the choice between it and the platform's
 * tray, and the quit that waits for idle. Posted steps run in order on the thread inside Run. In
 * IdleExit a set pending_ means that a quit is waiting; Click sets and clears it, and mu_ orders
 * the clicks against the waiting task's final decision.
 */
#include <condition_variable>
#include <deque>
#include <mutex>

#include "apps/desktop/identity.h"
#include "apps/desktop/tray.h"
#include "core/sys/files.h"
#include "core/sys/path.h"

namespace zarn::desktop {
namespace {

// The loop of a background without a tray: runs posted steps until destroyed.
class HeadlessTray final : public TrayApp {
 public:
  bool hasIcon() const override { return false; }
  void SetTooltip(const std::string&) override {}
  void SetMenu(std::vector<TrayItem>) override {}
  void SetLabel(size_t, const std::string&) override {}
  void OnActivate(std::function<void()>) override {}

  void Run() override {
    std::unique_lock<std::mutex> lock(mu_);
    while (!destroyed_) {
      cv_.wait(lock, [&] { return destroyed_ || !steps_.empty(); });
      // destroyed_ is tested again before each step: if the second of three queued steps calls
      // Destroy, the third is dropped.
      while (!steps_.empty() && !destroyed_) {
        auto fn = std::move(steps_.front());
        steps_.pop_front();
        // Released during the step, because a step may itself call Post or Destroy, which lock the
        // same mutex.
        lock.unlock();
        fn();
        lock.lock();
      }
    }
    steps_.clear();
  }

  void Post(std::function<void()> fn) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (destroyed_) return;
    steps_.push_back(std::move(fn));
    cv_.notify_all();
  }

  void Destroy() override {
    std::lock_guard<std::mutex> lock(mu_);
    destroyed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> steps_;
  bool destroyed_ = false;
};

}  // namespace

std::unique_ptr<TrayApp> headlessTray() { return std::make_unique<HeadlessTray>(); }

std::unique_ptr<TrayApp> TrayApp::Create(bool icon) {
  if (icon) {
    if (auto t = platformTray()) return t;
  }
  return headlessTray();
}

bool omitTestTray(const std::string& dir) {
  if (sys::GetEnv(kNoTrayEnv).value_or("") != "1") return false;
  if (!sys::path::IsAbs(dir)) return false;
  std::optional<std::string> data = sys::GetEnv(kDataDirEnv);
  if (!data || *data != dir) return false;
  std::string last = sys::path::Base(dir);
  if (last != "profile" && last != "user") return false;
  std::optional<std::string> home = sys::GetEnv("CODEX_HOME");
  // With dir "/t/profile", CODEX_HOME has to be "/t/codex".
  return home && *home == sys::path::Join(sys::path::Dir(dir), "codex");
}

IdleExit::IdleExit(base::Context run, std::function<void(const std::string&)> label, std::function<bool()> busy,
                   std::function<void()> stop, base::SteadyClock::duration poll)
    : run_(std::move(run)), label_(std::move(label)), busy_(std::move(busy)), stop_(std::move(stop)), poll_(poll) {}

IdleExit::~IdleExit() {
  std::vector<std::jthread> waits;
  {
    base::MutexLock lock(mu_);
    if (pending_) pending_();
    pending_ = nullptr;
    waits = std::move(waits_);
  }
  // Joined outside mu_: a task on its way to the final check needs that mutex, so joining under it
  // would deadlock.
  waits.clear();  // joins
}

void IdleExit::Click() {
  base::MutexLock lock(mu_);
  if (run_.Ended()) return;
  if (pending_) {
    // A second click withdraws the quit.
    pending_();
    pending_ = nullptr;
    label_(kQuitLabel);
    return;
  }
  if (!busy_()) {
    stop_();
    return;
  }
  base::ContextAndCancel child = base::WithCancel(run_);
  pending_ = child.cancel;
  label_(kQuitPendingLabel);
  // The task owns copies of its context and cancel function, because a later click may replace
  // pending_ while it still runs.
  waits_.emplace_back([this, ctx = child.ctx, cancel = child.cancel] {
    waitTask(ctx);
    cancel();
  });
}

// The waiting tests run without mu_, so a click can get in between them. The test that decides is
// repeated under mu_, where no click can withdraw the quit between the check and stop_. If work
// has begun by then, the outer loop starts waiting again.
void IdleExit::waitTask(base::Context pending) {
  for (;;) {
    // Test at once, then after every poll interval, until idle or withdrawn.
    while (busy_()) {
      if (pending.WaitUntil(base::SteadyClock::now() + poll_)) return;
    }
    if (pending.Ended()) return;
    base::MutexLock lock(mu_);
    // A click may have withdrawn the quit, or work may have begun, meanwhile.
    if (!pending.Ended() && !busy_()) {
      stop_();
      return;
    }
  }
}

}  // namespace zarn::desktop
