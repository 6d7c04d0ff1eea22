// What the agent uses of the Codex session engine, as a small interface of
// its own so that the agent runs over the real engine (NewSessionEngine) or
// over a fake in its tests.
//
//   ZARN_ASSIGN_OR_RETURN(auto engine, agent::NewSessionEngine(dir, path, sha));
//   auto reply = engine->Call(ctx, "status", {});
//
// Thread-safe, with the engine's own lock rules: no agent lock is held
// across a call, except that the state lock may be held around Active and
// DesktopState. Errors are the engine's ready-to-show sentences.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/session/steps.h"

namespace zarn::agent {

class SessionEngine {
 public:
  virtual ~SessionEngine() = default;

  virtual base::Result<boost::json::value> Call(const base::Context& ctx, std::string_view op,
                                                const boost::json::object& params) = 0;
  // Records (without messages) of the threads this PC drives.
  virtual boost::json::array Active() = 0;
  virtual void Close() = 0;
  virtual boost::json::object CheckCodex(const base::Context& ctx) = 0;
  virtual base::Status ConfigureCodex(const base::Context& ctx, const std::string& path,
                                      const std::string& sha256, const session::Commit& commit) = 0;
  virtual std::string DesktopState() = 0;
  virtual bool DesktopBusy() = 0;
  virtual bool IfIdleForUpdate(const base::Context& ctx, const session::Proceed& proceed) = 0;
};

// Makes the engine for a data directory and the saved Codex choice.
using EngineFactory = std::function<base::Result<std::unique_ptr<SessionEngine>>(
    const std::string& dir, const std::string& path, const std::string& sha256)>;

// The real session engine.
base::Result<std::unique_ptr<SessionEngine>> NewSessionEngine(const std::string& dir, const std::string& path,
                                                              const std::string& sha256);

}  // namespace zarn::agent
