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

#include <memory>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/session/steps.h"

namespace zarn::session {

inline constexpr base::Sentinel errBadProvider{"无效的智能体来源"};
inline constexpr base::Sentinel errUnsupported{"不支持此会话操作"};

inline constexpr auto kCallTimeout = std::chrono::seconds(30);
inline constexpr auto kHealthTimeout = std::chrono::seconds(20);
inline constexpr size_t kCacheLimit = 24;

class Engine;
class EngineCore;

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

  const std::string& dir() const;
  const std::string& instanceId() const;

  // For tests: the implementation behind this face (internal/engine_core.h).
  EngineCore& coreForTesting() { return *core_; }

 private:
  friend base::Result<std::unique_ptr<Engine>> NewWithCodex(const std::string&, const std::string&,
                                                            const std::string&, const base::Clock&);
  explicit Engine(std::unique_ptr<EngineCore> core);

  std::unique_ptr<EngineCore> core_;
};

}  // namespace zarn::session
