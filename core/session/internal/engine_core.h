// The session engine's implementation behind engine.h: the app-server
// client it runs, its thread state, mutation lanes and caches. Only for the
// engine's own files and its tests.
//
// Thread-safe. Lock order: changing (try only), calls (reader-writer),
// start, mu; no Codex request is made while mu is held.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "core/base/clock.h"
#include "core/base/chan.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/mutex.h"
#include "core/session/engine.h"
#include "core/session/executable.h"
#include "core/session/internal/client.h"
#include "core/session/internal/idle_release.h"
#include "core/session/internal/index.h"
#include "core/session/internal/interactions.h"
#include "core/session/internal/thread.h"
#include "core/session/steps.h"

namespace zarn::session {

class Ledger;
struct WriterProbe;

// Far more than ever end at once: each is a Codex process that ended.
inline constexpr size_t kRetiredLimit = 64;

class EngineCore {
 public:
  ~EngineCore();
  EngineCore(const EngineCore&) = delete;
  EngineCore& operator=(const EngineCore&) = delete;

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
  bool IfIdleForUpdate(const base::Context& ctx, const Proceed& proceed);

  const std::string& dir() const { return dir_; }
  const std::string& instanceId() const { return instance_; }

  // For tests: the engine's live client (started when needed), a thread
  // state taken over as owned by the engine, and a cached thread's record.
  base::Result<std::shared_ptr<Client>> clientForTesting(const base::Context& ctx) {
    base::ReaderLock calls(calls_);
    return ensure(ctx);
  }
  void ownForTesting(ThreadState t);
  std::optional<ThreadRecord> recordForTesting(const std::string& id, bool withMessages);
  // For tests: a thread state stored as it is, and the number cached.
  void cacheForTesting(ThreadState t) {
    base::MutexLock lock(mu_);
    cacheThread(std::make_shared<ThreadState>(std::move(t)));
  }
  size_t cachedForTesting() {
    base::MutexLock lock(mu_);
    return sessions_.size();
  }
  // For tests: the idle release's delay, and a hook told the outcome of
  // each of its runs (true: released).
  void idleReleaseForTesting(std::chrono::milliseconds delay, std::function<void(bool)> observe);
  // For tests: one message as the client's reader hands it over.
  void eventForTesting(Client& c, const Envelope& env) { event(c, env); }

 private:
  friend base::Result<std::unique_ptr<Engine>> NewWithCodex(const std::string&, const std::string&,
                                                            const std::string&, const base::Clock&);
  struct MutationLane;
  using Release = std::function<void()>;

  EngineCore(std::string dir, CodexExecutable exe, const base::Clock& clock);

  base::Result<std::shared_ptr<Client>> sessionClient(const base::Context& ctx, bool preview)
      ZARN_REQUIRES_SHARED(calls_);
  base::Result<std::shared_ptr<Client>> ensure(const base::Context& ctx) ZARN_REQUIRES_SHARED(calls_) {
    return sessionClient(ctx, false);
  }
  base::Result<std::shared_ptr<Client>> launchOwn(const base::Context& ctx, const CodexExecutable& exe);
  void discard(Client& c);
  void reap();
  base::Result<Release> acquire(const base::Context& ctx, const std::string& key);
  void cacheThread(std::shared_ptr<ThreadState> t) ZARN_REQUIRES(mu_);
  void invalidate() ZARN_REQUIRES(mu_);
  bool codexBusyLocked() ZARN_REQUIRES(mu_);
  bool updateIdleLocked() ZARN_REQUIRES(mu_);
  void event(Client& c, const Envelope& env);
  void eventLocked(Client& c, const Envelope& env) ZARN_REQUIRES(mu_);
  void ownedRequestLocked(Client& c, const Envelope& env, ThreadState& t) ZARN_REQUIRES(mu_);
  void ownedNotificationLocked(Client& c, const Envelope& env, ThreadState& t) ZARN_REQUIRES(mu_);
  void unownedSharedLocked(const Envelope& env) ZARN_REQUIRES(mu_);

  base::Status configureChanging(const base::Context& ctx, const CodexExecutable& next,
                                 const Commit& commit) ZARN_REQUIRES(changing_);
  base::Status probeNew(const base::Context& ctx, Client& fresh);
  base::Status swapCalls(const base::Context& ctx, const std::shared_ptr<Client>& fresh,
                         const CodexExecutable& next, const Commit& commit) ZARN_REQUIRES(calls_);

  // "threads": the live layer over the cached index, and the index itself.
  base::Result<boost::json::array> threads(const base::Context& ctx, const std::shared_ptr<Client>& c,
                                           const boost::json::object& params) ZARN_EXCLUDES(mu_);
  base::Result<std::shared_ptr<const IndexRows>> index(const base::Context& ctx, const std::shared_ptr<Client>& c,
                                                       const std::string& cwd, bool archived, int64_t limit)
      ZARN_EXCLUDES(mu_);

  base::Result<boost::json::value> mutate(const base::Context& ctx, const std::shared_ptr<Client>& c,
                                          std::string_view op, const boost::json::object& params);
  // Op "decide": answers one open approval or question of an owned thread,
  // at most once (decide.cpp).
  base::Result<boost::json::value> decide(const base::Context& ctx, const std::shared_ptr<Client>& c,
                                          const boost::json::object& params) ZARN_EXCLUDES(mu_);

  // Thread mutations (mutate*.cpp): send, steer and stop; rename, archive
  // and unarchive; create; the take-over of a thread and its parts.
  base::Result<boost::json::object> turnMutation(const base::Context& ctx, const std::shared_ptr<Client>& c,
                                                 std::string_view op, const boost::json::object& params)
      ZARN_EXCLUDES(mu_);
  base::Result<boost::json::object> threadMutation(const base::Context& ctx, const std::shared_ptr<Client>& c,
                                                   std::string_view op, const boost::json::object& params)
      ZARN_EXCLUDES(mu_);
  base::Result<boost::json::object> create(const base::Context& ctx, const std::shared_ptr<Client>& c,
                                           const boost::json::object& params) ZARN_EXCLUDES(mu_);
  base::Status writable(const base::Context& ctx, const std::shared_ptr<Client>& c,
                        const boost::json::object& params) ZARN_EXCLUDES(mu_);
  base::Status takeOver(const base::Context& ctx, const std::shared_ptr<Client>& c, const std::string& id,
                        const std::string& cwd, bool queueStart) ZARN_EXCLUDES(mu_);
  base::Result<boost::json::object> install(const std::shared_ptr<Client>& c, std::shared_ptr<ThreadState> view)
      ZARN_EXCLUDES(mu_);
  base::Result<boost::json::object> writeTurn(const base::Context& ctx, const std::shared_ptr<Client>& c,
                                              const std::shared_ptr<ThreadState>& view, const std::string& expected,
                                              std::string_view method, boost::json::object request)
      ZARN_EXCLUDES(mu_);
  // Codex's own queue of a thread (queue_bridge.cpp) and the idle release of
  // the own Codex process (idle_release.cpp).
  base::Result<boost::json::object> enqueueExternal(const base::Context& ctx, const std::shared_ptr<Client>& c,
                                                    const boost::json::object& params,
                                                    const boost::json::array& input) ZARN_EXCLUDES(mu_);
  base::Result<boost::json::object> startQueued(const base::Context& ctx, const std::shared_ptr<Client>& c,
                                                const boost::json::object& params, const std::string& submission)
      ZARN_EXCLUDES(mu_);
  void scheduleIdleRelease(Client& c) ZARN_REQUIRES(mu_);
  void disarmIdleRelease(Client& c) ZARN_REQUIRES(mu_);
  std::optional<std::map<std::string, std::string>> idleWriters(Client& c) ZARN_REQUIRES(mu_);
  void releaseIdleWriter(uint64_t generation) ZARN_EXCLUDES(calls_, mu_);
  bool releaseLocked(const std::shared_ptr<Client>& c, const std::map<std::string, std::string>& candidates,
                     uint64_t epoch, uint64_t generation) ZARN_REQUIRES(calls_);
  bool releaseChecked(const std::shared_ptr<Client>& c, const std::map<std::string, std::string>& candidates);

  // Thread reads (read.cpp). readCall is op "thread" after the common checks.
  struct ReadRequest;
  base::Result<boost::json::value> readCall(const base::Context& ctx, const boost::json::object& params)
      ZARN_REQUIRES_SHARED(calls_);
  base::Result<boost::json::object> read(const base::Context& ctx, const std::shared_ptr<Client>& c,
                                         const boost::json::object& params);
  base::Result<boost::json::object> readOlder(const base::Context& ctx, const std::shared_ptr<Client>& c,
                                              const ReadRequest& r);
  base::Result<boost::json::object> readNewest(const base::Context& ctx, const std::shared_ptr<Client>& c,
                                               const ReadRequest& r);
  // Codex's queue of the thread on a read's reply, at once or deferred
  // (queue_read.cpp).
  void queueDetails(const base::Context& ctx, Client& c, const boost::json::object& params,
                    boost::json::object& reply) ZARN_EXCLUDES(mu_);
  void inspectQueue(const base::Context& ctx, Client& c, const boost::json::object& params,
                    boost::json::object& record) ZARN_EXCLUDES(mu_);
  std::function<base::Result<boost::json::object>(const base::Context&)> deferredQueue(
      Client& c, const boost::json::object& params, const boost::json::object& reply) ZARN_EXCLUDES(mu_);
  base::Result<boost::json::object> joinLoaded(const base::Context& ctx, const std::shared_ptr<Client>& c,
                                               const std::string& id, const std::string& cwd);
  // The writer-lock probe with this engine's own app-servers known as ours.
  WriterProbe writerStateOf(const Client& c, const std::string& id) ZARN_EXCLUDES(mu_);
  boost::json::object status(const base::Context& ctx) ZARN_REQUIRES_SHARED(calls_) { return inspectCodex(ctx, false); }
  boost::json::object inspectCodex(const base::Context& ctx, bool health) ZARN_REQUIRES_SHARED(calls_);

  const std::string dir_;
  const base::Clock& clock_;
  std::unique_ptr<Ledger> ledger_;
  std::string instance_;

  base::Mutex changing_ ZARN_ACQUIRED_BEFORE(calls_);
  base::RWLock calls_ ZARN_ACQUIRED_BEFORE(start_);
  base::Mutex start_ ZARN_ACQUIRED_BEFORE(mu_);
  base::Mutex mu_;

  CodexExecutable executable_ ZARN_GUARDED_BY(calls_);
  DigestMemo pinned_;  // the pinned file's digest across restarts
  bool closed_ ZARN_GUARDED_BY(start_) = false;
  std::shared_ptr<Client> current_ ZARN_GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<ThreadState>> sessions_ ZARN_GUARDED_BY(mu_);
  // A lane per thread key, with the number of callers holding or waiting for it.
  struct LaneSlot {
    std::shared_ptr<MutationLane> lane;
    int64_t refs = 0;
  };
  std::map<std::string, LaneSlot> lanes_ ZARN_GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<const ThreadList>> cache_ ZARN_GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<IndexLoad>> loading_ ZARN_GUARDED_BY(mu_);
  uint64_t epoch_ ZARN_GUARDED_BY(mu_) = 0;
  std::map<std::string, std::shared_ptr<TakeOverHold>> takingOver_ ZARN_GUARDED_BY(mu_);
  RequestRefuser refuser_;  // refusals of server requests, written off the reader task
  // Ended clients waiting for their reader task to finish (see reap).
  base::Channel<std::shared_ptr<Client>> retired_{kRetiredLimit};
  std::vector<std::shared_ptr<Client>> late_ ZARN_GUARDED_BY(mu_);  // retired after Close
  std::jthread reaper_;

  std::chrono::milliseconds idleDelay_ ZARN_GUARDED_BY(mu_) = kIdleRelease;
  std::weak_ptr<Client> releaseClient_ ZARN_GUARDED_BY(mu_);
  uint64_t releaseGeneration_ ZARN_GUARDED_BY(mu_) = 0;
  std::function<void(bool)> idleObserved_ ZARN_GUARDED_BY(mu_);
  IdleTimer idleTimer_{[this](uint64_t generation) { releaseIdleWriter(generation); }};
};

// The Codex account probe: (authenticated, ready).
struct Account {
  bool authenticated = false;
  bool ready = false;
};
base::Result<Account> codexAccount(const base::Context& ctx, Client& c);

// Classifies a failure into an issue kind and a user sentence.
struct Problem {
  std::string issue;
  std::string sentence;
};
Problem codexProblem(const base::Error& err, bool modelsStep);

// The model list ("model/list", at most ten pages).
base::Result<boost::json::array> models(const base::Context& ctx, Client& c);

// Codex's thread object, once Codex confirms the thread and that it lies in
// the project folder; errNotInProject otherwise (read.cpp).
base::Result<boost::json::object> verify(const base::Context& ctx, Client& c, const std::string& id,
                                         const std::string& cwd);
// Whether a thread object of the shared server can be taken over.
bool loadedThread(const boost::json::object& native);

}  // namespace zarn::session
