// The vocabulary of device operations: who may call each, the remote rule
// that applies, the grant it needs and where the dispatcher routes it. The
// one table is in operations.cpp.
//
// Pure data; thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace zarn::agent {

enum class Rule : uint8_t {
  kFree,     // link admission only
  kProject,  // the cwd names a shared project exactly as stored
  kOwn,      // a rule of its own in the dispatcher
  kLocal,    // remote callers are refused
};

enum class Grant : uint8_t { kNone, kGit, kPreview, kVoice };

enum class Route : uint8_t {
  kLocalEntry,     // answered by Local before the dispatcher
  kEngine,         // the session engine (with the view and sync seams)
  kThreadItem,     // one item of a thread view
  kAttachment,     // an attachment read
  kGit,            // git change pages
  kSites,
  kPreview,
  kPreviewList,
  kPreviewStop,
  kNotices,
  kResolveNotice,
  kReadNotice,
  kProjects,
  kVoiceStatus,
  kVoiceSync,
  kSpeech,
  kEndVisit,
  kAdmin,          // settings and administration
};

struct Operation {
  std::string_view name;
  bool local;   // the desktop window may call it
  bool remote;  // a remote device may call it
  Rule rule;
  Grant grant;
  Route route;
};

// The row of op, or null for a name the agent does not know.
const Operation* FindOperation(std::string_view op);
// Every row, in table order.
std::span<const Operation> OperationTable();

}  // namespace zarn::agent
