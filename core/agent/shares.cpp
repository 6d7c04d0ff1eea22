// Folder grants: a shared project stays shared only while its folder is the
// one recorded when it was shared.
#include <filesystem>
#include <system_error>

#include "core/agent/errors.h"
#include "core/agent/helpers.h"
#include "core/agent/internal/dispatch.h"
#include "core/sys/fd.h"
#include "core/sys/folder_pin.h"
#include "core/sys/path.h"
#include "core/transport/origin.h"

namespace zarn::agent {

// Every failure to read the pin comes back as errFolderChanged, so callers treat a folder that
// cannot be read like one that was replaced.
base::Result<std::string> Agent::inspectFolder(const std::string& path) {
  auto id = sys::FolderPinText(path);
  if (!id.ok()) return errFolderChanged;
  return *id;
}

bool Agent::hasSharesLocked() {
  for (const Project& p : st_.Projects) {
    if (p.Shared) return true;
  }
  return false;
}

// The identity is read before anything is written, so a failed read leaves the project and the
// recorded folders as they were. A project already shared must still match its record: granting
// again cannot adopt a new folder that took over the same path.
base::Status Agent::grantLocked(Project& p) {
  ZARN_ASSIGN_OR_RETURN(std::string identity, inspectFolder(p.Cwd));
  if (p.Shared) {
    auto was = st_.Folders.find(p.Cwd);
    if (was == st_.Folders.end() || was->second != identity) return errFolderChanged;
  }
  // An existing id is kept when a grant is repeated. Once validateSharesLocked has cleared it, the
  // next grant draws a fresh one.
  if (p.ProjectID.empty()) {
    p.ProjectID = transport::Key();
    bindLocalNoticesLocked(identity, p);
  }
  st_.Folders[p.Cwd] = identity;
  p.Shared = true;
  p.Restricted = false;
  return base::Ok();
}

// A failed grant sets Restricted, which makes later calls return at once; a successful grantLocked
// clears it.
void Agent::defaultGrantLocked(Project& p) {
  if (!st_.AutoAccess || p.Shared || p.Restricted) return;
  p.Git = p.Preview = false;
  if (!grantLocked(p).ok()) p.Restricted = true;
}

// Returns true only when no grant was dropped; a drop gives false even if the new state is saved.
bool Agent::validateSharesLocked() {
  bool changed = false;
  bool anyValid = false;
  for (Project& p : st_.Projects) {
    if (!p.Shared) continue;
    auto now = inspectFolder(p.Cwd);
    auto was = st_.Folders.find(p.Cwd);
    if (now.ok() && was != st_.Folders.end() && *now == was->second) {
      anyValid = true;
      continue;
    }
    p.Shared = p.Git = p.Preview = false;
    p.ProjectID.clear();
    p.Restricted = true;
    st_.Folders.erase(p.Cwd);
    changed = true;
  }
  if (!changed) return true;
  if (st_.Enabled) {
    if (anyValid) {
      launchLocked();
    } else {
      stopLocked();
    }
  }
  reason_ = errFolderChanged.text;
  if (auto saved = save(); !saved.ok()) failAccessLocked(saved.error());
  return false;
}

// AccessRevoked keeps commitProjectsLocked from switching access back on by itself.
void Agent::failAccessLocked(const base::Error& err) {
  stopLocked();
  st_.AutoAccess = false;
  st_.AccessRevoked = true;
  reason_ = err.text();
}

// The state is saved first, the marker file removed next and the link launched last, so a failure
// in either of the first two steps ends in failAccessLocked without a launch.
base::Status Agent::commitProjectsLocked(bool relaunch) {
  bool enabling = false;
  if (!hasSharesLocked()) {
    if (st_.Enabled) stopLocked();
  } else if (!st_.Enabled && !st_.AccessRevoked && !st_.Email.empty()) {
    auto session = st_.Sessions.find(st_.Server);
    if (session != st_.Sessions.end()) {
      // Each switch-on is a new device for the control service.
      st_.DeviceID = transport::Key();
      st_.Token = session->second;
      st_.Enabled = true;
      st_.RegisterPending = true;
      enabling = true;
    }
  }
  if (auto saved = save(); !saved.ok()) {
    failAccessLocked(saved.error());
    return saved.error();
  }
  if (enabling) {
    std::string marker = sys::path::Join(dir_, kRemoteDisabledFile);
    std::error_code ec;
    std::filesystem::remove(marker, ec);  // an absent marker is no error
    if (ec) {
      base::Error err = sys::OsFailure("remove " + std::string(kRemoteDisabledFile), ec.value());
      failAccessLocked(err);
      return err;
    }
  }
  if (enabling || (st_.Enabled && relaunch)) launchLocked();
  return base::Ok();
}

}  // namespace zarn::agent
