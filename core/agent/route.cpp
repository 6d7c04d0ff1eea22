// Preparation and routing of an admitted operation, and the bodies the
// dispatcher answers itself.
#include "core/agent/errors.h"
#include "core/agent/helpers.h"
#include "core/agent/internal/dispatch.h"
#include "core/base/json.h"
#include "core/session/steps.h"

namespace zarn::agent {
namespace json = base::json;

// Works from snap, the state taken at admission, and does not hold mu_ while the engine or git
// runs. Where the answer depends on grants that may have changed meanwhile, the live state is
// checked again under the lock.
base::Result<boost::json::value> Agent::route(const base::Context& ctx, const caller& who, const operation& o,
                                              boost::json::object& params, const admission& snap) {
  // Only the agent's own attachment step may name local images, and only
  // the agent says who asks.
  params.erase("images");
  // Overwrites a subject sent by the caller. Remote subjects are built from the device id and the
  // login.
  params["subject"] = who.remote ? session::remoteSubject(snap.st.DeviceID, who.login) : session::kSubjectLocal;
  if (auto e = ctx.Err()) return *e;

  switch (o.row.route) {
    case Route::kEngine:
    case Route::kThreadItem:
    case Route::kAttachment:
      return engineStep(ctx, who, o.name, params, snap);
    case Route::kGit: {
      ZARN_ASSIGN_OR_RETURN(boost::json::value page, gitChanges(ctx, snap.cwd, params));
      // The desktop needs no grant to read its own folders, so only remote callers go through the
      // second check.
      if (!who.remote) return page;
      base::MutexLock lock(mu_);
      // Looked up again by path, because the list may have changed during the query and an old
      // index could point at another project.
      int at = project(st_, snap.cwd);
      const Project* was = snap.proj();
      // Comparing project ids catches a folder that was unshared and shared again while git ran:
      // the flags look the same, but the new share drew a new id, so the old request is refused.
      // validateSharesLocked comes last because it can change the state, and runs only if the
      // cheaper tests pass.
      bool still = who.epoch == epoch_ && online_ && st_.Enabled && at >= 0 && st_.Projects[at].Shared &&
                   st_.Projects[at].Git && was != nullptr && st_.Projects[at].ProjectID == was->ProjectID &&
                   validateSharesLocked();
      if (!still) return errPermission;
      return page;
    }
    case Route::kSites:
    case Route::kPreview:
      return previewStep(ctx, who, o.name, params, snap);
    case Route::kPreviewList:
    case Route::kPreviewStop:
      return previewTable(ctx, who, o.name, params);
    case Route::kProjects: {
      boost::json::array list;
      for (const Project& p : snap.st.Projects) {
        // Remote callers get shared projects only; the desktop sees the full list.
        if (!who.remote || p.Shared) list.push_back(ProjectJson(p));
      }
      return boost::json::value(std::move(list));
    }
    case Route::kVoiceSync:
      // Local callers are never allowed voice synchronisation.
      if (!snap.voiceAllowed) return errPermission;
      return errNotAvailable;
    case Route::kNotices:
      return noticeRows(who);
    case Route::kResolveNotice:
      return resolveNotice(who, params);
    case Route::kVoiceStatus:
    case Route::kSpeech:
      return errNotAvailable;
    case Route::kReadNotice:  // the local form is an administration operation
    case Route::kAdmin:
      // Must come before admin, which is given no caller and so cannot tell a remote request from
      // a local one.
      if (who.remote) return errPermission;
      return admin(ctx, o.name, params);
    case Route::kEndVisit:
    case Route::kLocalEntry:
      // These two are not answered here and fall through to the refusal below, whose error depends
      // on who asked.
      break;
  }
  return who.remote ? base::Result<boost::json::value>(errPermission)
                    : base::Result<boost::json::value>(errUnsupportedLocal);
}

base::Result<boost::json::value> Agent::previewStep(const base::Context& ctx, const caller& who,
                                                    std::string_view op, boost::json::object& params,
                                                    const admission& snap) {
  if (op == "preview") {
    // The "local" action is for the desktop and needs no preview grant. Other actions need
    // previewAllowed, whoever asks.
    if (str(params, "action") == "local") {
      if (who.remote) return errPermission;
    } else if (!snap.previewAllowed) {
      return errPermission;
    }
  }
  if (!previews_) return errNotAvailable;
  if (op == "sites" && !who.remote) {
    // Site hints join with the engine's local site addresses.
    ZARN_ASSIGN_OR_RETURN(boost::json::array rows, previews_->LocalSites(ctx, snap.cwd, {}));
    return boost::json::value(std::move(rows));
  }
  auto token = snap.st.Token;
  // Remote "sites" gets here without the grant test above, so the flag is passed on with the call.
  return previews_->Call(ctx, std::string(op), params, who.login, snap.st.Server, token, snap.st.DeviceID,
                         snap.previewAllowed);
}

base::Result<boost::json::value> Agent::previewTable(const base::Context& ctx, const caller& who,
                                                     std::string_view op, const boost::json::object& params) {
  base::MutexLock lock(mu_);
  // Checked against the live state, since this method is given no admission snapshot. mu_ stays
  // held to the end, so the grants cannot change between this test and the listing or stop.
  if (who.remote && !(who.epoch == epoch_ && online_ && st_.Enabled && validateSharesLocked())) {
    return errPermission;
  }
  if (!previews_) return errNotAvailable;
  Projects names;
  for (const Project& p : st_.Projects) {
    // The map sets which projects the preview calls below are given. For a remote caller, a
    // project shared without the preview grant is left out, so it is neither listed nor offered
    // for stopping.
    if (!who.remote || (p.Shared && p.Preview)) names[p.Cwd] = p.Name;
  }
  if (op == "previewList") return boost::json::value(previews_->Inventory(who.login, names));
  ZARN_ASSIGN_OR_RETURN(boost::json::object stopped, previews_->StopSelected(ctx, who.login, names, params));
  return boost::json::value(std::move(stopped));
}

base::Result<boost::json::value> Agent::endVisit(const caller& who, const boost::json::object& params) {
  const boost::json::value* ids = params.if_contains("previewIds");
  // A list of the wrong type gets the "changed" answer and ends nothing; it must not reach the
  // null case below, which stands for no list given.
  if (ids != nullptr && !ids->is_array()) return boost::json::value(boost::json::object{{"changed", true}});
  if (!previews_) return errNotAvailable;
  // False from EndVisit gives the same "changed" answer, so a caller can take plain true as the
  // sign that the visit ended.
  if (!previews_->EndVisit(who.login, ids != nullptr ? &ids->get_array() : nullptr)) {
    return boost::json::value(boost::json::object{{"changed", true}});
  }
  // The login's speech clips end here too once voice input exists.
  return boost::json::value(true);
}

base::Result<boost::json::value> Agent::readNotice(const base::Context& ctx, const caller& who,
                                                   const boost::json::object& params) {
  const boost::json::value* id = params.if_contains("id");
  base::MutexLock lock(mu_);
  // A caller admitted under an older epoch is refused, even if the agent is online again.
  if (who.epoch != epoch_ || !online_ || ctx.Ended()) return errPermission;
  for (boost::json::value& v : st_.Notices) {
    boost::json::object* n = v.if_object();
    if (n == nullptr) continue;
    // A notice is visible to remote devices only in a shared project whose
    // id it carries.
    std::string cwd = str(*n, "cwd");
    int at = project(st_, cwd);
    if (at < 0 || !st_.Projects[at].Shared || st_.Projects[at].ProjectID.empty() ||
        str(*n, "projectId") != st_.Projects[at].ProjectID) {
      continue;
    }
    const boost::json::value* nid = n->if_contains("id");
    // Ids are compared as JSON values, so the string "7" does not match the number 7, and a
    // missing id on either side matches nothing.
    if (id == nullptr || nid == nullptr || *nid != *id) continue;
    boost::json::object copy = *n;
    copy["read"] = true;
    // n points into v, so it must not be used after this assignment.
    v = std::move(copy);
    base::Status saved = persistLocked(true);
    if (!saved.ok()) return saved.error();
    return boost::json::value(true);
  }
  // An unknown id and a notice the caller may not see give the same empty array.
  return boost::json::value(boost::json::array{});
}

}  // namespace zarn::agent
