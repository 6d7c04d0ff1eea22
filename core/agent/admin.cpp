// Settings and administration: the desktop window's operations that read
// or change the profile, each under the state lock for its whole run.
#include "core/agent/errors.h"
#include "core/agent/helpers.h"
#include "core/agent/internal/dispatch.h"
#include "core/base/json.h"
#include "core/transport/origin.h"

namespace zarn::agent {
namespace {

// Counted in bytes of the stored string, not in characters, so a name in a multi-byte script
// reaches the limit sooner.
constexpr size_t kMaxName = 149;

// Cuts ASCII whitespace from both ends and returns a copy. "  studio  " gives b = 2 and e = 7, so
// 7 - 2 + 1 = 6 bytes are kept.
std::string trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n\f\v");
  // An all-blank or empty input has to leave here: substr throws when its start lies beyond the
  // end.
  if (b == std::string_view::npos) return std::string();
  size_t e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e - b + 1));
}

// A task that waits for an approval or an answer is unfinished, so it counts as working just as a
// running one does.
bool working(std::string_view status) { return status == "running" || status == "approval" || status == "question"; }

}  // namespace

base::Result<boost::json::value> Agent::admin(const base::Context& ctx, std::string_view op,
                                              const boost::json::object& params) {
  // readNotice drops the lock while it saves, so it takes it itself.
  if (op == "readNotice") return readNoticeLocal(params);
  // Held across the save too: save() calls persistLocked(false), which keeps mu_ for the whole
  // write.
  base::MutexLock lock(mu_);
  return adminLocked(op, params);
}

base::Result<boost::json::value> Agent::adminLocked(std::string_view op, const boost::json::object& params) {
  if (op == "settings") return boost::json::value(settingsLocked());
  if (op == "saveSettings") return saveSettingsLocked(params);
  // Both operations share one body; the flag tells it which was asked for.
  if (op == "hostStart" || op == "syncHost") return syncHostLocked(params, op == "syncHost");
  // The flags change before the link stops, and the reply is built from the stopped state. If the
  // save fails the caller gets its error, while the stop already holds in memory.
  if (op == "hostStop") {
    st_.AutoAccess = false;
    st_.AccessRevoked = true;
    stopLocked();
    boost::json::object reply = settingsLocked();
    ZARN_RETURN_IF_ERROR(save());
    return boost::json::value(std::move(reply));
  }
  if (op == "lifecycle") return boost::json::value(lifecycleLocked());
  if (op == "loadSession") {
    ZARN_ASSIGN_OR_RETURN(std::string origin, transport::Origin(str(params, "server")));
    auto it = st_.Sessions.find(origin);
    return boost::json::value(it != st_.Sessions.end() ? it->second : std::string());
  }
  if (op == "saveSession") return saveSessionLocked(params);
  if (op == "openProject" || op == "share") return updateProjectLocked(op, params);
  return errUnsupportedLocal;
}

// The account token is left out of the reply, and the voice key appears only as a yes or no
// derived from its presence.
boost::json::object Agent::settingsLocked() {
  const State& st = st_;
  std::string reason = reason_;
  // A current reason wins. reason_ is not part of the State, so the revoked flag supplies the
  // sentence when it is empty.
  if (reason.empty() && st.AccessRevoked) reason = transport::ErrAccessExpired.text;
  bool voiceReady = !st.VoiceHost.empty() && !st.VoiceKey.empty();
  boost::json::object o;
  o["codexCheck"] = true;
  o["desktopShare"] = engine_->DesktopState();
  o["openCodexWithZarn"] = st.OpenCodexWithZarn;
  o["pendingRemovals"] = static_cast<int64_t>(st.Removals.size());
  o["name"] = st.Name;
  o["server"] = st.Server;
  o["email"] = st.Email;
  o["deviceId"] = st.DeviceID;
  o["autoAccess"] = st.AutoAccess;
  o["accessRevoked"] = st.AccessRevoked;
  o["enabled"] = st.Enabled;
  o["online"] = online_;
  o["reason"] = reason;
  o["notifications"] = st.Notifications;
  o["keepAwake"] = st.KeepAwake;
  // Stored as a negative and shown as a positive; saveSettingsLocked inverts it again on the way
  // in.
  o["keepRemoteAwake"] = !st.DisableRemoteAwake;
  o["awake"] = awake_;
  o["awakeReason"] = awakeReason_;
  o["battery"] = st.Battery;
  o["stayOnline"] = st.StayOnline;
  o["autoStart"] = st.AutoStart;
  o["connections"] = conns_.load();
  o["voice"] = boost::json::object{
      {"host", st.VoiceHost}, {"enabled", voiceReady}, {"configured", voiceReady}, {"needsRebind", false}};
  return o;
}

boost::json::object Agent::lifecycleLocked() {
  int64_t tasks = 0, waiting = 0, localOnly = 0;
  for (const boost::json::value& v : engine_->Active()) {
    const boost::json::object* t = v.if_object();
    if (t == nullptr || !working(str(*t, "status"))) continue;
    ++tasks;
    waiting += static_cast<int64_t>(base::json::list(t, "pending").size());
    // A negative index means the folder belongs to no project, so it must be tested before
    // Projects is indexed.
    int at = project(st_, str(*t, "cwd"));
    // While offline every working task counts as local, whatever its folder.
    if (!online_ || at < 0 || !st_.Projects[at].Shared) ++localOnly;
  }
  boost::json::array open;
  if (st_.Enabled) {
    for (const Project& p : st_.Projects) {
      if (p.Shared) open.push_back(boost::json::string(p.Name));
    }
  }
  boost::json::object o;
  o["tasks"] = tasks;
  o["waiting"] = waiting;
  o["localOnly"] = localOnly;
  o["connections"] = conns_.load();
  o["previews"] = previews_ ? previews_->Count() : 0;
  o["open"] = std::move(open);
  o["enabled"] = st_.Enabled;
  o["online"] = online_;
  o["pendingRemovals"] = static_cast<int64_t>(st_.Removals.size());
  o["awake"] = awake_;
  o["notifications"] = st_.Notifications;
  return o;
}

// Changes are staged in a copy and a second copy is kept for undoing them, so a failure leaves
// both the memory and the autostart entry as they were.
base::Result<boost::json::value> Agent::saveSettingsLocked(const boost::json::object& params) {
  State before = st_;
  State next = st_;
  std::string name = trim(str(params, "name"));
  // A blank or overlong name is passed over without an error, and the other settings of the same
  // call still apply.
  if (!name.empty() && name.size() <= kMaxName) next.Name = name;
  set(params, "notifications", next.Notifications);
  set(params, "keepAwake", next.KeepAwake);
  set(params, "stayOnline", next.StayOnline);
  set(params, "autoStart", next.AutoStart);
  set(params, "openCodexWithZarn", next.OpenCodexWithZarn);
  set(params, "battery", next.Battery);
  if (const boost::json::value* v = params.if_contains("keepRemoteAwake"); v != nullptr && v->is_bool()) {
    next.DisableRemoteAwake = !v->get_bool();
  }
  // The voice configuration comes with voice input; its key is ignored here.
  bool autoStartChanged = next.AutoStart != before.AutoStart;
  // Done before st_ changes, so a refusal by the system returns with nothing to undo.
  if (autoStartChanged) ZARN_RETURN_IF_ERROR(setAutoStart(next.AutoStart));
  st_ = std::move(next);
  // st_ gets its old value back first, because the undo of autostart reads the setting from it.
  if (auto saved = save(); !saved.ok()) {
    st_ = std::move(before);
    if (autoStartChanged) (void)setAutoStart(st_.AutoStart);
    return saved.error();
  }
  bool voiceChanged =
      st_.VoiceHost != before.VoiceHost || st_.VoiceKey != before.VoiceKey || st_.VoiceOwner != before.VoiceOwner;
  // Only these changes need a new link; battery or notification settings leave the running one
  // alone.
  if (st_.Enabled && (st_.Name != before.Name || voiceChanged)) launchLocked();
  return boost::json::value(settingsLocked());
}

base::Result<boost::json::value> Agent::saveSessionLocked(const boost::json::object& params) {
  ZARN_ASSIGN_OR_RETURN(std::string origin, transport::Origin(str(params, "server")));
  // Its destructor wakes the removal retries on every way out below, a refusal or a failed save
  // included. An invalid server has returned before it exists.
  struct wake {
    base::Signal& s;
    ~wake() { s.Notify(); }
  } removals{*retryRemovals_};
  std::string token = str(params, "token");
  if (!token.empty()) {
    // While remote access is on, its account cannot be swapped underneath it; repeating the same
    // server and token passes.
    if (st_.Enabled && (origin != st_.Server || token != st_.Token)) return errOtherAccount;
    auto it = st_.Sessions.find(origin);
    // Saving the identical session again keeps the grants. A different origin or token drops them,
    // and the server is set after that clearing.
    if (origin != st_.Server || it == st_.Sessions.end() || it->second != token) {
      clearGrantsLocked();
      st_.Server = origin;
    }
    // Assigning the whole map, rather than inserting, keeps at most one session.
    st_.Sessions = {{origin, token}};
  } else {
    st_.Sessions.erase(origin);
    // Signing out of some other server only removes that entry and leaves the running link in
    // place.
    if (st_.Server == origin || st_.Server.empty()) {
      stopLocked();
      clearGrantsLocked();
    }
  }
  ZARN_RETURN_IF_ERROR(save());
  return boost::json::value(true);
}

}  // namespace zarn::agent
