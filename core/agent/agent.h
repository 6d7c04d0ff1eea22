// The background agent: one per background process and data directory. It
// owns the agent database zarn.db with the encrypted profile, the session
// engine, the preview manager and, per link epoch, one remote-link host, and
// serves every desktop and remote operation through one dispatcher with the
// remote permission rules and the update gate.
//
//   ZARN_ASSIGN_OR_RETURN(auto agent, agent::Agent::New(dataDir));
//   agent->Notice = ...;  agent->TestNotice = ...;  agent->WindowFocused = ...;
//   agent->Start();
//   auto reply = agent->Local(ctx, "status", {});
//   agent->Close();
//
// Thread-safe after Start; the hooks are set before Start and not changed
// afterwards. Lock order: the notice observation lock, then mu_; the update
// gate's lock is its own; neither is held across a session-engine call
// (mu_ only around Active and DesktopState). Errors are the sentences of
// errors.h, or the engine's and the link's own, handed through unchanged.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "core/agent/internal/gate.h"
#include "core/agent/previews.h"
#include "core/agent/profile.h"
#include "core/agent/session_engine.h"
#include "core/agent/views/thread_views.h"
#include "core/base/chan.h"
#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/event.h"
#include "core/base/mutex.h"
#include "core/transport/host.h"

namespace zarn::base::sqlite {
class Db;
}

namespace zarn::agent {

inline constexpr char kDatabaseFile[] = "zarn.db";
inline constexpr char kRemoteDisabledFile[] = "remote-disabled";
inline constexpr int64_t kViewLeaseMs = 30000;
inline constexpr auto kUpdatePing = std::chrono::seconds(4);
inline constexpr auto kMonitorTick = std::chrono::seconds(1);
inline constexpr auto kVisibleLease = std::chrono::seconds(5);
inline constexpr size_t kNoticeLimit = 200;

// Runs one remote-link host until its context ends or the link must stop.
using LinkRunner = std::function<base::Status(const base::Context& ctx, transport::Host& host)>;

// Seams of the agent; New fills in what is left empty.
struct Options {
  EngineFactory engine;                       // default: the real session engine
  LinkRunner runLink;                         // default: Host::Run
  std::shared_ptr<PreviewManager> previews;   // none yet: its operations refuse
  std::function<base::Result<std::string>(std::string_view)> protect;    // default: sys::Protect
  std::function<base::Result<std::string>(std::string_view)> unprotect;  // default: sys::Unprotect
  // Keep-awake as the monitor's thread asks for it; default: sys::KeepAwake.
  std::function<base::Status(bool on, const std::string& why)> keepAwake;
  std::function<bool()> onMains;       // default: sys::OnMainsPower
  const base::Clock* clock = nullptr;  // default: the system clock
  std::chrono::milliseconds tick = kMonitorTick;
};

struct foundNotice;

// A popup filter of the desktop notice sink: whether a toast for the notice
// id is still worth showing.
using PopupFilterFunc = std::function<bool(const std::string& id)>;

class Agent {
 public:
  static base::Result<std::unique_ptr<Agent>> New(const std::string& dir, Options opts = {});
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Remote access if it may run; called once, after the hooks are set.
  void Start();
  // The desktop window's entry.
  base::Result<boost::json::value> Local(const base::Context& ctx, std::string_view op,
                                         const boost::json::object& params);
  // Work runs or the Codex desktop is shared.
  bool Busy();
  bool RemoteEnabled() ZARN_EXCLUDES(mu_);
  // Not idle enough for an update; never closes the gate.
  bool UpdateBusy();
  // Closes the gate for good when the agent is idle and allow (may be
  // empty) agrees.
  bool TryBeginUpdate(const std::function<bool()>& allow);
  // A new filter; it reads the engine's open interactions once, when first needed.
  PopupFilterFunc PopupFilter();
  // Stops the link, waits for operations and workers, closes the engine,
  // waits for the last save and closes the database; once.
  void Close();

  // Hooks of the background process.
  std::function<void(const std::string& id, const std::string& text)> Notice;
  std::function<base::Status(const base::Context&)> TestNotice;
  std::function<bool()> WindowFocused;

  const std::string& dir() const { return dir_; }

  // For tests: the dispatcher as a remote caller, the current epoch, a
  // change of the live profile (unsaved), a save, and the profile.
  base::Result<boost::json::value> RemoteForTesting(const base::Context& ctx, const std::string& login,
                                                    uint64_t epoch, std::string_view op,
                                                    const boost::json::object& params);
  uint64_t EpochForTesting() ZARN_EXCLUDES(mu_);
  void EditForTesting(const std::function<void(State&)>& edit) ZARN_EXCLUDES(mu_);
  base::Status SaveForTesting(bool unlock) ZARN_EXCLUDES(mu_);
  State StateForTesting() ZARN_EXCLUDES(mu_);
  // Makes the next idle check run `between` after its first look.
  void BetweenLooksForTesting(std::function<void()> between) { betweenLooks_ = std::move(between); }
  // Runs one monitor tick that starts after this call and waits for its end.
  void TickForTesting();

 private:
  struct caller {
    bool remote = false;
    std::string login;
    uint64_t epoch = 0;
  };
  struct admission;
  struct operation;
  struct linkGeneration;
  struct visibleThread {
    std::string cwd;
    std::string id;  // empty: no thread shown
    base::TimePoint until{};
  };

  Agent(std::string dir, Options opts);

  base::Status initProfile() ZARN_EXCLUDES(mu_);
  base::Status persistLocked(bool unlock) ZARN_REQUIRES(mu_);
  base::Status save() ZARN_REQUIRES(mu_) { return persistLocked(false); }

  // The dispatcher (dispatch.cpp, rules.cpp, engine_step.cpp).
  base::Result<boost::json::value> call(const base::Context& ctx, const caller& who, std::string_view op,
                                        boost::json::object params);
  base::Result<boost::json::value> localOnly(const base::Context& ctx, std::string_view op,
                                             const boost::json::object& params);
  bool admitLocked(const caller& who) ZARN_REQUIRES(mu_);
  admission snapshotLocked(const caller& who, std::string_view op, const std::string& cwd) ZARN_REQUIRES(mu_);
  std::optional<base::Result<boost::json::value>> remoteRules(const base::Context& ctx, const caller& who,
                                                              const operation& op, boost::json::object& params,
                                                              const admission& snap);
  base::Result<boost::json::value> readNotice(const base::Context& ctx, const caller& who,
                                              const boost::json::object& params) ZARN_EXCLUDES(mu_);
  base::Result<boost::json::value> endVisit(const caller& who, const boost::json::object& params);
  base::Result<boost::json::value> route(const base::Context& ctx, const caller& who, const operation& op,
                                         boost::json::object& params, const admission& snap);
  base::Result<boost::json::value> engineStep(const base::Context& ctx, const caller& who, std::string_view op,
                                              boost::json::object& params, const admission& snap);
  base::Result<boost::json::value> previewStep(const base::Context& ctx, const caller& who, std::string_view op,
                                               boost::json::object& params, const admission& snap);
  base::Result<boost::json::value> previewTable(const base::Context& ctx, const caller& who, std::string_view op,
                                                const boost::json::object& params) ZARN_EXCLUDES(mu_);
  void recheck(const base::Context& ctx, const caller& who, std::string_view op, const boost::json::object& params,
               base::Result<boost::json::value>& result) ZARN_EXCLUDES(mu_);

  // The routes whose bodies live in other components (seams.cpp).
  base::Result<boost::json::value> threadView(const base::Context& ctx, const caller& who, std::string_view op,
                                              boost::json::object& params, const std::string& projectId);
  base::Result<boost::json::value> syncedRead(const base::Context& ctx, const caller& who,
                                              boost::json::object& params, const std::string& projectId);
  base::Result<boost::json::value> gitChanges(const base::Context& ctx, const std::string& cwd,
                                              const boost::json::object& params);
  base::Result<boost::json::value> directory(const base::Context& ctx, const caller& who,
                                             const boost::json::object& params, const std::vector<Project>& projects);

  // Remote link and shares (link.cpp, shares.cpp).
  void launchLocked() ZARN_REQUIRES(mu_);
  void stopLocked() ZARN_REQUIRES(mu_);
  void failAccessLocked(const base::Error& err) ZARN_REQUIRES(mu_);
  bool validateSharesLocked() ZARN_REQUIRES(mu_);
  void onlineFor(uint64_t epoch, bool on) ZARN_EXCLUDES(mu_);
  void linkEnded(uint64_t epoch, const base::Status& st) ZARN_EXCLUDES(mu_);
  void queueRemovalLocked() ZARN_REQUIRES(mu_);
  void stopPreviews(const std::string& login);
  void runStops();

  // Projects and grants (projects.cpp, shares.cpp).
  base::Result<boost::json::value> admin(const base::Context& ctx, std::string_view op,
                                         const boost::json::object& params) ZARN_EXCLUDES(mu_);
  base::Result<boost::json::value> adminLocked(std::string_view op, const boost::json::object& params)
      ZARN_REQUIRES(mu_);
  base::Result<std::string> inspectFolder(const std::string& path);
  base::Status grantLocked(Project& p) ZARN_REQUIRES(mu_);
  void defaultGrantLocked(Project& p) ZARN_REQUIRES(mu_);
  base::Result<boost::json::value> updateProjectLocked(std::string_view op, const boost::json::object& params)
      ZARN_REQUIRES(mu_);
  base::Result<boost::json::value> syncHostLocked(const boost::json::object& params, bool sync) ZARN_REQUIRES(mu_);
  base::Status commitProjectsLocked(bool relaunch) ZARN_REQUIRES(mu_);
  void discoverProjects(const std::string& server, const std::string& token, const boost::json::array& rows)
      ZARN_EXCLUDES(mu_);
  bool hasSharesLocked() ZARN_REQUIRES(mu_);
  void clearGrantsLocked() ZARN_REQUIRES(mu_);

  // Settings and administration (admin.cpp).
  boost::json::object settingsLocked() ZARN_REQUIRES(mu_);
  boost::json::object lifecycleLocked() ZARN_REQUIRES(mu_);
  base::Result<boost::json::value> saveSettingsLocked(const boost::json::object& params) ZARN_REQUIRES(mu_);
  base::Result<boost::json::value> saveSessionLocked(const boost::json::object& params) ZARN_REQUIRES(mu_);

  // The monitor and notices (monitor.cpp, notices.cpp).
  void watch();
  void monitorTick(const std::function<base::Status(bool, const std::string&)>& wake) ZARN_EXCLUDES(mu_);
  std::pair<boost::json::array, bool> observe() ZARN_EXCLUDES(mu_, observationMu_);
  std::vector<overview::Event> events(const boost::json::array& threads) ZARN_REQUIRES(mu_);
  std::vector<overview::Event> snapshot(uint64_t epoch) ZARN_EXCLUDES(mu_, observationMu_);
  std::function<void()> storeNotices(std::vector<foundNotice> found) ZARN_EXCLUDES(mu_);
  void bindLocalNoticesLocked(const std::string& identity, const Project& p) ZARN_REQUIRES(mu_);
  const Project* noticeProjectLocked(const boost::json::object& n, bool remote) ZARN_REQUIRES(mu_);
  std::string noticeRouteLocked(const boost::json::object& n) ZARN_REQUIRES(mu_);
  base::Result<boost::json::value> noticeRows(const caller& who) ZARN_EXCLUDES(mu_);
  base::Result<boost::json::value> resolveNotice(const caller& who, const boost::json::object& params)
      ZARN_EXCLUDES(mu_);
  base::Result<boost::json::value> readNoticeLocal(const boost::json::object& params) ZARN_EXCLUDES(mu_);
  base::Result<boost::json::value> reportVisible(const base::Context& ctx, const boost::json::object& params)
      ZARN_EXCLUDES(mu_);
  bool showing(const visibleThread& lease, const boost::json::object& n);

  // The update decision (update.cpp).
  bool idleForUpdate(bool begin, const std::function<bool()>& allow);

  const std::string dir_;
  Options opts_;
  updateGate maintenance_;
  std::unique_ptr<SessionEngine> engine_;
  std::unique_ptr<base::sqlite::Db> db_ ZARN_PT_GUARDED_BY(dbMu_);
  base::Mutex dbMu_;  // one connection: statements on it run one at a time
  std::shared_ptr<PreviewManager> previews_;
  ThreadViews views_;

  base::Mutex workersMu_;
  std::vector<std::jthread> workers_ ZARN_GUARDED_BY(workersMu_);

  base::Mutex mu_ ZARN_ACQUIRED_AFTER(observationMu_);
  base::Mutex observationMu_;
  State st_ ZARN_GUARDED_BY(mu_);
  bool online_ ZARN_GUARDED_BY(mu_) = false;
  bool verifiedLogin_ ZARN_GUARDED_BY(mu_) = false;
  std::string reason_ ZARN_GUARDED_BY(mu_);
  uint64_t epoch_ ZARN_GUARDED_BY(mu_) = 0;
  base::CancelFunc cancel_ ZARN_GUARDED_BY(mu_);
  std::shared_ptr<base::Signal> updates_ ZARN_GUARDED_BY(mu_);
  std::shared_ptr<base::Event> saveTail_ ZARN_GUARDED_BY(mu_);
  std::shared_ptr<linkGeneration> generation_ ZARN_GUARDED_BY(mu_);
  bool awake_ ZARN_GUARDED_BY(mu_) = false;
  std::string awakeReason_ ZARN_GUARDED_BY(mu_);
  visibleThread visible_ ZARN_GUARDED_BY(mu_);
  // The event ids and statuses the heartbeat was last woken for; none while offline.
  std::optional<std::map<std::string, std::string>> reported_ ZARN_GUARDED_BY(mu_);
  std::set<std::string> observed_ ZARN_GUARDED_BY(observationMu_);

  base::ContextAndCancel ctx_;
  std::atomic<int32_t> conns_{0};
  std::shared_ptr<base::Signal> retryRemovals_ = std::make_shared<base::Signal>();
  // Previews are stopped on a worker of their own: stopping one may wait on
  // the network, and the callers hold mu_.
  base::Mutex stopsMu_;
  base::CondVar stopsCv_;
  std::vector<std::string> stops_ ZARN_GUARDED_BY(stopsMu_);
  bool stopsClosed_ ZARN_GUARDED_BY(stopsMu_) = false;
  std::jthread stopper_;
  // The monitor's ticks, for tests.
  base::Signal tickNow_;
  base::Mutex ticksMu_;
  base::CondVar ticksCv_;
  uint64_t ticksStarted_ ZARN_GUARDED_BY(ticksMu_) = 0;
  uint64_t ticksDone_ ZARN_GUARDED_BY(ticksMu_) = 0;
  base::Once started_;
  base::Once closed_;
  std::function<void()> betweenLooks_;
};

}  // namespace zarn::agent
