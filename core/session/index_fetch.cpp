// Loading one listing: "thread/list" pages into index copies, then the
// latest-turn probes.
#include <algorithm>
#include <set>

#include "core/base/json.h"
#include "core/session/internal/engine_core.h"
#include "core/session/internal/index.h"
#include "core/session/project.h"
#include "core/session/internal/writer_lock.h"
#include "core/sys/path.h"

namespace zarn::session {
namespace json = base::json;

namespace {

constexpr const char* kSourceKinds[] = {"cli", "vscode", "appServer", "exec", "unknown"};

// Refines "running" into what the thread is waiting for. Unknown flags are passed over and the
// first known one decides, so ["other", "waitingOnUserInput"] gives "question".
void waitingStatus(const boost::json::object& entry, ThreadState& copy) {
  if (copy.status != "running") return;
  for (const boost::json::value& f : json::list(json::object(&entry, "status"), "activeFlags")) {
    std::string flag = json::str(&f);
    if (flag == "waitingOnApproval") {
      copy.status = "approval";
      return;
    }
    if (flag == "waitingOnUserInput") {
      copy.status = "question";
      return;
    }
  }
}


// The one turn of a probe reply, reduced to what the index applies.
std::optional<boost::json::object> reducedTurn(const boost::json::object& result) {
  const boost::json::array& data = json::list(&result, "data");
  // The probe asks for one turn, so an empty list or a longer one gives no result.
  if (data.size() != 1) return std::nullopt;
  const boost::json::object* turn = json::object(&data[0]);
  const boost::json::value* id = json::Find(turn, "id");
  if (id == nullptr || !id->is_string() || id->get_string().empty() ||
      id->get_string().size() > kMaxListedIdBytes) {
    return std::nullopt;
  }
  // Only these fields are carried over, which keeps the rest of the reply out of the cached
  // results.
  boost::json::object r;
  r["id"] = json::str(id);
  r["status"] = json::str(turn, "status");
  r["startedAt"] = json::number(turn, "startedAt");
  r["completedAt"] = json::number(turn, "completedAt");
  r["durationMs"] = json::number(turn, "durationMs");
  return r;
}

}  // namespace

// The part of the request that is the same for each page; fetchIndex adds limit and cursor. An
// empty cwd is left out, which lists every folder.
boost::json::object listParams(const std::string& cwd, bool archived) {
  boost::json::object p;
  p["sortKey"] = "updated_at";
  p["archived"] = archived;
  p["modelProviders"] = boost::json::array();
  boost::json::array kinds;
  for (const char* k : kSourceKinds) kinds.emplace_back(k);
  p["sourceKinds"] = std::move(kinds);
  if (!cwd.empty()) p["cwd"] = cwd;
  return p;
}

// The NUL byte cannot occur in a path, so the archived and the normal listing of a folder never
// share a key: "/w" against "/w", NUL, "archive".
std::string indexKey(std::string_view cwd, bool archived) {
  std::string key(cwd);
  if (archived) {
    key.push_back('\0');
    key += "archive";
  }
  return key;
}

// Zero and negative values mean that no limit was asked for.
int64_t listLimit(int64_t asked) {
  if (asked <= 0) return kDefaultListLimit;
  return std::min(asked, kMaxListLimit);
}

bool ListedTurn::reusable(const ThreadState& t, bool ext, const std::string& rev, const base::Clock& clock) const {
  // Any difference in folder, update time, revision or kind of probe means the stored turn may
  // describe an older state.
  if (cwd != t.cwd || updated != t.updated || revision != rev || external != ext) return false;
  if (!ext) return true;
  // Another client may have moved the thread on since: only a recent,
  // finished probe made after the thread's last update still holds.
  return !active && t.updated / 1000 < checkedMillis / 1000 && clock.Now() - checked < kListExternalReuse;
}

// Puts a turn, freshly probed or reused, into the index copy. For an external thread any status is
// passed on; otherwise only a finished turn is applied, and an unfinished one leaves the copy as
// listed.
void TurnProbe::apply(const boost::json::object& turn) const {
  if (external) {
    thread->externalStatus(&turn);
    return;
  }
  std::string status = json::str(&turn, "status");
  if (status == "completed" || status == "failed" || status == "interrupted") thread->applyTurn(turn);
}

// Fills in the latest turn of the given threads as far as budget and time allow. A probe that
// fails or is not made is no error: the row keeps the status from the listing.
void probeListedTurns(const base::Context& ctx, const AskFunc& ask, std::vector<TurnProbe> probes,
                      const std::map<std::string, ListedTurn>& previous, std::map<std::string, ListedTurn>& results,
                      const base::Clock& clock) {
  if (probes.empty()) return;
  // External threads come first so that they get the budget before the others; within each group
  // the listing order stays.
  std::stable_partition(probes.begin(), probes.end(), [](const TurnProbe& p) { return p.external; });
  // One time limit covers all probes together, not each request.
  base::ScopedContext limited(base::WithTimeout(ctx, kListProbeTime, clock));
  int budget = kListProbeBudget;
  for (const TurnProbe& p : probes) {
    ThreadState& t = *p.thread;
    auto old = previous.find(t.id);
    // Reuse costs neither a request nor budget. The original check time goes into cachedTurnAt,
    // where preferIndexStatus weighs it against the live layer, and the entry is stored again so
    // the next load can find it.
    if (old != previous.end() && old->second.reusable(t, p.external, p.revision, clock)) {
      p.apply(old->second.metadata);
      t.cachedTurnAt = old->second.checked;
      results[t.id] = old->second;
      continue;
    }
    // Goes on instead of breaking off, because later threads may still be served from earlier
    // results.
    if (budget == 0 || limited.ctx().Ended()) continue;
    // Counted before the request, so failed probes use up the budget too.
    --budget;
    boost::json::object params;
    params["threadId"] = t.id;
    params["sortDirection"] = "desc";
    params["itemsView"] = "notLoaded";
    params["limit"] = 1;
    auto reply = ask(limited, "thread/turns/list", std::move(params));
    if (!reply.ok()) continue;
    std::optional<boost::json::object> turn = reducedTurn(*reply);
    if (!turn) continue;
    p.apply(*turn);
    // apply() may have left the copy without a turn, as with an unfinished turn of a thread that
    // is not external. Nothing is stored then, and the next load probes again.
    if (t.turn.empty()) continue;
    ListedTurn r;
    r.cwd = t.cwd;
    r.revision = p.revision;
    r.updated = t.updated;
    r.checked = clock.Now();
    r.checkedMillis = clock.NowMillis();
    r.external = p.external;
    // Read after apply(), so it reflects the probed turn; reusable() refuses an active external
    // one.
    r.active = t.status == "running";
    r.metadata = std::move(*turn);
    results[t.id] = std::move(r);
  }
}

// Continues the previous listing if it has rows, otherwise starts at the first page. An error on
// any page fails the whole load, including the rows gathered so far.
base::Result<ThreadList> fetchIndex(const base::Context& ctx, Client& c, const std::string& cwd, bool archived,
                                    int64_t limit, const ThreadList& previous, const base::Clock& clock) {
  IndexRows rows;
  std::map<std::string, ListedTurn> results;
  // Without previous rows, results starts empty and only probed threads are entered, so threads
  // that have dropped out of the listing do not pile up.
  if (previous.rows) {
    rows = *previous.rows;
    results = previous.results;
  }
  std::optional<sys::ConfinedDir> markers = writerMarkers(c);
  // Our own Codex process holds writer locks as well and must not be taken for another writer.
  const std::vector<int64_t> own{c.pid()};
  // One read of the kernel's tables for the whole listing, made while the
  // first page is asked for.
  LockTables tables;
  if (markers) tables.prefetch(ctx);
  std::vector<TurnProbe> probes;
  std::set<std::string> used;
  std::string cursor = previous.rows ? previous.cursor : std::string();
  for (int page = 0; page < kMaxListPages && static_cast<int64_t>(rows.size()) < limit; ++page) {
    boost::json::object params = listParams(cwd, archived);
    if (!cursor.empty()) {
      // A cursor that comes round again would fetch the same pages until the cap. Clearing it also
      // marks the listing as complete, so index() does not continue from it later.
      if (used.count(cursor) != 0 || cursor.size() > kMaxListCursorBytes) {
        cursor.clear();
        break;
      }
      used.insert(cursor);
      params["cursor"] = cursor;
    }
    // Asks for no more than is missing: with 30 rows held and a limit of 40, at most 10.
    params["limit"] = std::min(kListPage, limit - static_cast<int64_t>(rows.size()));
    ZARN_ASSIGN_OR_RETURN(boost::json::object result, c.ask(ctx, "thread/list", std::move(params)));
    const boost::json::object* readStates = json::object(&result, "readStates");
    for (const boost::json::value& v : json::list(&result, "data")) {
      const boost::json::object* entry = json::object(&v);
      if (entry == nullptr) continue;
      std::string id = json::str(entry, "id");
      std::string folder = sys::path::NativeProject(json::str(entry, "cwd"));
      // Entries without a usable id or absolute folder, ephemeral ones and those of other projects
      // are dropped. An id already held is skipped as well, since a thread can move between pages
      // while they are being read.
      if (id.empty() || id.size() > kMaxListedIdBytes || !sys::path::IsAbs(folder) ||
          json::flag(entry, "ephemeral") || rows.count(id) != 0 || (!cwd.empty() && !sameProject(cwd, folder))) {
        continue;
      }
      auto copy = std::make_shared<ThreadState>(fromNative(*entry, archived, clock.Now()));
      waitingStatus(*entry, *copy);
      bool external = false;
      // A loaded thread of the shared desktop app-server is held by the
      // desktop app itself, which this engine can join: no other writer.
      if (!copy->locked && !(c.shared() && !copy->archived && loadedThread(*entry))) {
        // A thread held elsewhere is marked external, but only a proved writer sets `external`,
        // which has its latest turn probed whatever its unread state.
        WriterProbe held = writerState(markers ? &*markers : nullptr, id, own, &tables);
        external = held.proved;
        if (held.held) copy->markExternal();
      }
      // The row names the folder as the caller wrote it; sameProject has already matched the two.
      if (!cwd.empty()) copy->cwd = cwd;
      copy->positions.clear();
      // The row and the probe below share this object, so what apply() changes later appears in
      // the listing.
      rows[id] = copy;
      if (!copy->archived) {
        const boost::json::object* state = json::object(readStates, id);
        std::string unread = json::str(json::object(state, "firstUnread"), "type");
        // Besides external threads, only unlocked ones whose first unread entry is a turn are
        // worth a request.
        if (external || (!copy->locked && unread == "turn")) {
          probes.push_back(TurnProbe{copy, external, json::str(state, "revision")});
        }
      }
    }
    cursor = json::str(&result, "nextCursor");
    if (cursor.empty()) break;
  }
  AskFunc ask = [&c](const base::Context& x, std::string_view method, boost::json::object params) {
    return c.ask(x, method, std::move(params));
  };
  // Must finish before the rows are published below, because it still changes the copies they
  // point to.
  probeListedTurns(ctx, ask, std::move(probes), previous.results, results, clock);

  ThreadList list;
  list.when = clock.Now();
  list.rows = std::make_shared<const IndexRows>(std::move(rows));
  list.cursor = std::move(cursor);
  // The limit asked for, not the number of rows found: index() uses it to recognise a listing that
  // stopped short.
  list.limit = limit;
  list.results = std::move(results);
  return list;
}

}  // namespace zarn::session
