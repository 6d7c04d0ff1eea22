/*
 * Reduces a snapshot of thread events to the content of one heartbeat. Events are filtered, made
 * unique by ID, sorted and capped, and for a delta beat then compared with the set kept by the
 * previous delta beat. Index holds the only state, so the delta beats of a connection must all
 * come from the same Index, in sending order.
 */
#include "core/overview/overview.h"

#include <algorithm>

namespace zarn::overview {
namespace {

bool IdChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
         c == '_';
}

bool LowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

bool valid(const Event& e) {
  if (!e.Project.empty() &&
      (e.Project.size() != kProjectIdLength || !std::all_of(e.Project.begin(), e.Project.end(), LowerHex))) {
    return false;
  }
  if (e.ID.size() < kMinIdLength || e.ID.size() > kMaxIdLength ||
      !std::all_of(e.ID.begin(), e.ID.end(), IdChar)) {
    return false;
  }
  // Rank 3 stands for an unknown status, so this also serves as the status check.
  return rank(e.Status) < 3;
}

int rank(std::string_view status) {
  if (status == "approval" || status == "question") return 0;
  if (status == "running") return 1;
  if (status == "failed" || status == "completed") return 2;
  return 3;
}

std::vector<Event> ordered(const std::map<std::string, Event>& events) {
  std::vector<Event> out;
  out.reserve(events.size());
  for (const auto& [id, e] : events) out.push_back(e);
  // IDs are unique in a map built by Next(), so the last comparison leaves no ties and the result
  // does not depend on std::sort being unstable.
  std::sort(out.begin(), out.end(), [](const Event& a, const Event& b) {
    int ra = rank(a.Status);
    int rb = rank(b.Status);
    if (ra != rb) return ra < rb;
    if (a.Updated != b.Updated) return a.Updated > b.Updated;
    return a.ID < b.ID;
  });
  return out;
}

Beat Index::Next(const std::vector<Event>& events, bool delta) {
  std::map<std::string, Event> byId;
  for (const Event& e : events) {
    if (valid(e)) byId.insert_or_assign(e.ID, e);  // a later duplicate wins
  }
  std::vector<Event> kept = ordered(byId);
  // Cut after sorting, so what falls off is the lowest rank and, within it, the oldest.
  if (kept.size() > kMaxEvents) kept.resize(kMaxEvents);

  Beat beat;
  // A full beat returns before seq_ and last_ are touched, so it does not move the baseline of
  // later deltas.
  if (!delta) {
    beat.items = std::move(kept);
    return beat;
  }

  beat.seq = ++seq_;
  std::map<std::string, Event> now;
  std::vector<Event> changed;
  for (const Event& e : kept) {
    auto it = last_.find(e.ID);
    if (it == last_.end() || !(it->second == e)) changed.push_back(e);
    now.emplace(e.ID, e);
  }
  std::vector<std::string> gone;
  for (const auto& [id, e] : last_) {
    if (!now.contains(id)) gone.push_back(id);
  }
  // Only the kept events are remembered. One pushed out by the cap is thus reported as removed,
  // and as changed if it comes back.
  last_ = std::move(now);
  if (!changed.empty()) beat.items = std::move(changed);
  if (!gone.empty()) beat.removed = std::move(gone);
  return beat;
}

boost::json::object Encode(const Event& e) {
  boost::json::object o;
  if (!e.Project.empty()) o["projectId"] = e.Project;
  o["id"] = e.ID;
  o["status"] = e.Status;
  o["updatedAt"] = e.Updated;
  return o;
}

}  // namespace zarn::overview
