// What the agent uses of the preview manager: site lists, local previews
// and tunnels, their inventory and stopping, per login.
//
// The manager itself comes with the previews component; until then the
// agent has none and refuses its operations.
//
// Thread-safe: every method may be called from any task.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "core/base/context.h"
#include "core/base/error.h"

namespace zarn::agent {

// Project folder -> project name: the folders a caller may act on.
using Projects = std::map<std::string, std::string>;

class PreviewManager {
 public:
  virtual ~PreviewManager() = default;

  virtual base::Result<boost::json::value> Call(const base::Context& ctx, const std::string& op,
                                                const boost::json::object& params, const std::string& login,
                                                const std::string& server, const std::string& token,
                                                const std::string& device, bool allowed) = 0;
  virtual base::Result<boost::json::array> LocalSites(const base::Context& ctx, const std::string& cwd,
                                                      const std::vector<std::string>& hints) = 0;
  virtual boost::json::array Inventory(const std::string& login, const Projects& projects) = 0;
  virtual base::Result<boost::json::object> StopSelected(const base::Context& ctx, const std::string& login,
                                                         const Projects& projects,
                                                         const boost::json::object& params) = 0;
  // ids: the client's list as sent (null when absent).
  virtual bool EndVisit(const std::string& login, const boost::json::array* ids) = 0;
  virtual void StopAll(const std::string& login) = 0;
  virtual int64_t Count() = 0;
};

}  // namespace zarn::agent
