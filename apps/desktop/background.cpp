#include "apps/desktop/background.h"

#include <unistd.h>

#include <atomic>
#include <list>
#include <mutex>
#include <thread>

#include "apps/desktop/errors.h"
#include "apps/desktop/pipe_server.h"
#include "apps/desktop/shutdown_signals.h"
#include "apps/desktop/tray.h"
#include "core/sys/local_ipc.h"
#include "core/sys/process.h"
#include "core/sys/process_watch.h"

namespace zarn::desktop {
namespace {

// One task per served connection. Finished tasks are joined as new ones
// come; the rest when the background ends, after their connections have
// been cut (exchanges being served are not waited for).
class ServeTasks {
 public:
  void Spawn(Conn conn, std::function<void(Conn)> fn) ZARN_EXCLUDES(mu_) {
    std::shared_ptr<sys::LocalConn> shared(std::move(conn));
    base::MutexLock lock(mu_);
    reapLocked();
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back(Task{shared, done, std::jthread([shared, done, fn = std::move(fn)] {
                            fn(Conn(new Borrowed(shared)));
                            done->store(true);
                          })});
  }

  void CutAndJoin() ZARN_EXCLUDES(mu_) {
    std::list<Task> tasks;
    {
      base::MutexLock lock(mu_);
      tasks.swap(tasks_);
    }
    for (auto& t : tasks) t.conn->Close();
    tasks.clear();
  }

 private:
  // Lets serve own a connection that the registry can still cut.
  class Borrowed final : public sys::LocalConn {
   public:
    explicit Borrowed(std::shared_ptr<sys::LocalConn> c) : c_(std::move(c)) {}
    ~Borrowed() override { c_->Close(); }
    void SetDeadline(base::TimePoint d) override { c_->SetDeadline(d); }
    base::Status Write(std::string_view data) override { return c_->Write(data); }
    base::Result<size_t> Read(char* buf, size_t n) override { return c_->Read(buf, n); }
    uint32_t PeerPid() const override { return c_->PeerPid(); }
    void Close() override { c_->Close(); }

   private:
    std::shared_ptr<sys::LocalConn> c_;
  };

  struct Task {
    std::shared_ptr<sys::LocalConn> conn;
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };

  void reapLocked() ZARN_REQUIRES(mu_) {
    tasks_.remove_if([](const Task& t) { return t.done->load(); });
  }

  base::Mutex mu_;
  std::list<Task> tasks_ ZARN_GUARDED_BY(mu_);
};

// Runs fn once; later calls do nothing (and wait for the first to finish).
class OneShot {
 public:
  explicit OneShot(std::function<void()> fn) : fn_(std::move(fn)) {}
  void operator()() { std::call_once(once_, fn_); }

 private:
  std::function<void()> fn_;
  std::once_flag once_;
};

void openWindow(const App& app, const base::Context& run) {
  if (run.Ended()) return;
  // The restore pipe of a running window comes with the window; until then a
  // new window process is started, and a failed start is dropped.
  sys::ProcessSpec spec;
  spec.path = app.exe;
  spec.argv = {app.exe, "--tray"};
  spec.env = sys::CurrentEnvironment();
  (void)sys::StartDetached(spec);
}

// The tray's run, on the calling thread; answers when the tray has ended
// and the agent is closed.
void runBackgroundTray(App& app, const base::ContextAndCancel& run, const std::string& dir, AgentHandle& agent,
                       const std::function<void()>& stop, const std::function<void()>& closeListener,
                       OneShot& closeAgent) {
  base::Event trayDone, drained;
  std::jthread drain([&] {
    if (!finishBackground(run.ctx, closeListener, trayDone, kTrayLimit, [&] { closeAgent(); })) {
      // The tray did not end in time: it must not hold the exit up.
      sys::PublishExitCode(app.pipe, 0);
      ::_exit(0);
    }
    drained.Set();
  });

  std::unique_ptr<TrayApp> tray = TrayApp::Create(!omitTestTray(dir));
  std::unique_ptr<IdleExit> quit;
  if (tray->hasIcon()) {
    tray->SetTooltip(kTrayName);
    TrayApp* t = tray.get();
    auto label = [t, ctx = run.ctx](const std::string& text) {
      if (ctx.Ended()) return;
      t->Post([t, ctx, text] {
        if (!ctx.Ended()) t->SetLabel(2, text);
      });
    };
    quit = std::make_unique<IdleExit>(run.ctx, label, [&agent] { return agent.Busy(); }, stop, kQuitPoll);
    IdleExit* q = quit.get();
    std::vector<TrayItem> menu;
    menu.push_back({kOpenLabel, [&app, ctx = run.ctx] { openWindow(app, ctx); }});
    menu.push_back({"", nullptr});
    menu.push_back({kQuitLabel, [q] { q->Click(); }});
    tray->SetMenu(std::move(menu));
  }

  std::atomic<bool> trayEnded{false};
  std::jthread endWatch([&] {
    run.ctx.Done().Wait();
    if (trayEnded.load()) return;
    TrayApp* t = tray.get();
    t->Post([t] { t->Destroy(); });
  });

  tray->Run();
  trayEnded.store(true);
  trayDone.Set();
  stop();
  drained.Wait();
  endWatch.join();
  quit.reset();
  drain.join();
}

}  // namespace

void drainShell(const base::Context& run, const std::function<void()>& closeListener, const base::Event& trayDone,
                base::SteadyClock::duration limit) {
  run.Done().Wait();
  auto until = base::SteadyClock::now() + limit;
  base::Event closed;
  std::jthread closer([&] {
    closeListener();
    closed.Set();
  });
  closed.WaitUntil(until);
  trayDone.WaitUntil(until);
  // The closer only closes a descriptor: it never outlasts the wait by much.
}

bool finishBackground(const base::Context& run, const std::function<void()>& closeListener,
                      const base::Event& trayDone, base::SteadyClock::duration limit,
                      const std::function<void()>& closeAgent) {
  drainShell(run, closeListener, trayDone, limit);
  closeAgent();
  return trayDone.IsSet();
}

base::Status background(App& app, const std::string& dir, const std::string& sid, const AgentFactory& agents) {
  if (!agents) return errNoAgent;
  ZARN_ASSIGN_OR_RETURN(std::unique_ptr<sys::LocalListener> listener, sys::LocalListener::Listen(app.pipe));
  sys::ClearExitCode(app.pipe);
  auto made = agents(dir);
  if (!made.ok()) {
    listener->Close();
    return made.error();
  }
  std::unique_ptr<AgentHandle> agent = std::move(*made);
  OneShot closeAgent([&] { agent->Close(); });
  base::ContextAndCancel run = base::WithCancel(base::Context::Background());

  AgentHooks hooks;
  hooks.WindowFocused = [&app] { return windowFocused(app); };
  // Desktop notices and their test arrive with the notification sink.
  hooks.Notice = [](const std::string&, const std::string&) {};
  agent->SetHooks(std::move(hooks));
  agent->Start();

  std::function<void()> stop = [&app, cancel = run.cancel] {
    bool was = false;
    if (app.stopping.compare_exchange_strong(was, true)) cancel();
  };
  ShutdownSignals signals(stop);

  ServeTasks tasks;
  std::jthread acceptLoop([&] {
    for (;;) {
      auto c = listener->Accept();
      if (!c.ok()) return;
      if (run.ctx.Ended()) {
        (*c)->Close();
        return;
      }
      tasks.Spawn(std::move(*c), [&](Conn conn) { serve(app, std::move(conn), *agent, stop); });
    }
  });

  runBackgroundTray(app, run, dir, *agent, stop, [&] { listener->Close(); }, closeAgent);
  run.cancel();
  closeAgent();
  acceptLoop.join();
  tasks.CutAndJoin();
  return base::Ok();
}

}  // namespace zarn::desktop
