// The PC side of the remote-access test: the desktop window's entry into
// the background agent. This build runs the real Agent in the test process
// (the real session engine with the real Codex, the real remote link),
// with loopback ICE for the headless browser.
//
//   auto pc = StartPc(dataDir);
//   auto settings = pc->Local("settings", {});
#pragma once

#include <memory>
#include <string>

#include <boost/json.hpp>

#include "core/agent/agent.h"
#include "core/base/context.h"
#include "core/transport/answer.h"
#include "core/transport/host.h"

namespace zarn::e2e {

class Pc {
 public:
  explicit Pc(std::unique_ptr<agent::Agent> a) : agent_(std::move(a)) {}
  ~Pc() {
    if (agent_) agent_->Close();
  }
  base::Result<boost::json::value> Local(const std::string& op, const boost::json::object& params) {
    return agent_->Local(base::Context::Background(), op, params);
  }
  agent::Agent& agent() { return *agent_; }

 private:
  std::unique_ptr<agent::Agent> agent_;
};

inline std::unique_ptr<Pc> StartPc(const std::string& dataDir) {
  agent::Options opts;
  opts.runLink = [](const base::Context& ctx, transport::Host& host) {
    transport::Host::RunOptions run;
    transport::AnswerOptions answer;
    answer.loopback_for_testing = true;
    run.answerer = transport::AnswererForTesting(answer);
    return host.RunForTesting(ctx, run);
  };
  auto a = agent::Agent::New(dataDir, std::move(opts));
  if (!a.ok()) return nullptr;
  (*a)->Start();
  return std::make_unique<Pc>(std::move(*a));
}

}  // namespace zarn::e2e
