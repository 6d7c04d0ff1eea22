// The cross-project directory: a remote "threads" without cwd asks the
// dispatcher once per shared project, in profile order, and joins the
// answers. The batch form leaves out the project the client holds and
// names the projects that failed instead of failing the whole list.
//
//   auto r = directoryIndex(ctx, snap.st.Projects, params,
//                           [&](boost::json::object p) { return call(ctx, who, "threads", std::move(p)); });
//
// Thread-compatible: it only reads its arguments.
#pragma once

#include <functional>
#include <vector>

#include <boost/json.hpp>

#include "core/agent/profile.h"
#include "core/base/context.h"
#include "core/base/error.h"

namespace zarn::agent {

using ProjectCall = std::function<base::Result<boost::json::value>(boost::json::object)>;

// False only while ZARN_DIRECTORY_BATCH is "off" in any case; read each time.
bool directoryBatchEnabled();

base::Result<boost::json::value> directoryIndex(const base::Context& ctx, const std::vector<Project>& projects,
                                                const boost::json::object& params, const ProjectCall& projectCall);

}  // namespace zarn::agent
