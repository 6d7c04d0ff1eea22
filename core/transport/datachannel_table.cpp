// The two tables of the protocol: read operations and reply classes.
#include <algorithm>
#include <array>

#include "core/transport/datachannel.h"

namespace zarn::transport {

namespace json = base::json;

namespace {

// Names match exactly, case included. Listing an op here makes it cancellable, timed and subject
// to kMaxReads.
constexpr std::array<std::string_view, 11> kReadOps = {
    "git",      "models",     "status",     "thread",      "notices",      "threads",
    "projects", "attachment", "threadItem", "voiceStatus", "resolveNotice"};
constexpr std::array<std::string_view, 6> kControlOps = {
    "stop", "decide", "receipt", "endVisit", "previewStop", "speech.cancel"};
constexpr std::array<std::string_view, 3> kBulkOps = {"git", "attachment", "threadItem"};
constexpr std::array<std::string_view, 3> kBackgroundOps = {"models", "threads", "voiceStatus"};

template <size_t N>
bool In(const std::array<std::string_view, N>& set, std::string_view op) {
  return std::find(set.begin(), set.end(), op) != set.end();
}

}  // namespace

bool ReadOnly(std::string_view op) { return In(kReadOps, op); }

// The first match wins, so low_priority cannot move "speech.cancel" from 0. It matters for
// "thread" alone, where it and preview outrank the cursor: {"cursor":"c1","preview":true} gives 3,
// the cursor alone 2. An empty or non-string cursor counts as none and gives 1, as does an op in
// no list.
int Priority(std::string_view op, const json::Object& params, bool low_priority) {
  if (In(kControlOps, op)) return 0;
  if (In(kBulkOps, op)) return 2;
  if (In(kBackgroundOps, op)) return 3;
  if (op == "thread") {
    if (low_priority) return 3;
    const json::Value* preview = json::Find(&params, "preview");
    if (preview != nullptr && preview->is_bool() && preview->as_bool()) return 3;
    const json::Value* cursor = json::Find(&params, "cursor");
    if (cursor != nullptr && cursor->is_string() && !cursor->as_string().empty()) return 2;
  }
  return 1;
}

}  // namespace zarn::transport
