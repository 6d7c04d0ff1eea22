// The engine's state of one Codex thread. This holds what the engine's
// call entry, its client replacement and its busy test need; the thread
// model proper builds on it.
//
// Not thread-safe: every field is read and written under the engine's `mu`.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

namespace zarn::session {

struct thread {
  std::string id;
  std::string cwd;
  std::string status = "unknown";  // "running", "idle", "unknown", ...
  std::string reason;
  std::string turn;
  bool owner = false;      // the engine controls this thread
  bool locked = false;     // read-only until taken over again
  bool stopping = false;
  bool submitting = false;  // a mutation's submission is in flight
  std::string stream;      // streamed text not yet in an item
  int64_t fetched = 0;     // Unix ms of the last fetch; 0 = never
  std::vector<boost::json::object> interactions;
  std::vector<boost::json::object> desktopRequests;

  bool active() const { return status == "running"; }
  bool busy() const { return active() || !interactions.empty() || submitting; }

  // Ends the engine's control of the thread: it stays readable, locked,
  // and is fetched again on the next read.
  void detach(const std::string& why) {
    stream.clear();
    stopping = false;
    owner = false;
    locked = true;
    interactions.clear();
    desktopRequests.clear();
    reason = why;
    fetched = 0;
    if (status == "running") status = "unknown";
  }

  // The record without messages.
  boost::json::object snapshot() const;
};

}  // namespace zarn::session
