// What the desktop shell needs of the background agent, as a small
// interface so that the pipe server and the background run against the real
// agent in the program and against a fake in tests.
//
//   ZARN_ASSIGN_OR_RETURN(auto agent, factory(dataDir));
//   agent->SetHooks(hooks);
//   agent->Start();
//   auto result = agent->Local(ctx, "status", {});
//   agent->Close();
//
// Thread-safe after Start, like the agent itself.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "core/base/context.h"
#include "core/base/error.h"

namespace zarn::desktop {

struct AgentHooks {
  std::function<void(const std::string& id, const std::string& text)> Notice;
  std::function<base::Status(const base::Context&)> TestNotice;
  std::function<bool()> WindowFocused;
};

class AgentHandle {
 public:
  virtual ~AgentHandle() = default;
  // Before Start.
  virtual void SetHooks(AgentHooks hooks) = 0;
  virtual void Start() = 0;
  virtual base::Result<boost::json::value> Local(const base::Context& ctx, std::string_view op,
                                                 const boost::json::object& params) = 0;
  virtual bool Busy() = 0;
  virtual bool UpdateBusy() = 0;
  virtual bool RemoteEnabled() = 0;
  virtual bool TryBeginUpdate(const std::function<bool()>& allow) = 0;
  // Once; later calls do nothing.
  virtual void Close() = 0;
};

// Makes the agent of a data directory; empty in a build without one.
using AgentFactory = std::function<base::Result<std::unique_ptr<AgentHandle>>(const std::string& dir)>;

}  // namespace zarn::desktop
