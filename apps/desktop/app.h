// The desktop shell's per-process record and the executable's entry.
//
//   int main(int argc, char** argv) { return desktop::Main(argc, argv, RealAgent); }
//
// One App per process, whatever the role; the pipe client, the pipe server
// and the background process work on its members. Thread-safe: the atomics
// are read by pipe tasks and the tray concurrently; `start` serialises the
// start of a background and is never held with another lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/json/object.hpp>

#include "apps/desktop/agent_handle.h"
#include "core/base/mutex.h"

namespace zarn::desktop {

class App {
 public:
  App(std::string pipe, std::string exe) : pipe(std::move(pipe)), exe(std::move(exe)) {}

  // Instance pipe name: what the platform's local IPC endpoint is called.
  const std::string pipe;
  // Executable path.
  const std::string exe;
  // Serialises starting the background process.
  base::Mutex start;
  // Run by the pipe client before its first dial, once (window role only).
  std::function<void()> prepareWindow;
  std::once_flag prepared;
  // The window process follows its background process.
  bool watchBackground = false;
  std::atomic<bool> watching{false};
  std::function<void(uint32_t pid)> watchAgent;
  std::atomic<uint32_t> agentPID{0};
  // In the background: the window process that last sent "visibleThread".
  std::atomic<uint32_t> windowPID{0};
  // The process has begun to end.
  std::atomic<bool> stopping{false};

  // Outcome of the last test and real notification, null when none was tried.
  std::optional<boost::json::object> lastTest() ZARN_EXCLUDES(reports_);
  std::optional<boost::json::object> lastDelivery() ZARN_EXCLUDES(reports_);
  void setLastTest(boost::json::object r) ZARN_EXCLUDES(reports_);
  void setLastDelivery(boost::json::object r) ZARN_EXCLUDES(reports_);

 private:
  base::Mutex reports_;
  std::optional<boost::json::object> lastTest_ ZARN_GUARDED_BY(reports_);
  std::optional<boost::json::object> lastDelivery_ ZARN_GUARDED_BY(reports_);
};

// The process entry: derives the identities, then runs the role that the
// first argument names. Answers the exit code.
int Main(int argc, char** argv, const AgentFactory& agents);

}  // namespace zarn::desktop
