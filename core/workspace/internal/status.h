// The parse of "status --porcelain=v2 -z" output into a snapshot. Internal
// to core/workspace; shared with its tests.
#pragma once

#include <string_view>

#include "core/base/context.h"
#include "core/workspace/repository.h"

namespace zarn::workspace::internal {

// folder: the repository's folder; prefix: the scope prefix from open.
base::Result<Snapshot> parseStatus(const base::Context& ctx, std::string_view folder, std::string_view prefix,
                                   std::string_view output);

}  // namespace zarn::workspace::internal
