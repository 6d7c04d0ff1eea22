/*
 * Fits agent::Agent to the AgentHandle interface and supplies factories for it. RealAgent owns the
 * agent and forwards each call; a factory, given a data directory, makes the agent and wraps it,
 * or hands back the error from making it.
 */
#include "apps/desktop/real_agent.h"

#include "core/agent/agent.h"

namespace zarn::desktop {
namespace {

// The background agent behind the shell's small interface.
class RealAgent final : public AgentHandle {
 public:
  explicit RealAgent(std::unique_ptr<agent::Agent> a) : a_(std::move(a)) {}
  // Closes the agent even when Close() was not called; after an explicit Close() this is a second
  // call on it.
  ~RealAgent() override { a_->Close(); }

  // Each of the three callbacks is replaced, so one left empty in hooks clears what the agent had.
  void SetHooks(AgentHooks hooks) override {
    a_->Notice = std::move(hooks.Notice);
    a_->TestNotice = std::move(hooks.TestNotice);
    a_->WindowFocused = std::move(hooks.WindowFocused);
  }
  void Start() override { a_->Start(); }
  base::Result<boost::json::value> Local(const base::Context& ctx, std::string_view op,
                                         const boost::json::object& params) override {
    return a_->Local(ctx, op, params);
  }
  bool Busy() override { return a_->Busy(); }
  bool UpdateBusy() override { return a_->UpdateBusy(); }
  bool RemoteEnabled() override { return a_->RemoteEnabled(); }
  bool TryBeginUpdate(const std::function<bool()>& allow) override { return a_->TryBeginUpdate(allow); }
  void Close() override { a_->Close(); }

 private:
  std::unique_ptr<agent::Agent> a_;
};

}  // namespace

AgentFactory realAgent() { return realAgent([] { return agent::Options{}; }); }

AgentFactory realAgent(std::function<agent::Options()> options) {
  return [options = std::move(options)](const std::string& dir) -> base::Result<std::unique_ptr<AgentHandle>> {
    // The options function is kept in the factory and called anew for each agent. If New fails,
    // its error is returned here and no RealAgent is made.
    ZARN_ASSIGN_OR_RETURN(std::unique_ptr<agent::Agent> a, agent::Agent::New(dir, options()));
    return std::unique_ptr<AgentHandle>(new RealAgent(std::move(a)));
  };
}

}  // namespace zarn::desktop
