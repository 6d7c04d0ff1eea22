// The thread index behind "threads": Codex's paged "thread/list" turned into
// index copies (thread values without messages), cached per listing key for
// a few seconds, with latest-turn probes for threads whose newest turn
// matters; the engine lays its live threads over it (Engine::threads).
//
//   ThreadList previous;                         // or the stale cached one
//   auto list = fetchIndex(ctx, *c, "/work/app", false, 100, previous, clock);
//   for (const auto& [id, copy] : *list->rows) records.push_back(copy->snapshot());
//
// fetchIndex and probeListedTurns make Codex requests and must never run
// under the engine's `mu`; the rest is pure. A stored ThreadList and its
// index copies are never changed again, so readers need no lock. Errors:
// fetchIndex returns the client's error of a failed "thread/list" page;
// probes never fail a listing.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/event.h"
#include "core/session/internal/client.h"
#include "core/session/internal/thread.h"

namespace zarn::session {

inline constexpr auto kIndexFresh = std::chrono::seconds(3);
inline constexpr size_t kIndexKeys = 128;
inline constexpr int64_t kDefaultListLimit = 100;
inline constexpr int64_t kMaxListLimit = 2000;
inline constexpr int64_t kListPage = 100;
inline constexpr int kMaxListPages = 48;
inline constexpr size_t kMaxListCursorBytes = 4096;
inline constexpr size_t kMaxListedIdBytes = 256;
inline constexpr int kListProbeBudget = 24;
inline constexpr auto kListProbeTime = std::chrono::milliseconds(300);
inline constexpr auto kListExternalReuse = std::chrono::seconds(15);

// The parameters of one "thread/list" page of a project (cwd "" = all).
boost::json::object listParams(const std::string& cwd, bool archived);

// Index copies by thread id; a copy is immutable once its listing is stored.
using IndexRows = std::map<std::string, std::shared_ptr<const ThreadState>>;

// One cached latest-turn probe.
struct ListedTurn {
  std::string cwd;
  std::string revision;
  int64_t updated = 0;          // the thread's `updated` when probed (Unix ms)
  base::TimePoint checked{};    // steady time of the probe
  int64_t checkedMillis = 0;    // the same instant as Unix ms, to compare with `updated`
  bool external = false;
  bool active = false;
  boost::json::object metadata;  // the reduced turn that was applied

  // Whether this result may stand in for a new probe of `t`.
  bool reusable(const ThreadState& t, bool external, const std::string& revision, const base::Clock& clock) const;
};

// One cached listing.
struct ThreadList {
  base::TimePoint when{};
  std::shared_ptr<const IndexRows> rows;  // null: not loaded
  std::string cursor;                     // empty: complete
  int64_t limit = 0;
  std::map<std::string, ListedTurn> results;
};

// One load in flight; `err` is set before `done`.
struct IndexLoad {
  uint64_t epoch = 0;
  base::Event done;
  std::optional<base::Error> err;
};

// One latest-turn probe to make, on an index copy still private to its load.
struct TurnProbe {
  std::shared_ptr<session::ThreadState> thread;
  bool external = false;
  std::string revision;

  // Applies a reduced turn object: for a thread another client holds, the
  // stopped-but-open rule; otherwise only a finished turn.
  void apply(const boost::json::object& turn) const;
};

// The client's request call, as the probes use it.
using AskFunc =
    std::function<base::Result<boost::json::object>(const base::Context&, std::string_view, boost::json::object)>;

// The listing key: cwd as the request gives it, then NUL "archive" for
// archived threads.
std::string indexKey(std::string_view cwd, bool archived);
// The rows a reply lists: 0 or less is 100, more than 2000 is 2000.
int64_t listLimit(int64_t asked);

// Pages "thread/list" from `previous` (its rows and cursor when it has rows)
// up to `limit` rows, then probes latest turns.
base::Result<ThreadList> fetchIndex(const base::Context& ctx, Client& c, const std::string& cwd, bool archived,
                                    int64_t limit, const ThreadList& previous, const base::Clock& clock);

// Makes or reuses the probes, external threads first, within 24 requests and
// 300 ms; results for the new listing go into `results`.
void probeListedTurns(const base::Context& ctx, const AskFunc& ask, std::vector<TurnProbe> probes,
                      const std::map<std::string, ListedTurn>& previous, std::map<std::string, ListedTurn>& results,
                      const base::Clock& clock);

// Whether the index copy wins over the engine's cached thread of that id.
bool preferIndexLock(const ThreadState& index, const ThreadState& live);
bool preferIndexStatus(const ThreadState& index, const ThreadState& live);

}  // namespace zarn::session
