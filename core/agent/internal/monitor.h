// The pure rules of the monitor and the notices: which notices an
// observation finds, which interactions are still open, and whether the PC
// should be kept awake.
#pragma once

#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "core/agent/profile.h"

namespace zarn::agent {

// A notice found by one observation.
struct foundNotice {
  boost::json::object thread;
  std::string status;
  std::string interaction;  // empty for a finished turn
  std::string id;
  std::string text;
};

struct collected {
  bool busy = false;
  std::set<std::string> seen;
  std::vector<foundNotice> notices;  // finished turns first, then open interactions
};

// The text of a notice of status, or "" for a status that makes none.
std::string noticeText(std::string_view status);
std::string noticeId(std::string_view thread, std::string_view turn, std::string_view interaction,
                     std::string_view status);
// New notices of threads against the ids of the previous observation.
collected collectNotices(const boost::json::array& threads, const std::set<std::string>& observed);

// The open interactions of the engine's records, as keys of
// {cwd, thread, turn, interaction, kind}.
std::set<std::string> pendingIndex(const boost::json::array& threads);
std::string noticeKey(const boost::json::object& stored);
// Sets pendingNow on each notice from the threads' open interactions.
void setPendingNow(boost::json::array& notices, const boost::json::array& threads);

// (want, reason) of the keep-awake request.
std::pair<bool, std::string> wakePolicy(bool busy, bool online, int32_t conns, bool mains, const State& st);

}  // namespace zarn::agent
