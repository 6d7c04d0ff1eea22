// Stored notices: storing what an observation found, the desktop and
// remote listings, lookups by id, the popup filter and the visible thread.
#include "core/agent/errors.h"
#include "core/agent/helpers.h"
#include "core/agent/internal/dispatch.h"
#include "core/agent/internal/monitor.h"
#include "core/base/json.h"
#include "core/sys/path.h"

namespace zarn::agent {
namespace {

// Both limits are inclusive and count bytes: an id of 128 passes and one of 129 does not.
constexpr size_t kMaxNoticeId = 128;
constexpr size_t kMaxThreadId = 256;

// These statuses wait for an answer, so their notices need a look at the engine's open
// interactions; the others do not.
bool isOpen(std::string_view status) { return status == "approval" || status == "question"; }

}  // namespace

// Joins the ids in the same order as events(), so a notice's route equals the id of the matching
// event. A finished turn has an empty interaction id and adds nothing.
std::string Agent::noticeRouteLocked(const boost::json::object& n) {
  return digest(st_.DeviceID + str(n, "threadId") + str(n, "turnId") + str(n, "interactionId"));
}

// Stores under mu_ but returns the hook calls as a function, which observe() runs after both its
// own lock and this one are released. An empty function means there is nothing to show.
std::function<void()> Agent::storeNotices(std::vector<foundNotice> found) {
  if (found.empty()) return nullptr;
  base::MutexLock lock(mu_);
  std::set<std::string> known;
  for (const boost::json::value& v : st_.Notices) known.insert(base::json::str(&v, "id"));
  boost::json::array taken;
  std::map<std::string, std::string> folders;  // one inspection per folder
  int64_t now = opts_.clock->NowMillis();
  // Walks from the end so that the entries collected last come first and survive when the limit is
  // reached.
  for (auto it = found.rbegin(); it != found.rend() && taken.size() < kNoticeLimit; ++it) {
    // The failed insert skips an id that is already stored as well as one repeated within this
    // batch.
    if (it->text.empty() || !known.insert(it->id).second) continue;
    const boost::json::object& t = it->thread;
    boost::json::object n;
    n["id"] = it->id;
    n["threadId"] = str(t, "id");
    n["cwd"] = str(t, "cwd");
    n["title"] = str(t, "title");
    n["text"] = it->text;
    n["createdAt"] = now;
    n["status"] = it->status;
    n["read"] = false;
    n["turnId"] = str(t, "turnId");
    n["interactionId"] = it->interaction;
    std::string cwd = str(t, "cwd");
    int at = project(st_, cwd);
    if (at >= 0 && st_.Projects[at].Shared) {
      n["projectId"] = st_.Projects[at].ProjectID;
    } else if (!cwd.empty()) {
      auto f = folders.find(cwd);
      if (f == folders.end()) {
        auto id = inspectFolder(cwd);
        // A folder that cannot be inspected gets an empty identity, which bindLocalNoticesLocked()
        // never matches.
        f = folders.emplace(cwd, id.ok() ? *id : std::string()).first;
      }
      n["localFolder"] = f->second;
    }
    std::string route = noticeRouteLocked(n);
    n["eventId"] = route;
    n["routeId"] = route;
    taken.push_back(std::move(n));
  }
  if (taken.empty()) return nullptr;
  // New notices go in front and the oldest drop off the end: with a limit of 200, 3 new ones and
  // 200 stored, the last 3 stored are lost.
  boost::json::array next = taken;
  for (const boost::json::value& v : st_.Notices) {
    if (next.size() >= kNoticeLimit) break;
    next.push_back(v);
  }
  st_.Notices = std::move(next);
  (void)persistLocked(true);  // a failed save goes out with the next one
  if (!st_.Notifications || !Notice) return nullptr;
  // Copied while the lock is held, because the returned function runs without it.
  visibleThread lease = visible_;
  return [this, lease, taken = std::move(taken)] {
    for (const boost::json::value& v : taken) {
      const boost::json::object& n = v.get_object();
      if (!showing(lease, n)) Notice(str(n, "id"), str(n, "text"));
    }
  };
}

// Turns notices of a folder that was not shared into notices of project p. Path and folder
// identity must both match, so a different folder at the same path stays unbound.
void Agent::bindLocalNoticesLocked(const std::string& identity, const Project& p) {
  if (identity.empty()) return;
  for (boost::json::value& v : st_.Notices) {
    const boost::json::object* n = v.if_object();
    if (n == nullptr || n->contains("projectId") || str(*n, "cwd") != p.Cwd || str(*n, "localFolder") != identity) {
      continue;
    }
    boost::json::object copy = *n;
    copy.erase("localFolder");
    copy["projectId"] = p.ProjectID;
    v = std::move(copy);
  }
}

// For a remote caller the project must be shared now and carry the id stored in the notice. The
// pointer leads into st_.Projects, so it is valid only while mu_ is held.
const Project* Agent::noticeProjectLocked(const boost::json::object& n, bool remote) {
  int at = project(st_, str(n, "cwd"));
  if (at < 0) return nullptr;
  const Project& p = st_.Projects[at];
  if (remote && (!p.Shared || p.ProjectID.empty() || str(n, "projectId") != p.ProjectID)) return nullptr;
  return &p;
}

base::Result<boost::json::value> Agent::noticeRows(const caller& who) {
  boost::json::array rows;
  bool open = false;
  {
    base::MutexLock lock(mu_);
    for (const boost::json::value& v : st_.Notices) {
      const boost::json::object* n = v.if_object();
      if (n == nullptr || (who.remote && noticeProjectLocked(*n, true) == nullptr)) continue;
      boost::json::object copy = *n;
      copy.erase("localFolder");
      if (who.remote) {
        // Computed from the current device id instead of trusting the stored value, so it agrees
        // with the events sent now.
        std::string route = noticeRouteLocked(copy);
        copy["eventId"] = route;
        copy["routeId"] = route;
      }
      copy["pendingNow"] = false;
      open = open || isOpen(str(copy, "status"));
      rows.push_back(std::move(copy));
    }
  }
  // The engine is asked after mu_ is released, and only if some listed notice waits for an answer.
  if (open) setPendingNow(rows, engine_->Active());
  return boost::json::value(std::move(rows));
}

base::Result<boost::json::value> Agent::resolveNotice(const caller& who, const boost::json::object& params) {
  const boost::json::value invalid = boost::json::object{{"invalid", true}};
  std::string id = str(params, "id");
  if (id.empty() || id.size() > kMaxNoticeId) return invalid;
  // A project id sent by a local caller is ignored.
  std::string wantProject = who.remote ? str(params, "projectId") : std::string();
  boost::json::object found;
  boost::json::object proj;
  {
    base::MutexLock lock(mu_);
    for (const boost::json::value& v : st_.Notices) {
      const boost::json::object* n = v.if_object();
      if (n == nullptr) continue;
      bool match = str(*n, "id") == id;
      if (!match && who.remote) match = noticeRouteLocked(*n) == id;
      if (!match && !who.remote) match = str(*n, "eventId") == id || str(*n, "routeId") == id;
      if (!match) continue;
      const Project* p = noticeProjectLocked(*n, who.remote);
      // Goes on searching, since a later notice may match the same id and be usable.
      if (p == nullptr || str(*n, "threadId").empty() || str(*n, "turnId").empty()) continue;
      if (!wantProject.empty() && wantProject != p->ProjectID) continue;
      found = *n;
      found.erase("localFolder");
      if (who.remote) {
        std::string route = noticeRouteLocked(found);
        found["eventId"] = route;
        found["routeId"] = route;
      }
      proj = ProjectJson(*p);
      break;
    }
  }
  // A match has at least a thread id, so an empty object means that none was found.
  if (found.empty()) return invalid;
  found["pendingNow"] = false;
  if (isOpen(str(found, "status"))) {
    boost::json::array one{found};
    setPendingNow(one, engine_->Active());
    found = one[0].get_object();
  }
  return boost::json::value(boost::json::object{{"notice", std::move(found)}, {"project", std::move(proj)}});
}

base::Result<boost::json::value> Agent::readNoticeLocal(const boost::json::object& params) {
  std::string id = str(params, "id");
  base::MutexLock lock(mu_);
  for (boost::json::value& v : st_.Notices) {
    const boost::json::object* n = v.if_object();
    const boost::json::value* nid = n != nullptr ? n->if_contains("id") : nullptr;
    // The type is checked here because a notice without an id must not match a request whose id is
    // empty.
    if (nid == nullptr || !nid->is_string() || nid->get_string() != id) continue;
    boost::json::object copy = *n;
    copy["read"] = true;
    v = std::move(copy);
  }
  // Saves and answers true even when no notice had the id.
  ZARN_RETURN_IF_ERROR(persistLocked(true));
  return boost::json::value(true);
}

base::Result<boost::json::value> Agent::reportVisible(const base::Context& ctx, const boost::json::object& params) {
  // Steady time: a changed system clock neither ends nor extends the lease.
  base::TimePoint until = opts_.clock->Now() + kVisibleLease;
  base::MutexLock lock(mu_);
  // The end time was taken before waiting for the lock, so a report that was overtaken by a newer
  // one is recognised and dropped.
  if (until < visible_.until) return boost::json::value(false);  // a later report came first
  // The old lease goes before any check, so a cancelled, empty or refused report leaves none
  // behind.
  visible_ = visibleThread{"", "", until};
  if (auto e = ctx.Err()) return *e;
  if (params.empty()) return boost::json::value(true);
  std::string id = str(params, "threadId"), cwd = str(params, "cwd");
  bool blank = id.find_first_not_of(" \t\r\n") == std::string::npos;
  if (blank || id.size() > kMaxThreadId || !sys::path::IsAbs(cwd)) return errPermission;
  visible_ = visibleThread{cwd, id, until};
  return boost::json::value(true);
}

bool Agent::showing(const visibleThread& lease, const boost::json::object& n) {
  if (lease.id.empty() || lease.id != str(n, "threadId") || lease.cwd != str(n, "cwd")) return false;
  // The end is exclusive: at exactly that time the lease is over.
  if (!(opts_.clock->Now() < lease.until)) return false;
  // Without a focus hook the window counts as focused.
  return !WindowFocused || WindowFocused();
}

PopupFilterFunc Agent::PopupFilter() {
  // Shared by all copies of one filter and filled at the first notice that needs it, so a run of
  // lookups asks the engine once. Later changes need a new filter.
  auto index = std::make_shared<std::optional<std::set<std::string>>>();
  return [this, index](const std::string& id) {
    if (id == "test") return true;
    visibleThread lease;
    boost::json::object n;
    {
      base::MutexLock lock(mu_);
      lease = visible_;
      if (st_.Notifications) {
        for (const boost::json::value& v : st_.Notices) {
          if (base::json::str(&v, "id") == id) {
            n = v.get_object();
            break;
          }
        }
      }
    }
    // An empty notice means an unknown id or notifications switched off.
    if (n.empty() || flag(n, "read") || showing(lease, n)) return false;
    if (!isOpen(str(n, "status"))) return true;
    if (!index->has_value()) *index = pendingIndex(engine_->Active());
    return (*index)->count(noticeKey(n)) != 0;
  };
}

}  // namespace zarn::agent
