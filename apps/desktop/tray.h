// The background's tray application: a UI loop on the thread that runs it,
// with an icon and a menu where the desktop offers a tray. Without one (no
// display, no status-notifier host, or a test run) the loop runs headless:
// no icon, the rest of the background works as usual.
//
//   auto tray = TrayApp::Create(/*icon=*/!omitTestTray(dir));
//   tray->SetMenu({{"打开岚帆", open}, {}, {"退出后台", quit}});
//   tray->Run();                        // until Destroy, posted from any thread
//
// Thread contract: Run, SetMenu, SetLabel, SetTooltip and Destroy on the
// loop's thread (before Run: the creating thread); Post from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/base/chan.h"
#include "core/base/context.h"
#include "core/base/mutex.h"

namespace zarn::desktop {

inline constexpr char kTrayName[] = "Zarn · 岚帆";
inline constexpr char kOpenLabel[] = "打开岚帆";
inline constexpr char kQuitLabel[] = "退出后台";
inline constexpr char kQuitPendingLabel[] = "取消空闲后退出";
inline constexpr char kNoTrayEnv[] = "ZARN_TEST_NO_TRAY";

struct TrayItem {
  std::string label;            // empty: a separator
  std::function<void()> click;  // run on the loop's thread
};

class TrayApp {
 public:
  // With icon false, or where no tray can be shown, a headless loop.
  static std::unique_ptr<TrayApp> Create(bool icon);
  virtual ~TrayApp() = default;

  virtual bool hasIcon() const = 0;
  virtual void SetTooltip(const std::string& text) = 0;
  virtual void SetMenu(std::vector<TrayItem> items) = 0;
  virtual void SetLabel(size_t item, const std::string& label) = 0;
  // The icon's own activation (double click, or the middle click of an
  // indicator).
  virtual void OnActivate(std::function<void()> fn) = 0;
  virtual void Run() = 0;
  // fn runs on the loop's thread while the loop runs; dropped afterwards.
  virtual void Post(std::function<void()> fn) = 0;
  // Makes Run return.
  virtual void Destroy() = 0;
};

// The platform's tray icon loop, or null where none can be shown.
std::unique_ptr<TrayApp> platformTray();
// A loop without icon.
std::unique_ptr<TrayApp> headlessTray();

// Whether this run is a test run that shows no tray: ZARN_TEST_NO_TRAY is
// "1", dir is absolute, equals ZARN_DATA_DIR byte for byte, ends in
// "profile" or "user", and CODEX_HOME is dir's parent joined with "codex".
bool omitTestTray(const std::string& dir);

// The quit item: stops at once when idle; while busy, waits for idle (the
// label says so) and a second click withdraws the quit. Thread-safe; the
// idle-wait task is joined by the destructor.
class IdleExit {
 public:
  IdleExit(base::Context run, std::function<void(const std::string&)> label, std::function<bool()> busy,
           std::function<void()> stop, base::SteadyClock::duration poll);
  ~IdleExit();
  IdleExit(const IdleExit&) = delete;
  IdleExit& operator=(const IdleExit&) = delete;

  void Click() ZARN_EXCLUDES(mu_);

 private:
  void waitTask(base::Context pending) ZARN_EXCLUDES(mu_);

  const base::Context run_;
  const std::function<void(const std::string&)> label_;
  const std::function<bool()> busy_;
  const std::function<void()> stop_;
  const base::SteadyClock::duration poll_;
  base::Mutex mu_;
  base::CancelFunc pending_ ZARN_GUARDED_BY(mu_);
  std::vector<std::jthread> waits_ ZARN_GUARDED_BY(mu_);
};

}  // namespace zarn::desktop
