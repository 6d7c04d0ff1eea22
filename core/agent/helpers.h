// Small stateless helpers the agent's parts share.
//
//   ZARN_ASSIGN_OR_RETURN(std::string real, agent::root(cwd));  // the folder behind a project path
//   int at = agent::project(st, cwd);                           // -1 when none
//
// Pure functions (root reads the file system); thread-safe. root fails
// with errNotLocalFolder, errFolderUnavailable or errProjectUnavailable.
#pragma once

#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "core/agent/profile.h"
#include "core/base/crypto.h"
#include "core/base/error.h"

namespace zarn::agent {

using base::digest;

std::string str(const boost::json::object& m, std::string_view key);
bool flag(const boost::json::object& m, std::string_view key);
// Assigns the member to field only when it is a bool.
void set(const boost::json::object& m, std::string_view key, bool& field);
// Index of the first project whose Cwd equals cwd byte for byte, or -1.
int project(const State& st, std::string_view cwd);
// The real directory behind a project path.
base::Result<std::string> root(std::string_view path);
// The current user's data protection: seals (protect true) or opens data.
base::Result<std::string> crypt(std::string_view data, bool protect);
// The per-user start of the background process at login.
base::Status setAutoStart(bool on);

}  // namespace zarn::agent
