// Thread-status overview: the events a PC reports in its heartbeats (an
// approval or question waiting, a turn running, failed or completed), their
// validation, report order, the cap and the delta state of one connection.
//
//   overview::Index index;                       // one per signalling connection
//   overview::Beat beat = index.Next(snapshot, delta);
//   // beat.seq, beat.items (nullopt: "Items" null), beat.removed (nullopt: "Removed" null)
//
// Pure functions; an Index belongs to one task (thread-compatible). No errors:
// invalid events are dropped.
#pragma once

#include <boost/json/object.hpp>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::overview {

inline constexpr size_t kMaxEvents = 1024;
inline constexpr size_t kMinIdLength = 16;
inline constexpr size_t kMaxIdLength = 128;
inline constexpr size_t kProjectIdLength = 40;

struct Event {
  std::string Project;  // "projectId", left out when empty
  std::string ID;       // "id"
  std::string Status;   // "status"
  int64_t Updated = 0;  // "updatedAt", Unix milliseconds

  bool operator==(const Event&) const = default;
};

// Project empty or 40 lower-case hex; ID 16..128 of [0-9A-Za-z_-]; a known status.
bool valid(const Event& e);
// "approval"/"question" 0, "running" 1, "failed"/"completed" 2, else 3.
int rank(std::string_view status);
// By rank, then newest Updated first, then ID in byte order.
std::vector<Event> ordered(const std::map<std::string, Event>& events);

// One heartbeat's content.
struct Beat {
  uint64_t seq = 0;
  // Without delta always set (possibly empty); with delta unset when nothing changed.
  std::optional<std::vector<Event>> items;
  // Never set without delta; with delta unset when nothing was removed.
  std::optional<std::vector<std::string>> removed;
};

// The delta state of one connection; the zero value is ready.
class Index {
 public:
  Beat Next(const std::vector<Event>& events, bool delta);

 private:
  uint64_t seq_ = 0;
  std::map<std::string, Event> last_;
};

// The event's JSON form, keys in the order "projectId", "id", "status", "updatedAt".
boost::json::object Encode(const Event& e);

}  // namespace zarn::overview
