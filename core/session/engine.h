// The Codex session engine: the one object through which the program uses
// Codex. It runs the user's Codex app-server, keeps thread state from its
// events, and performs every thread operation at most once through its
// request ledger.
//
//   auto engine = session::NewWithCodex(dataDir, savedPath, savedSha);
//   auto reply = (*engine)->Call(ctx, "status", {});
//   (*engine)->Close();
//
// Thread-safe. Lock order: changing (try only), calls (reader-writer),
// start, mu; no Codex request is made while mu is held. Errors are the
// sentinels of errors.h, the context's own error, or a Codex error text.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/mutex.h"
#include "core/session/client.h"
#include "core/session/executable.h"
#include "core/session/index.h"
#include "core/session/interactions.h"
#include "core/session/steps.h"
#include "core/session/thread.h"

namespace zarn::session {

class Ledger;
struct writerProbe;

inline constexpr base::Sentinel errBadProvider{"无效的智能体来源"};
inline constexpr base::Sentinel errUnsupported{"不支持此会话操作"};

inline constexpr auto kCallTimeout = std::chrono::seconds(30);
inline constexpr auto kHealthTimeout = std::chrono::seconds(20);
inline constexpr size_t kCacheLimit = 24;

class Engine;

// Makes the engine for a data folder and the saved Codex choice; starts no
// Codex process.
base::Result<std::unique_ptr<Engine>> NewWithCodex(const std::string& dir, const std::string& path,
                                                   const std::string& sha256,
                                                   const base::Clock& clock = base::SystemClock());

class Engine {
 public:
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // One operation: name and parameters in, one value or one error out.
  base::Result<boost::json::value> Call(const base::Context& ctx, std::string_view op,
                                        const boost::json::object& params);
  // The records (without messages) of every owned thread.
  boost::json::array Active();
  void Close();

  // The health check: the status object with the health keys; never fails.
  boost::json::object CheckCodex(const base::Context& ctx);
  // Switches to another executable while nothing is in flight.
  base::Status ConfigureCodex(const base::Context& ctx, const std::string& path,
                              const std::string& sha256, const Commit& commit);
  bool codexBusy();
  // "off" until desktop sharing exists.
  std::string DesktopState();
  bool DesktopBusy();
  // True only when nothing runs and proceed, called with all four locks
  // held, says yes (update_ready.cpp).
  bool IfIdleForUpdate(const base::Context& ctx, const Proceed& proceed);

  const std::string& dir() const { return dir_; }
  const std::string& instanceId() const { return instance_; }

  // For tests: the engine's live client (started when needed), a thread
  // state taken over as owned by the engine, and a cached thread's record.
  base::Result<std::shared_ptr<client>> clientForTesting(const base::Context& ctx) { return ensure(ctx); }
  void ownForTesting(thread t);
  std::optional<threadRecord> recordForTesting(const std::string& id, bool withMessages);
  // For tests: one message as the client's reader hands it over.
  void eventForTesting(client& c, const envelope& env) { event(c, env); }

 private:
  friend base::Result<std::unique_ptr<Engine>> NewWithCodex(const std::string&, const std::string&,
                                                            const std::string&, const base::Clock&);
  struct mutationLane;
  using release = std::function<void()>;

  Engine(std::string dir, CodexExecutable exe, const base::Clock& clock);

  base::Result<std::shared_ptr<client>> sessionClient(const base::Context& ctx, bool preview);
  base::Result<std::shared_ptr<client>> ensure(const base::Context& ctx) { return sessionClient(ctx, false); }
  base::Result<std::shared_ptr<client>> launchOwn(const base::Context& ctx, const CodexExecutable& exe);
  void discard(client& c);
  base::Result<release> acquire(const base::Context& ctx, const std::string& key);
  void cacheThread(std::shared_ptr<thread> t) ZARN_REQUIRES(mu_);
  void invalidate() ZARN_REQUIRES(mu_);
  bool codexBusyLocked() ZARN_REQUIRES(mu_);
  bool updateIdleLocked() ZARN_REQUIRES(mu_);
  void event(client& c, const envelope& env);
  void eventLocked(client& c, const envelope& env) ZARN_REQUIRES(mu_);
  void ownedRequestLocked(client& c, const envelope& env, thread& t) ZARN_REQUIRES(mu_);
  void ownedNotificationLocked(client& c, const envelope& env, thread& t) ZARN_REQUIRES(mu_);
  void unownedSharedLocked(const envelope& env) ZARN_REQUIRES(mu_);

  base::Status configureChanging(const base::Context& ctx, const CodexExecutable& next,
                                 const Commit& commit) ZARN_REQUIRES(changing_);
  base::Status probeNew(const base::Context& ctx, client& fresh);
  base::Status swapCalls(const base::Context& ctx, const std::shared_ptr<client>& fresh,
                         const CodexExecutable& next, const Commit& commit) ZARN_REQUIRES(calls_);

  // "threads": the live layer over the cached index, and the index itself.
  base::Result<boost::json::array> threads(const base::Context& ctx, const std::shared_ptr<client>& c,
                                           const boost::json::object& params) ZARN_EXCLUDES(mu_);
  base::Result<std::shared_ptr<const indexRows>> index(const base::Context& ctx, const std::shared_ptr<client>& c,
                                                       const std::string& cwd, bool archived, int64_t limit)
      ZARN_EXCLUDES(mu_);

  base::Result<boost::json::value> mutate(const base::Context& ctx, const std::shared_ptr<client>& c,
                                          std::string_view op, const boost::json::object& params);
  // Op "decide": answers one open approval or question of an owned thread,
  // at most once (decide.cpp).
  base::Result<boost::json::value> decide(const base::Context& ctx, const std::shared_ptr<client>& c,
                                          const boost::json::object& params) ZARN_EXCLUDES(mu_);

  // Thread mutations (mutate*.cpp): send, steer and stop; rename, archive
  // and unarchive; create; the take-over of a thread and its parts.
  base::Result<boost::json::object> turnMutation(const base::Context& ctx, const std::shared_ptr<client>& c,
                                                 std::string_view op, const boost::json::object& params)
      ZARN_EXCLUDES(mu_);
  base::Result<boost::json::object> threadMutation(const base::Context& ctx, const std::shared_ptr<client>& c,
                                                   std::string_view op, const boost::json::object& params)
      ZARN_EXCLUDES(mu_);
  base::Result<boost::json::object> create(const base::Context& ctx, const std::shared_ptr<client>& c,
                                           const boost::json::object& params) ZARN_EXCLUDES(mu_);
  base::Status writable(const base::Context& ctx, const std::shared_ptr<client>& c,
                        const boost::json::object& params) ZARN_EXCLUDES(mu_);
  base::Status takeOver(const base::Context& ctx, const std::shared_ptr<client>& c, const std::string& id,
                        const std::string& cwd, bool queueStart) ZARN_EXCLUDES(mu_);
  base::Result<boost::json::object> install(const std::shared_ptr<client>& c, std::shared_ptr<thread> view)
      ZARN_EXCLUDES(mu_);
  base::Result<boost::json::object> writeTurn(const base::Context& ctx, const std::shared_ptr<client>& c,
                                              const std::shared_ptr<thread>& view, const std::string& expected,
                                              std::string_view method, boost::json::object request)
      ZARN_EXCLUDES(mu_);
  // Codex's own queue of a thread (queue_bridge.cpp) and the idle release of
  // the own Codex process (idle_release.cpp).
  base::Result<boost::json::object> enqueueExternal(const base::Context& ctx, const std::shared_ptr<client>& c,
                                                    const boost::json::object& params,
                                                    const boost::json::array& input) ZARN_EXCLUDES(mu_);
  base::Result<boost::json::object> startQueued(const base::Context& ctx, const std::shared_ptr<client>& c,
                                                const boost::json::object& params, const std::string& submission)
      ZARN_EXCLUDES(mu_);
  void scheduleIdleRelease(client& c) ZARN_REQUIRES(mu_);

  // Thread reads (read.cpp). readCall is op "thread" after the common checks.
  struct readRequest;
  base::Result<boost::json::value> readCall(const base::Context& ctx, const boost::json::object& params);
  base::Result<boost::json::object> read(const base::Context& ctx, const std::shared_ptr<client>& c,
                                         const boost::json::object& params);
  base::Result<boost::json::object> readOlder(const base::Context& ctx, const std::shared_ptr<client>& c,
                                              const readRequest& r);
  base::Result<boost::json::object> readNewest(const base::Context& ctx, const std::shared_ptr<client>& c,
                                               const readRequest& r);
  void queueDetails(const base::Context& ctx, client& c, const boost::json::object& params,
                    boost::json::object& reply);
  base::Result<boost::json::object> joinLoaded(const base::Context& ctx, const std::shared_ptr<client>& c,
                                               const std::string& id, const std::string& cwd);
  // The writer-lock probe with this engine's own app-servers known as ours.
  writerProbe writerStateOf(const client& c, const std::string& id) ZARN_EXCLUDES(mu_);
  boost::json::object status(const base::Context& ctx) { return inspectCodex(ctx, false); }
  boost::json::object inspectCodex(const base::Context& ctx, bool health);

  const std::string dir_;
  const base::Clock& clock_;
  std::unique_ptr<Ledger> ledger_;
  std::string instance_;

  base::Mutex changing_ ZARN_ACQUIRED_BEFORE(calls_);
  base::RWLock calls_ ZARN_ACQUIRED_BEFORE(start_);
  base::Mutex start_ ZARN_ACQUIRED_BEFORE(mu_);
  base::Mutex mu_;

  CodexExecutable executable_;  // read under calls (shared), written under calls (exclusive)
  bool closed_ ZARN_GUARDED_BY(start_) = false;
  std::shared_ptr<client> current_ ZARN_GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<thread>> sessions_ ZARN_GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<mutationLane>> lanes_ ZARN_GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<const threadList>> cache_ ZARN_GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<indexLoad>> loading_ ZARN_GUARDED_BY(mu_);
  uint64_t epoch_ ZARN_GUARDED_BY(mu_) = 0;
  std::map<std::string, std::shared_ptr<sharedJoin>> joining_ ZARN_GUARDED_BY(mu_);
  requestRefuser refuser_;  // refusals of server requests, written off the reader task
};

// The Codex account probe: (authenticated, ready).
struct account {
  bool authenticated = false;
  bool ready = false;
};
base::Result<account> codexAccount(const base::Context& ctx, client& c);

// Classifies a failure into an issue kind and a user sentence.
struct problem {
  std::string issue;
  std::string sentence;
};
problem codexProblem(const base::Error& err, bool modelsStep);

// The model list ("model/list", at most ten pages).
base::Result<boost::json::array> models(const base::Context& ctx, client& c);

// Codex's thread object, once Codex confirms the thread and that it lies in
// the project folder; errNotInProject otherwise (read.cpp).
base::Result<boost::json::object> verify(const base::Context& ctx, client& c, const std::string& id,
                                         const std::string& cwd);
// Whether a thread object of the shared server can be taken over.
bool loadedThread(const boost::json::object& native);

}  // namespace zarn::session
