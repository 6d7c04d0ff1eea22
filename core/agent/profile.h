// The stored profile: the agent's one record of settings, projects, account
// and device state, kept as one JSON object whose keys are the field names
// below. Reading matches keys without regard to case, keeps the default of
// a missing or mistyped key and ignores unknown ones.
//
//   State st = DefaultState("my-pc");
//   ZARN_RETURN_IF_ERROR(ReadState(json, st));
//   std::string text = WriteState(st);
//
// Plain values; thread-compatible (the agent guards its copy with `mu`).
#pragma once

#include <map>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "core/base/error.h"

namespace zarn::agent {

struct CodexChoice {
  std::string Path;
  std::string SHA256;
};

struct Removal {
  std::string Server;
  std::string Device;
  std::string Session;  // digest of the token
};

// A project folder; its JSON form uses the tags given with each field.
struct Project {
  std::string ProjectID;  // "projectId", left out when empty
  std::string Cwd;        // "cwd"
  std::string Name;       // "name"
  bool Shared = false;      // "shared"
  bool Restricted = false;  // "restricted", left out when false
  bool Git = false;         // "git"
  bool Preview = false;     // "preview"
};

struct State {
  CodexChoice Codex;
  std::map<std::string, std::string> Folders;
  std::vector<Removal> Removals;
  bool DisableRemoteAwake = false;
  bool AutoAccess = false;
  bool AccessRevoked = false;
  bool RegisterPending = false;
  bool OpenCodexWithZarn = false;
  std::string Name;
  std::string Server;
  std::string DeviceID;
  std::string Email;
  std::string Token;
  std::string VoiceHost;
  std::string VoiceKey;
  std::string VoiceOwner;
  bool Notifications = true;
  bool KeepAwake = true;
  bool Battery = false;
  bool StayOnline = false;
  bool AutoStart = false;
  bool Enabled = false;
  std::vector<Project> Projects;
  std::map<std::string, std::string> Sessions;
  boost::json::array Notices;  // notice records, newest first
};

State DefaultState(std::string hostName);
// Decodes the profile text over st; an error when it is no JSON object.
base::Status ReadState(std::string_view text, State& st);
std::string WriteState(const State& st);

boost::json::object ProjectJson(const Project& p);
Project ProjectFrom(const boost::json::object& o);

}  // namespace zarn::agent
