// The share check: a shared project stays shared only while its folder is
// the one recorded when it was shared.
#include "core/agent/errors.h"
#include "core/agent/internal/dispatch.h"
#include "core/sys/folder_pin.h"

namespace zarn::agent {

bool Agent::validateSharesLocked() {
  bool changed = false;
  bool anyValid = false;
  for (Project& p : st_.Projects) {
    if (!p.Shared) continue;
    auto now = sys::FolderPinText(p.Cwd);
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

}  // namespace zarn::agent
