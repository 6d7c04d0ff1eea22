#include "core/agent/internal/directory.h"

#include <strings.h>

#include "core/agent/errors.h"
#include "core/sys/files.h"

namespace zarn::agent {
namespace {

bool absentOrNull(const boost::json::object& o, const char* key) {
  const boost::json::value* v = o.if_contains(key);
  return v == nullptr || v->is_null();
}

// Errors that end a batch at once rather than mark one project failed.
bool endsBatch(const base::Context& ctx, const base::Error& e) {
  return base::Is(e, errPermission) || ctx.Err().has_value() || base::Is(e, base::kCanceled) ||
         base::Is(e, base::kDeadlineExceeded);
}

}  // namespace

bool directoryBatchEnabled() {
  auto v = sys::GetEnv("ZARN_DIRECTORY_BATCH");
  return !v || ::strcasecmp(v->c_str(), "off") != 0;
}

base::Result<boost::json::value> directoryIndex(const base::Context& ctx, const std::vector<Project>& projects,
                                                const boost::json::object& params, const ProjectCall& projectCall) {
  const boost::json::value* exclude = params.if_contains("excludeProjectId");
  const bool batch = exclude != nullptr;
  std::string excluded;
  if (batch) {
    if (!directoryBatchEnabled() || !exclude->is_string() || exclude->get_string().empty() ||
        !absentOrNull(params, "projectId")) {
      return errPermission;
    }
    excluded = std::string(exclude->get_string());
    if (const boost::json::value* p = params.if_contains("providerId");
        p != nullptr && !p->is_null() && !(p->is_string() && p->get_string() == "codex")) {
      return errPermission;
    }
    bool known = false;
    for (const Project& p : projects) known = known || (p.Shared && p.ProjectID == excluded);
    if (!known) return errPermission;
  }

  const boost::json::value* provider = params.if_contains("providerId");
  const boost::json::value* archived = params.if_contains("archived");
  const boost::json::value* limit = params.if_contains("limit");
  boost::json::array threads;
  boost::json::array failed;
  for (const Project& p : projects) {
    if (!p.Shared || (batch && p.ProjectID == excluded)) continue;
    if (auto e = ctx.Err()) return *e;
    boost::json::object req{{"cwd", p.Cwd},
                            {"providerId", provider != nullptr ? *provider : nullptr},
                            {"archived", archived != nullptr && archived->is_bool() && archived->get_bool()}};
    if (limit != nullptr) req["limit"] = *limit;
    auto r = projectCall(std::move(req));
    if (!r.ok()) {
      if (!batch || p.ProjectID.empty() || endsBatch(ctx, r.error())) return r.error();
      failed.push_back(boost::json::value(p.ProjectID));
      continue;
    }
    if (!r->is_array()) {
      if (batch) return errPermission;
      continue;
    }
    for (auto& row : r->get_array()) threads.push_back(std::move(row));
  }
  if (!batch) return boost::json::value(std::move(threads));
  return boost::json::value(boost::json::object{{"threads", std::move(threads)}, {"failedProjectIds", std::move(failed)}});
}

}  // namespace zarn::agent
