/*
 * Converts the agent's State to and from its JSON text. ReadState lays the stored keys over a
 * State the caller has already filled, normally from DefaultState, so absent keys keep what was
 * there. WriteState writes the whole State again, and its key names must agree with those
 * ReadState looks up, or a setting is lost on the next load. Projects go through ProjectJson and
 * ProjectFrom, which use their own lower-case keys.
 */
#include "core/agent/profile.h"

#include "core/base/json.h"

namespace zarn::agent {
namespace json = base::json;
namespace {

// Leaves out untouched when the key is missing or holds another type; this is how defaults survive
// in ReadState. readBool works the same way, so "Battery":"yes" does not change Battery.
void readText(const json::Object& o, std::string_view key, std::string& out) {
  const json::Value* v = json::FindFold(&o, key);
  if (v != nullptr && v->is_string()) out = std::string(v->get_string());
}

void readBool(const json::Object& o, std::string_view key, bool& out) {
  const json::Value* v = json::FindFold(&o, key);
  if (v != nullptr && v->is_bool()) out = v->get_bool();
}

// A stored object replaces the whole map rather than merging into it, and entries that are not
// strings are dropped. An empty object therefore empties the map, while a missing key keeps it.
void readTextMap(const json::Object& o, std::string_view key, std::map<std::string, std::string>& out) {
  const json::Object* m = json::object(json::FindFold(&o, key));
  if (m == nullptr) return;
  out.clear();
  for (const auto& [k, v] : *m) {
    if (v.is_string()) out[std::string(k)] = std::string(v.get_string());
  }
}

json::Object textMap(const std::map<std::string, std::string>& m) {
  json::Object o;
  for (const auto& [k, v] : m) o[k] = v;
  return o;
}

}  // namespace

// Everything but the name comes from the member initializers in State, among them Notifications
// and KeepAwake, which start as true.
State DefaultState(std::string hostName) {
  State st;
  st.Name = std::move(hostName);
  return st;
}

json::Object ProjectJson(const Project& p) {
  json::Object o;
  if (!p.ProjectID.empty()) o["projectId"] = p.ProjectID;
  o["cwd"] = p.Cwd;
  o["name"] = p.Name;
  o["shared"] = p.Shared;
  if (p.Restricted) o["restricted"] = true;
  o["git"] = p.Git;
  o["preview"] = p.Preview;
  return o;
}

Project ProjectFrom(const json::Object& o) {
  Project p;
  p.ProjectID = json::str(&o, "projectId");
  p.Cwd = json::str(&o, "cwd");
  p.Name = json::str(&o, "name");
  p.Shared = json::flag(&o, "shared");
  p.Restricted = json::flag(&o, "restricted");
  p.Git = json::flag(&o, "git");
  p.Preview = json::flag(&o, "preview");
  return p;
}

// Parsing comes first, so text that is no JSON object returns its error before st is changed.
base::Status ReadState(std::string_view text, State& st) {
  ZARN_ASSIGN_OR_RETURN(json::Object o, json::ParseObject(text));
  if (const json::Object* c = json::object(json::FindFold(&o, "Codex"))) {
    readText(*c, "Path", st.Codex.Path);
    readText(*c, "SHA256", st.Codex.SHA256);
  }
  readTextMap(o, "Folders", st.Folders);
  if (const json::Value* r = json::FindFold(&o, "Removals"); r != nullptr && r->is_array()) {
    // Cleared only once the key proves to be an array; a missing or mistyped list keeps the
    // entries st already had.
    st.Removals.clear();
    for (const json::Value& v : r->get_array()) {
      const json::Object* e = json::object(&v);
      if (e == nullptr) continue;
      // Starts empty for each entry, so a field missing here stays empty and cannot carry over
      // from the entry before.
      Removal rm;
      readText(*e, "Server", rm.Server);
      readText(*e, "Device", rm.Device);
      readText(*e, "Session", rm.Session);
      st.Removals.push_back(std::move(rm));
    }
  }
  readBool(o, "DisableRemoteAwake", st.DisableRemoteAwake);
  readBool(o, "AutoAccess", st.AutoAccess);
  readBool(o, "AccessRevoked", st.AccessRevoked);
  readBool(o, "RegisterPending", st.RegisterPending);
  readBool(o, "OpenCodexWithZarn", st.OpenCodexWithZarn);
  readText(o, "Name", st.Name);
  readText(o, "Server", st.Server);
  readText(o, "DeviceID", st.DeviceID);
  readText(o, "Email", st.Email);
  readText(o, "Token", st.Token);
  readText(o, "VoiceHost", st.VoiceHost);
  readText(o, "VoiceKey", st.VoiceKey);
  readText(o, "VoiceOwner", st.VoiceOwner);
  readBool(o, "Notifications", st.Notifications);
  readBool(o, "KeepAwake", st.KeepAwake);
  readBool(o, "Battery", st.Battery);
  readBool(o, "StayOnline", st.StayOnline);
  readBool(o, "AutoStart", st.AutoStart);
  readBool(o, "Enabled", st.Enabled);
  if (const json::Value* p = json::FindFold(&o, "Projects"); p != nullptr && p->is_array()) {
    st.Projects.clear();
    for (const json::Value& v : p->get_array()) {
      if (const json::Object* e = json::object(&v)) st.Projects.push_back(ProjectFrom(*e));
    }
  }
  readTextMap(o, "Sessions", st.Sessions);
  if (const json::Value* n = json::FindFold(&o, "Notices"); n != nullptr && n->is_array()) {
    // Taken over as stored, without checking the elements, so code that walks Notices must allow
    // for ones that are not objects.
    st.Notices = n->get_array();
  }
  return base::Ok();
}

// Writes every field, defaults included, so a later change of a default does not reach profiles
// already saved. The text is plain and includes Token and VoiceKey; sealing it is a separate step
// for the caller. A new State field needs a line both here and in ReadState.
std::string WriteState(const State& st) {
  json::Object o;
  o["Codex"] = json::Object{{"Path", st.Codex.Path}, {"SHA256", st.Codex.SHA256}};
  o["Folders"] = textMap(st.Folders);
  json::Array removals;
  for (const Removal& r : st.Removals) {
    removals.push_back(json::Object{{"Server", r.Server}, {"Device", r.Device}, {"Session", r.Session}});
  }
  o["Removals"] = std::move(removals);
  o["DisableRemoteAwake"] = st.DisableRemoteAwake;
  o["AutoAccess"] = st.AutoAccess;
  o["AccessRevoked"] = st.AccessRevoked;
  o["RegisterPending"] = st.RegisterPending;
  o["OpenCodexWithZarn"] = st.OpenCodexWithZarn;
  o["Name"] = st.Name;
  o["Server"] = st.Server;
  o["DeviceID"] = st.DeviceID;
  o["Email"] = st.Email;
  o["Token"] = st.Token;
  o["VoiceHost"] = st.VoiceHost;
  o["VoiceKey"] = st.VoiceKey;
  o["VoiceOwner"] = st.VoiceOwner;
  o["Notifications"] = st.Notifications;
  o["KeepAwake"] = st.KeepAwake;
  o["Battery"] = st.Battery;
  o["StayOnline"] = st.StayOnline;
  o["AutoStart"] = st.AutoStart;
  o["Enabled"] = st.Enabled;
  json::Array projects;
  for (const Project& p : st.Projects) projects.push_back(ProjectJson(p));
  o["Projects"] = std::move(projects);
  o["Sessions"] = textMap(st.Sessions);
  o["Notices"] = st.Notices;
  return json::Write(o);
}

}  // namespace zarn::agent
