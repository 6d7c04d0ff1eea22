/*
 * Puts the real session engine behind the agent's own interface: the factory builds the engine,
 * wraps it in an adapter that passes calls straight through, and hands back just the interface, so
 * the rest of the agent does not depend on the engine's type.
 */
#include "core/agent/session_engine.h"

#include "core/session/engine.h"

namespace zarn::agent {
namespace {

class engineAdapter final : public SessionEngine {
 public:
  explicit engineAdapter(std::unique_ptr<session::Engine> e) : e_(std::move(e)) {}

  base::Result<boost::json::value> Call(const base::Context& ctx, std::string_view op,
                                        const boost::json::object& params) override {
    return e_->Call(ctx, op, params);
  }
  boost::json::array Active() override { return e_->Active(); }
  void Close() override { e_->Close(); }
  boost::json::object CheckCodex(const base::Context& ctx) override { return e_->CheckCodex(ctx); }
  base::Status ConfigureCodex(const base::Context& ctx, const std::string& path, const std::string& sha256,
                              const session::Commit& commit) override {
    return e_->ConfigureCodex(ctx, path, sha256, commit);
  }
  std::string DesktopState() override { return e_->DesktopState(); }
  bool DesktopBusy() override { return e_->DesktopBusy(); }
  bool IfIdleForUpdate(const base::Context& ctx, const session::Proceed& proceed) override {
    return e_->IfIdleForUpdate(ctx, proceed);
  }

 private:
  // Sole owner of the engine, so destroying the adapter destroys it too. It is set once from the
  // factory and used without a null check.
  std::unique_ptr<session::Engine> e_;
};

}  // namespace

base::Result<std::unique_ptr<SessionEngine>> NewSessionEngine(const std::string& dir, const std::string& path,
                                                              const std::string& sha256) {
  // If the engine cannot be made, its error is returned and no adapter exists.
  ZARN_ASSIGN_OR_RETURN(std::unique_ptr<session::Engine> e, session::NewWithCodex(dir, path, sha256));
  return std::unique_ptr<SessionEngine>(new engineAdapter(std::move(e)));
}

}  // namespace zarn::agent
