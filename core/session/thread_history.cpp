// Threads from Codex's thread objects and their history of turns.
#include <algorithm>
#include <cctype>

#include "core/base/json.h"
#include "core/session/internal/mutate.h"
#include "core/session/internal/client.h"
#include "core/session/errors.h"
#include "core/session/internal/thread.h"
#include "core/sys/path.h"

namespace zarn::session {
namespace json = base::json;

namespace {

// Builds a thread's state from Codex's thread object and fills in its turns. fromNative sets
// identity, title and a first status; hydrateTurns then asks for a page of turns and passes them,
// oldest first, to addHistory, which applies them one by one. When Codex refuses the newest page,
// a full read of the thread can take its place. displayUserText shortens upload marks in text
// meant for display.
constexpr const char* kNewThreadTitle = "新会话";
constexpr const char* kReasonChecking = "正在核对原会话的运行状态";
constexpr const char* kReasonSystemError = "原生会话发生错误";
constexpr std::string_view kUploadNote = "（本机只读参考）";
constexpr std::string_view kUploadOpen = "（本机只读参考）<zarn-upload>";
constexpr std::string_view kUploadClose = "</zarn-upload>";
constexpr std::string_view kUploadFolder = "zarn-uploads";
constexpr std::string_view kArchivedFolder = "archived_sessions";

bool equalFold(std::string_view a, std::string_view b) {
  // The size test comes first because std::equal reads as many characters from b as a has. The
  // casts matter because tolower is undefined for negative char values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The name of the folder that holds the file at `path`.
std::string parentName(std::string_view path) { return sys::path::Base(sys::path::Dir(path)); }

}  // namespace

// Only the direct parent folder counts: "/archived_sessions/rollout-x.jsonl" is archived,
// "/sessions/2025/01/02/rollout-x.jsonl" is not, as its parent is "02".
bool archivedThread(const boost::json::object& native) {
  std::string path = json::str(&native, "path");
  return !path.empty() && equalFold(parentName(path), kArchivedFolder);
}

std::string displayUserText(std::string_view text) {
  if (text.find(kUploadOpen) == std::string_view::npos) return std::string(text);
  std::string out;
  std::string_view rest = text;
  for (;;) {
    size_t open = rest.find(kUploadOpen);
    if (open == std::string_view::npos) {
      out += rest;
      break;
    }
    out += rest.substr(0, open);
    std::string_view after = rest.substr(open + kUploadOpen.size());
    size_t close = after.find(kUploadClose);
    if (close == std::string_view::npos) {
      // An unclosed marker: what follows it is dropped.
      out += kUploadNote;
      break;
    }
    std::string_view path = after.substr(0, close);
    // Only an absolute path directly inside a zarn-uploads folder shrinks to the note:
    // "/x/zarn-uploads/f.txt" does, while "f.txt" is put back with both marks unchanged.
    bool ours = sys::path::IsAbs(path) && equalFold(parentName(path), kUploadFolder);
    if (ours) {
      out += kUploadNote;
    } else {
      out += kUploadOpen;
      out += path;
      out += kUploadClose;
    }
    // The next search starts behind the closing mark, so text that was put back is not matched
    // again and the loop ends.
    rest = after.substr(close + kUploadClose.size());
  }
  return out;
}

ThreadState fromNative(const boost::json::object& native, bool archived, base::TimePoint now) {
  ThreadState t;
  t.id = json::str(&native, "id");
  t.cwd = sys::path::NativeProject(json::str(&native, "cwd"));
  t.model = json::str(&native, "model");
  t.effort = json::str(&native, "reasoningEffort");
  t.updated = json::millis(&native, "updatedAt");
  t.archived = archived || archivedThread(native);
  t.fetched = now;
  t.status = "idle";
  t.title = json::str(&native, "name");
  // Without a name the preview becomes a one-line title, trimmed before it is cut so that outer
  // blanks do not use up the limit; a blank preview leaves the default title.
  if (t.title.empty()) {
    std::string preview = json::str(&native, "preview");
    std::replace(preview.begin(), preview.end(), '\n', ' ');
    t.title = json::abbrev(trimSpace(preview), kTitleLimit);
  }
  if (t.title.empty()) t.title = kNewThreadTitle;
  // An active thread starts locked, since this engine has not taken it over. Types other than the
  // two below leave it idle and unlocked.
  std::string type = json::str(json::object(&native, "status"), "type");
  if (type == "active") {
    t.locked = true;
    t.reason = kReasonChecking;
    t.status = "running";
  } else if (type == "systemError") {
    t.locked = true;
    t.reason = kReasonSystemError;
    t.status = "unknown";
  }
  return t;
}

void ThreadState::addHistory(const boost::json::array& turns) {
  // Order matters: the last new turn applied becomes the current one, and those before it are
  // remembered as old and ignored from then on.
  for (const boost::json::value& v : turns) {
    if (const boost::json::object* o = json::object(&v)) applyTurn(*o);
  }
  // A turn left running in a thread the engine does not own belongs to another writer, so the
  // thread is locked.
  if (!owner && active()) {
    locked = true;
    reason = kReasonActiveUnowned;
  }
}

base::Status ThreadState::hydrateTurns(const base::Context& ctx, Client& c, const std::string& cursor, int64_t limit,
                                  bool fallback) {
  boost::json::object params{{"threadId", id}, {"sortDirection", "desc"}, {"itemsView", "full"}, {"limit", limit}};
  if (!cursor.empty()) params["cursor"] = cursor;
  auto page = c.ask(ctx, "thread/turns/list", std::move(params));
  if (!page.ok()) {
    // The full read stands in only for the newest page, and only for an error that nativeErrorOf
    // recognises; other errors go back to the caller unchanged.
    if (!fallback || !cursor.empty() || nativeErrorOf(page.error()) == nullptr) return page.error();
    ZARN_ASSIGN_OR_RETURN(boost::json::object whole,
                          c.ask(ctx, "thread/read", boost::json::object{{"threadId", id}, {"includeTurns", true}}));
    const boost::json::object* native = json::object(&whole, "thread");
    // Checked before a turn is applied, so a reply for another thread or project leaves the
    // messages untouched.
    if (json::str(native, "id") != id || !sameProject(cwd, json::str(native, "cwd"))) return errNotInProject;
    addHistory(json::list(native, "turns"));
    return base::Ok();
  }
  const boost::json::array& data = json::list(&*page, "data");
  // The page was requested newest first, while addHistory needs the oldest first.
  boost::json::array oldestFirst(data.rbegin(), data.rend());
  addHistory(oldestFirst);
  older = json::str(&*page, "nextCursor");
  return base::Ok();
}

}  // namespace zarn::session
