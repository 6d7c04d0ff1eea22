// "threads": the cached index with one load per key, and the live layer of
// the engine's own threads over it.
#include "core/session/internal/index.h"

#include <algorithm>
#include <optional>
#include <set>
#include <vector>

#include "core/base/chan.h"
#include "core/base/json.h"
#include "core/session/internal/engine_core.h"
#include "core/session/errors.h"
#include "core/session/project.h"

namespace zarn::session {
namespace json = base::json;

namespace {

// One row of a reply while it is put together.
struct IndexRow {
  std::string id;
  int64_t updated = 0;
  // A busy row is returned even when the limit is already used up.
  bool busy = false;
  // Exactly one of this and `live` is set. The shared copy is turned into JSON only if the row
  // makes it into the reply.
  std::shared_ptr<const ThreadState> metadata;  // rows from the index
  // Taken while mu_ is held, because the live thread can change as soon as the lock is released.
  std::optional<boost::json::object> live;  // rows from the live layer
};

bool carriesTurn(const ThreadState& t) {
  return !t.turn.empty() || t.status == "running" || t.status == "approval" || t.status == "question";
}

// Plays the part for index rows that busy() plays for live ones: pending interactions or a
// submitted message count even when the status itself is at rest.
bool indexBusy(const ThreadState& t) {
  return t.status == "running" || t.status == "approval" || t.status == "question" || !t.interactions.empty() ||
         t.submitted;
}

}  // namespace

// Equal lock states leave nothing to prefer. Otherwise the later fetch wins: an unlocked index
// copy fetched at 10 beats a locked live one fetched at 8. On a tie the locked side wins, the more
// cautious answer.
bool preferIndexLock(const ThreadState& index, const ThreadState& live) {
  if (index.locked == live.locked) return false;
  if (index.fetched == live.fetched) return index.locked;
  return index.fetched > live.fetched;
}

// Decides whether the index row hides the live one for a thread without an owner. A live state
// that was never fetched, has an older update time or loses on the lock gives way at once.
bool preferIndexStatus(const ThreadState& index, const ThreadState& live) {
  if (live.fetched == base::TimePoint{} || live.updated < index.updated || preferIndexLock(index, live)) {
    return true;
  }
  // A reused probe is only as recent as the moment it was made. With equal update times, a live
  // fetch at second 5 and a listing at second 9 whose probe dates from second 2, observed is 2 and
  // the live row stays.
  base::TimePoint observed = index.cachedTurnAt != base::TimePoint{} ? index.cachedTurnAt : index.fetched;
  return carriesTurn(index) && live.updated == index.updated && observed > live.fetched;
}

base::Result<boost::json::array> EngineCore::threads(const base::Context& ctx, const std::shared_ptr<Client>& c,
                                                 const boost::json::object& params) {
  std::string cwd = json::str(&params, "cwd");
  bool archived = json::flag(&params, "archived");
  int64_t limit = listLimit(json::number(&params, "limit"));
  // Runs before mu_ is taken here, since index() locks it itself and may wait for Codex.
  ZARN_ASSIGN_OR_RETURN(std::shared_ptr<const IndexRows> rows, index(ctx, c, cwd, archived, limit));

  std::vector<IndexRow> out;
  std::set<std::string> liveIds;
  {
    base::MutexLock lock(mu_);
    // The client may have been replaced while index() was waiting; its rows would then be laid
    // under another connection's live threads.
    if (current_ != c) return errDisconnected;
    for (const auto& [id, t] : sessions_) {
      if (t->archived != archived || (!cwd.empty() && !sameProject(t->cwd, cwd))) continue;
      // A thread with an owner is shown from the live layer without consulting the index. One
      // without needs an index row in the same project that does not outrank it; if Codex does not
      // list it, it is left out.
      if (!t->owner) {
        auto copy = rows->find(id);
        if (copy == rows->end() || !sameProject(copy->second->cwd, t->cwd) ||
            preferIndexStatus(*copy->second, *t)) {
          continue;
        }
      }
      out.push_back(IndexRow{id, t->updated, t->busy(), nullptr, t->snapshot()});
      liveIds.insert(id);
    }
  }
  for (const auto& [id, copy] : *rows) {
    if (liveIds.count(id) == 0) out.push_back(IndexRow{id, copy->updated, indexBusy(*copy), copy, std::nullopt});
  }
  // Newest first, with the id breaking ties so that equal times give the same order on every call.
  std::sort(out.begin(), out.end(), [](const IndexRow& a, const IndexRow& b) {
    return a.updated != b.updated ? a.updated > b.updated : a.id < b.id;
  });
  boost::json::array reply;
  int64_t taken = 0;
  for (IndexRow& r : out) {
    // Skips instead of stopping, since a busy row may still follow. With limit 2 and rows idle,
    // idle, busy, idle, the first three are returned and the last is dropped.
    if (taken >= limit && !r.busy) continue;
    ++taken;
    reply.emplace_back(r.live ? std::move(*r.live) : r.metadata->snapshot());
  }
  return reply;
}

// Answers from the cache or lets one caller load while the others with the same key wait. The loop
// is for those waiters: after a successful load they go round again and read the cache.
base::Result<std::shared_ptr<const IndexRows>> EngineCore::index(const base::Context& ctx,
                                                             const std::shared_ptr<Client>& c,
                                                             const std::string& cwd, bool archived, int64_t limit) {
  const std::string key = indexKey(cwd, archived);
  for (;;) {
    if (auto e = ctx.Err()) return *e;
    ThreadList previous;
    std::shared_ptr<IndexLoad> load;
    bool mine = false;
    {
      base::MutexLock lock(mu_);
      if (current_ != c) return errDisconnected;
      if (auto it = cache_.find(key); it != cache_.end()) {
        // Past its freshness an entry lends only its probe results; with rows and cursor left
        // empty, the reload starts at the first page. A fresh entry is copied whole, so a larger
        // limit continues from its cursor.
        if (clock_.Now() - it->second->when >= kIndexFresh) {
          previous.results = it->second->results;  // kept for reuse by the reload
        } else {
          previous = *it->second;
        }
      }
      // The cached rows will do if Codex has no further page, if there are enough of them, or if a
      // load for at least this limit already stopped short, as it does at the page cap.
      if (previous.rows && (previous.cursor.empty() || static_cast<int64_t>(previous.rows->size()) >= limit ||
                            previous.limit >= limit)) {
        return previous.rows;
      }
      std::shared_ptr<IndexLoad>& slot = loading_[key];
      // A load begun before a structural change is not joined, as its listing may miss that
      // change; a new one takes over the slot.
      if (!slot || slot->epoch != epoch_) {
        slot = std::make_shared<IndexLoad>();
        slot->epoch = epoch_;
        mine = true;
      }
      load = slot;
    }

    if (mine) {
      base::Result<ThreadList> fetched = fetchIndex(ctx, *c, cwd, archived, limit, previous, clock_);
      std::shared_ptr<const IndexRows> rows;
      {
        base::MutexLock lock(mu_);
        // Only this load's own slot is removed: one from a newer epoch may have replaced it
        // meanwhile.
        if (auto it = loading_.find(key); it != loading_.end() && it->second == load) loading_.erase(it);
        if (current_ != c) fetched = base::Error(errDisconnected);
        if (fetched.ok()) {
          rows = fetched->rows;
          // A listing begun before a structural change may miss it: the
          // caller gets it, the cache does not.
          if (epoch_ == load->epoch) {
            // A full cache is emptied as a whole, which bounds it at kIndexKeys entries.
            // Refreshing a key already present needs no room.
            if (cache_.size() >= kIndexKeys && cache_.count(key) == 0) cache_.clear();
            cache_[key] = std::make_shared<const ThreadList>(std::move(*fetched));
          }
        } else {
          load->err = fetched.error();
        }
      }
      // err is set before this and not touched afterwards, so waiters can read it without mu_.
      load->done.Set();
      if (!rows) return *load->err;
      return rows;
    }

    // The load hands its waiters no rows. If its result was not cached, or is too short for a
    // waiter's larger limit, that waiter becomes the next loader.
    base::EventCase done(load->done);
    if (base::Select(ctx, {&done}) != 0) return ctx.Err().value_or(base::Error(base::kCanceled));
    // The loader's own deadline or cancellation is not ours: load again.
    if (load->err && !base::IsContextError(*load->err)) return *load->err;
  }
}

}  // namespace zarn::session
