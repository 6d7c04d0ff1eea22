// The state behind RequestChannel: the channel's handler, its request
// tasks, the registry of running requests and the outbox writer.
//
// Thread-safe. OnMessage runs on the channel's event thread, one message at
// a time; RunRequest on the request's own task.
#pragma once

#include <atomic>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "core/base/chan.h"
#include "core/base/context.h"
#include "core/base/mutex.h"
#include "core/transport/datachannel.h"
#include "core/transport/outbox.h"
#include "core/transport/piece.h"

namespace zarn::transport {

// Request tasks alive at once, counting cancelled reads still winding down
// (they no longer hold a request slot).
inline constexpr size_t kMaxLiveTasks = 4 * kMaxRequests;

class RequestChannel::Core {
 public:
  Core(const base::Context& peer, std::shared_ptr<DataChannel> channel, std::string login,
       base::CancelFunc close_peer, RequestSteps steps);

  void StartWriter();
  void OnMessage(std::string_view data, bool binary) ZARN_EXCLUDES(handler_mu_);
  void Wake() { outbox_.Wake(); }
  // Refuses new tasks, cancels everything and joins.
  void Shutdown() ZARN_EXCLUDES(tasks_mu_);
  size_t LiveTasks() ZARN_EXCLUDES(tasks_mu_);

 private:
  // One registered request. Its slots are given back once, by "cancelRead"
  // or by the end of its task, whichever comes first. Until its envelope is
  // decoded nobody knows whether it is a read: a "cancelRead" then only
  // leaves word, which the task acts on once it knows.
  struct Running {
    explicit Running(base::CancelFunc s) : stop(std::move(s)) {}
    const base::CancelFunc stop;
    base::Mutex mu;
    enum class Kind { kUndecoded, kRead, kOther };
    Kind kind ZARN_GUARDED_BY(mu) = Kind::kUndecoded;
    bool cancel_asked ZARN_GUARDED_BY(mu) = false;
    bool cancelled ZARN_GUARDED_BY(mu) = false;
    bool holds_slot ZARN_GUARDED_BY(mu) = true;
    bool holds_read ZARN_GUARDED_BY(mu) = false;
  };
  struct Request {
    std::string id;
    std::string message;
    base::ContextAndCancel ctx{base::Context::Background(), [] {}};
    std::shared_ptr<Running> running;
    base::TimePoint t0;
  };
  struct Task {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };

  void ClosePeer() { close_peer_(); }
  void CancelRead(const std::string& id) ZARN_EXCLUDES(registry_mu_);
  void Begin(std::string id, std::string message) ZARN_EXCLUDES(registry_mu_, tasks_mu_);
  enum class SpawnResult { kStarted, kClosed, kTooMany };
  SpawnResult Spawn(Request req) ZARN_EXCLUDES(tasks_mu_);
  void RunRequest(Request& req);
  void Unregister(const std::string& id, const std::shared_ptr<Running>& r)
      ZARN_EXCLUDES(registry_mu_);
  void GiveBack(Running& r);
  bool Active() const { return !steps_.active || steps_.active(); }

  const base::ContextAndCancel own_;  // child of the peer context
  const std::shared_ptr<DataChannel> channel_;
  const std::string login_;
  const base::CancelFunc close_peer_;
  const RequestSteps steps_;
  const base::Clock& clock_;

  base::Semaphore slots_{kMaxRequests};
  base::Semaphore reads_{kMaxReads};
  Outbox outbox_;

  base::Mutex handler_mu_;  // uncontended: the stack delivers one message at a time
  Assembler assembler_ ZARN_GUARDED_BY(handler_mu_);

  base::Mutex registry_mu_;
  std::map<std::string, std::shared_ptr<Running>> registry_ ZARN_GUARDED_BY(registry_mu_);

  base::Mutex tasks_mu_;
  bool closed_ ZARN_GUARDED_BY(tasks_mu_) = false;
  std::list<Task> tasks_ ZARN_GUARDED_BY(tasks_mu_);
  std::jthread writer_;
};

}  // namespace zarn::transport
