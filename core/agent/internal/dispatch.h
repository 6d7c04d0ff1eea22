// What one dispatcher call takes from the profile at admission.
#pragma once

#include <string>

#include "core/agent/agent.h"
#include "core/agent/internal/operations.h"

namespace zarn::agent {

struct Agent::operation {
  const Operation& row;
  std::string_view name;
};

struct Agent::admission {
  State st;                  // a copy, with its own project list
  std::string sessionToken;  // Sessions[Server]
  int project = -1;          // the project whose Cwd is the cwd parameter
  std::string cwd;
  bool previewAllowed = false;
  bool voiceAllowed = false;

  const Project* proj() const { return project >= 0 ? &st.Projects[project] : nullptr; }
};

// Whether inline checks are on (ZARN_INLINE_CHECKS not "0", "off" or "false").
bool inlineChecksEnabled();

}  // namespace zarn::agent
