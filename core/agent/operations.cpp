/*
 * Holds the fixed table of operation names the agent knows and looks entries up in it. Each row
 * ties a name to the sides that may call it, the rule that limits the call, the grant it needs and
 * the route that answers it. FindOperation serves a single name and OperationTable exposes all
 * rows. The table is constant and built at compile time, so both can be used from any thread and
 * without any setup order.
 */
#include "core/agent/internal/operations.h"


namespace zarn::agent {
namespace {

// L and R have the same value and differ only to keep the two columns readable. The compiler
// accepts either in either column, so check the position when adding a row.
constexpr bool L = true;
constexpr bool R = true;
constexpr bool no = false;

// Rows keep some patterns worth preserving: Rule::kLocal goes exactly with "no" in the second
// flag, and a grant other than kNone appears only with Rule::kProject. Several names may share a
// route, as the five speech operations do, so the route alone does not tell them apart.
constexpr Operation kOperations[] = {
    // Local-only, answered by Local before the dispatcher.
    {"resetCodex", L, no, Rule::kLocal, Grant::kNone, Route::kLocalEntry},
    {"applyCodex", L, no, Rule::kLocal, Grant::kNone, Route::kLocalEntry},
    {"codexCheck", L, no, Rule::kLocal, Grant::kNone, Route::kLocalEntry},
    {"testNotice", L, no, Rule::kLocal, Grant::kNone, Route::kLocalEntry},
    {"visibleThread", L, no, Rule::kLocal, Grant::kNone, Route::kLocalEntry},
    {"launchSharedDesktop", L, no, Rule::kLocal, Grant::kNone, Route::kLocalEntry},
    {"endDesktopSharing", L, no, Rule::kLocal, Grant::kNone, Route::kLocalEntry},
    // Engine operations.
    {"status", L, R, Rule::kFree, Grant::kNone, Route::kEngine},
    {"models", L, R, Rule::kFree, Grant::kNone, Route::kEngine},
    {"threads", L, R, Rule::kOwn, Grant::kNone, Route::kEngine},
    {"thread", L, R, Rule::kProject, Grant::kNone, Route::kEngine},
    {"create", L, R, Rule::kProject, Grant::kNone, Route::kEngine},
    {"send", L, R, Rule::kProject, Grant::kNone, Route::kEngine},
    {"steer", L, R, Rule::kProject, Grant::kNone, Route::kEngine},
    {"stop", L, R, Rule::kProject, Grant::kNone, Route::kEngine},
    {"decide", L, R, Rule::kProject, Grant::kNone, Route::kEngine},
    {"rename", L, R, Rule::kProject, Grant::kNone, Route::kEngine},
    {"archive", L, R, Rule::kProject, Grant::kNone, Route::kEngine},
    {"unarchive", L, R, Rule::kProject, Grant::kNone, Route::kEngine},
    {"receipt", L, R, Rule::kProject, Grant::kNone, Route::kEngine},
    {"threadItem", L, R, Rule::kProject, Grant::kNone, Route::kThreadItem},
    {"attachment", L, R, Rule::kProject, Grant::kNone, Route::kAttachment},
    // Project pages and previews.
    {"git", L, R, Rule::kProject, Grant::kGit, Route::kGit},
    {"sites", L, R, Rule::kProject, Grant::kPreview, Route::kSites},
    {"preview", L, R, Rule::kProject, Grant::kPreview, Route::kPreview},
    {"previewList", L, R, Rule::kFree, Grant::kNone, Route::kPreviewList},
    {"previewStop", L, R, Rule::kFree, Grant::kNone, Route::kPreviewStop},
    // Notices, projects, voice.
    {"notices", L, R, Rule::kFree, Grant::kNone, Route::kNotices},
    {"resolveNotice", L, R, Rule::kFree, Grant::kNone, Route::kResolveNotice},
    {"readNotice", L, R, Rule::kOwn, Grant::kNone, Route::kReadNotice},
    {"projects", L, R, Rule::kFree, Grant::kNone, Route::kProjects},
    {"voiceStatus", L, R, Rule::kFree, Grant::kNone, Route::kVoiceStatus},
    {"voice.sync", L, R, Rule::kProject, Grant::kVoice, Route::kVoiceSync},
    {"speech", L, R, Rule::kProject, Grant::kVoice, Route::kSpeech},
    {"speech.start", L, R, Rule::kProject, Grant::kVoice, Route::kSpeech},
    {"speech.append", L, R, Rule::kProject, Grant::kVoice, Route::kSpeech},
    {"speech.finish", L, R, Rule::kProject, Grant::kVoice, Route::kSpeech},
    {"speech.cancel", L, R, Rule::kProject, Grant::kVoice, Route::kSpeech},
    {"endVisit", no, R, Rule::kOwn, Grant::kNone, Route::kEndVisit},
    // Administration: the desktop window only.
    {"settings", L, no, Rule::kLocal, Grant::kNone, Route::kAdmin},
    {"saveSettings", L, no, Rule::kLocal, Grant::kNone, Route::kAdmin},
    {"hostStart", L, no, Rule::kLocal, Grant::kNone, Route::kAdmin},
    {"syncHost", L, no, Rule::kLocal, Grant::kNone, Route::kAdmin},
    {"hostStop", L, no, Rule::kLocal, Grant::kNone, Route::kAdmin},
    {"lifecycle", L, no, Rule::kLocal, Grant::kNone, Route::kAdmin},
    {"loadSession", L, no, Rule::kLocal, Grant::kNone, Route::kAdmin},
    {"saveSession", L, no, Rule::kLocal, Grant::kNone, Route::kAdmin},
    {"openProject", L, no, Rule::kLocal, Grant::kNone, Route::kAdmin},
    {"share", L, no, Rule::kLocal, Grant::kNone, Route::kAdmin},
};

}  // namespace

// Compares names exactly, so "Status" does not find "status". An unknown name gives nullptr, which
// callers must test. Otherwise the pointer leads into the static table and stays valid for the
// whole run. If a name were listed twice, the first row would win.
const Operation* FindOperation(std::string_view op) {
  for (const Operation& o : kOperations) {
    if (o.name == op) return &o;
  }
  return nullptr;
}

// A view of the static table in its written order, with nothing copied.
std::span<const Operation> OperationTable() { return kOperations; }

}  // namespace zarn::agent
