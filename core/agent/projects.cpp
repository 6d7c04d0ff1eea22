// The project list: opening and sharing folders, discovery from the thread
// list, and signing the account in for remote access.
#include "core/agent/errors.h"
#include "core/agent/helpers.h"
#include "core/agent/internal/dispatch.h"
#include "core/sys/path.h"
#include "core/transport/errors.h"
#include "core/transport/origin.h"

namespace zarn::agent {
namespace {

// Folders are the same project by the platform's path rule (bytes here).
bool sameFolder(std::string_view a, std::string_view b) { return sys::path::PathKey(a) == sys::path::PathKey(b); }

}  // namespace

// Expects mu_ to be held. The entry is built as a copy and written to the list only once a grant
// has succeeded, so a refused share does not leave it half edited.
base::Result<boost::json::value> Agent::updateProjectLocked(std::string_view op, const boost::json::object& params) {
  std::string folder = str(params, "cwd");
  bool share = op == "share";
  bool sharing = share && flag(params, "shared");
  // A project whose folder is gone can still be unshared by its stored path.
  if (!(share && !sharing && project(st_, folder) >= 0)) {
    // Replaces folder with what root returns, so that a link and its target find the same entry
    // below.
    ZARN_ASSIGN_OR_RETURN(folder, root(folder));
  }
  int at = -1;
  for (size_t i = 0; i < st_.Projects.size(); ++i) {
    if (sameFolder(st_.Projects[i].Cwd, folder)) {
      at = static_cast<int>(i);
      break;
    }
  }
  Project copy;
  if (at >= 0) {
    copy = st_.Projects[at];
  } else {
    copy.Cwd = folder;
    copy.Name = sys::path::Base(folder);
  }
  if (op == "openProject") {
    defaultGrantLocked(copy);
  } else if (sharing) {
    // A failed grant returns before the copy is stored. The check run first switches off stored
    // shares whose folder no longer matches its pin; the caller still gets the grant's own error.
    if (auto granted = grantLocked(copy); !granted.ok()) {
      (void)validateSharesLocked();
      return granted.error();
    }
    copy.Preview = flag(params, "preview");
    copy.Git = flag(params, "git");
  } else {
    st_.Folders.erase(copy.Cwd);
    // Starting from a fresh Project drops the id and the share, git and preview flags together.
    // Restricted is what stops a later sign-in from sharing the folder again by default.
    Project off;
    off.Cwd = copy.Cwd;
    off.Name = copy.Name;
    off.Restricted = true;
    copy = std::move(off);
  }
  if (at >= 0) {
    st_.Projects[at] = copy;
  } else {
    st_.Projects.push_back(copy);
  }
  ZARN_RETURN_IF_ERROR(commitProjectsLocked(share));
  return boost::json::value(ProjectJson(copy));
}

void Agent::discoverProjects(const std::string& server, const std::string& token, const boost::json::array& rows) {
  base::MutexLock lock(mu_);
  auto session = st_.Sessions.find(server);
  // The account must not have changed while the thread list was read.
  if (!st_.AutoAccess || token.empty() || server != st_.Server || session == st_.Sessions.end() ||
      session->second != token) {
    return;
  }
  // Holds the stored folders and those accepted from earlier rows, so two rows for one folder add
  // one project.
  std::set<std::string> known;
  for (const Project& p : st_.Projects) known.insert(sys::path::PathKey(p.Cwd));
  bool added = false;
  for (const boost::json::value& row : rows) {
    const boost::json::object* o = row.if_object();
    std::string cwd = o != nullptr ? str(*o, "cwd") : std::string();
    if (cwd.empty()) continue;
    std::string folder = sys::path::Clean(cwd);
    if (!sys::path::IsAbs(folder) || folder.substr(0, 2) == "\\\\") continue;
    if (!known.insert(sys::path::PathKey(folder)).second) continue;
    Project p;
    p.Cwd = folder;
    p.Name = sys::path::Base(folder);
    defaultGrantLocked(p);
    st_.Projects.push_back(std::move(p));
    added = true;
  }
  // One commit covers the whole batch, and a list with nothing new causes no save.
  if (added) (void)commitProjectsLocked(false);
}

base::Result<boost::json::value> Agent::syncHostLocked(const boost::json::object& params, bool sync) {
  // Sessions is keyed by origin, so a server given with a trailing slash must be normalised before
  // the lookup.
  ZARN_ASSIGN_OR_RETURN(std::string origin, transport::Origin(str(params, "server")));
  std::string email = str(params, "email");
  std::string token = str(params, "token");
  auto session = st_.Sessions.find(origin);
  if (token.empty() || email.empty() || session == st_.Sessions.end() || session->second != token ||
      origin != st_.Server) {
    return errSignInAgain;
  }
  if (!st_.Email.empty() && st_.Email != email) return errOtherAccount;
  if (st_.AccessRevoked) return transport::ErrAccessExpired;
  // Voice configuration is not bound to accounts in this build.
  const bool bindVoice = false;
  // Placed after the account and revocation checks, so a repeated sync is still refused for those,
  // but leaves projects and grants alone.
  if (sync && st_.AutoAccess && !bindVoice) {
    verifiedLogin_ = true;
    return boost::json::value(settingsLocked());
  }
  // Must be read before validateSharesLocked, which can switch shares off and so hide that there
  // was remote access.
  bool hadRemote = !st_.DeviceID.empty() || hasSharesLocked();
  if (!validateSharesLocked() && (!sync || st_.AccessRevoked)) return errFolderChanged;
  if (!sync && !hasSharesLocked()) return errNoShare;
  st_.Email = email;
  verifiedLogin_ = true;
  if (sync && !st_.AutoAccess) {
    st_.AutoAccess = true;
    for (Project& p : st_.Projects) {
      // With earlier remote access, an unshared project is taken as a choice and marked before the
      // default grant runs. Without it, unrestricted projects get shared.
      if (hadRemote && !p.Shared) p.Restricted = true;
      defaultGrantLocked(p);
    }
  }
  ZARN_RETURN_IF_ERROR(commitProjectsLocked(bindVoice));
  return boost::json::value(settingsLocked());
}

// Resets memory only and saves nothing itself; the projects stay listed with their folders and
// names.
void Agent::clearGrantsLocked() {
  st_.Folders.clear();
  st_.AutoAccess = st_.AccessRevoked = st_.RegisterPending = false;
  verifiedLogin_ = false;
  st_.Server.clear();
  st_.DeviceID.clear();
  st_.Email.clear();
  for (Project& p : st_.Projects) {
    p.ProjectID.clear();
    p.Shared = p.Preview = p.Git = false;
  }
}

}  // namespace zarn::agent
