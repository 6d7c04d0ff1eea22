// Server requests: interactions (approvals and questions) and refusals.
#include "core/session/internal/interactions.h"

#include <set>

#include "core/base/encoding.h"
#include "core/base/json.h"
#include "core/base/random.h"
#include "core/session/internal/client.h"
#include "core/session/internal/mutate.h"
#include "core/session/project.h"
#include "core/session/internal/thread.h"
#include "core/sys/path.h"

namespace zarn::session {
namespace json = base::json;

namespace {

constexpr const char* kCommandTitle = "确认执行命令";
constexpr const char* kFileTitle = "确认文件修改";
constexpr const char* kQuestionTitle = "Codex 需要你的回答";
// Written as hex, a key is twice as long: 32 digits.
constexpr size_t kKeyBytes = 16;

bool blank(std::string_view s) { return trimSpace(s).empty(); }

bool absentOrNull(const boost::json::object& p, std::string_view key) {
  const boost::json::value* v = json::Find(&p, key);
  return v == nullptr || v->is_null();
}

// Absent, null, or exactly the one text.
bool absentOr(const boost::json::object& p, std::string_view key, std::string_view text) {
  const boost::json::value* v = json::Find(&p, key);
  return v == nullptr || v->is_null() || (v->is_string() && v->get_string() == text);
}

// No list at all offers everything; a list offers the texts it holds; any
// other value offers nothing.
bool offered(const boost::json::object& p, std::string_view decision) {
  const boost::json::value* v = json::Find(&p, "availableDecisions");
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_array()) return false;
  for (const boost::json::value& d : v->get_array()) {
    if (d.is_string() && d.get_string() == decision) return true;
  }
  return false;
}

// The parts, one per line, trimmed as a whole.
std::string joined(std::initializer_list<std::string_view> parts) {
  std::string out;
  bool first = true;
  // Empty parts still take a line: "why", an empty folder and "ls" give "why", a blank line and
  // "ls". Only the ends are trimmed.
  for (std::string_view p : parts) {
    if (!first) out.push_back('\n');
    out.append(p);
    first = false;
  }
  return trimSpace(out);
}

// `allow` starts false, so any early return leaves the request impossible to accept.
struct ApprovalDraft {
  std::string detail;
  bool allow = false;
};

ApprovalDraft commandApproval(const boost::json::object& p, const ThreadState& t, Interaction& i) {
  std::string command = json::str(&p, "command");
  std::string cwd = json::str(&p, "cwd");
  i.targets = {cwd};
  ApprovalDraft d;
  d.detail = joined({json::str(&p, "reason"), cwd, command});
  // Acceptance needs an absolute folder inside the project and a plain local command. Extra
  // network or permission terms rule it out, since the user would be agreeing to more than the
  // detail shows. Declining is decided separately in prompt.
  d.allow = !blank(command) && sys::path::IsAbs(cwd) && insideProject(t.cwd, cwd) &&
            absentOrNull(p, "networkApprovalContext") && absentOrNull(p, "additionalPermissions") &&
            absentOr(p, "environmentId", "local") && absentOr(p, "kind", "command");
  return d;
}

ApprovalDraft fileApproval(const boost::json::object& p, const std::string& turnId, const ThreadState& t,
                           Interaction& i) {
  i.fileItem = json::str(&p, "itemId");
  ApprovalDraft d;
  d.detail = json::str(&p, "reason");
  // The request names only an item; its changes are in the thread's own message row. Without that
  // row there is nothing to check, so the draft keeps just the reason and stays refused.
  std::optional<size_t> at = t.position(turnId, i.fileItem);
  if (!at) return d;
  const boost::json::object& row = *t.messages[*at];
  d.detail = joined({d.detail, json::str(&row, "text")});
  const boost::json::array& changes = json::list(&row, "changes");
  // An item without changes, or one that has already finished, cannot be accepted.
  d.allow = !changes.empty() && t.finishedItems.count(i.fileItem) == 0 && absentOr(p, "grantRoot", "");
  for (const boost::json::value& c : changes) {
    std::string path = json::str(&c, "path");
    std::string kind = json::str(&c, "kind");
    std::string move = json::str(&c, "movePath");
    i.targets.push_back(path);
    // A move touches two places, so both ends are recorded and verifyTargets checks them again
    // later.
    if (!move.empty()) i.targets.push_back(move);
    bool ok = (kind == "add" || kind == "update" || kind == "delete") && insideProject(t.cwd, path) &&
              (move.empty() || (kind == "update" && insideProject(t.cwd, move)));
    // Stopping here leaves `targets` incomplete, which does no harm because verifyTargets gives up
    // at once when `allow` is false.
    if (!ok) {
      d.allow = false;
      break;
    }
  }
  return d;
}

// The question objects of a request, or none when any entry breaks the rules.
std::optional<boost::json::array> questions(const boost::json::object& p) {
  boost::json::array out;
  std::set<std::string> ids;
  for (const boost::json::value& q : json::list(&p, "questions")) {
    if (!q.is_object()) return std::nullopt;
    const boost::json::object& qo = q.get_object();
    std::string id = json::str(&qo, "id");
    // One bad entry rejects the whole request, so the user never sees only part of the questions.
    if (blank(id) || !ids.insert(id).second || blank(json::str(&qo, "question"))) return std::nullopt;
    const boost::json::value* secret = json::Find(&qo, "isSecret");
    // Only an absent, null or false value passes. Any other type, such as the text "false", counts
    // as secret and rejects the request.
    if (secret != nullptr && !secret->is_null() && !(secret->is_bool() && !secret->get_bool())) return std::nullopt;
    // Filled in step, so the description at an index belongs to the label at the same index.
    boost::json::array labels, descriptions;
    if (!absentOrNull(qo, "options")) {
      const boost::json::value* options = json::Find(&qo, "options");
      if (!options->is_array()) return std::nullopt;
      std::set<std::string> seen;
      for (const boost::json::value& o : options->get_array()) {
        std::string label = json::str(&o, "label");
        if (blank(label) || !seen.insert(label).second) return std::nullopt;
        labels.emplace_back(label);
        descriptions.emplace_back(json::str(&o, "description"));
      }
    }
    out.push_back(boost::json::object{{"id", id},
                                      {"header", json::str(&qo, "header")},
                                      {"question", json::str(&qo, "question")},
                                      {"options", std::move(labels)},
                                      {"optionDescriptions", std::move(descriptions)},
                                      {"isOther", json::flag(&qo, "isOther")}});
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace

std::optional<boost::json::object> Interaction::view() const {
  if (record.empty()) return std::nullopt;
  return record;
}

// Works once: later calls return early, so the first reason stays and is not stacked. `allow` and
// the record's "canAccept" have to change together, while declining and cancelling stay as they
// were.
void Interaction::invalidate(std::string_view reason) {
  if (!allow) return;
  allow = false;
  record["canAccept"] = false;
  std::string detail(reason);
  detail.push_back('\n');
  detail += json::str(&record, "detail");
  record["detail"] = std::move(detail);
}

// Compares the folder's identity with the one taken when the prompt was made, so a different
// folder at the same path fails even though its name matches. A mismatch is final, because
// invalidate clears `allow`. Questions have no project and always give false.
bool Interaction::verifyTargets(std::string_view projectFolder) {
  if (!allow || !project) return false;
  bool same = approvalProject(projectFolder) == project;
  for (size_t k = 0; same && k < targets.size(); ++k) same = insideProject(projectFolder, targets[k]);
  if (!same) invalidate(kTargetsChanged);
  return same;
}

// Gives nothing when the folder has no native form or cannot be examined; prompt then withdraws
// acceptance.
std::optional<sys::FileIdentity> approvalProject(std::string_view folder) {
  std::string native = sys::path::NativeProject(folder);
  if (native.empty()) return std::nullopt;
  auto id = sys::FolderIdentity(native);
  if (!id.ok()) return std::nullopt;
  return *id;
}

std::shared_ptr<Interaction> prompt(const std::string& id, const Envelope& env, const ThreadState& t) {
  const boost::json::object& p = env.Params;
  std::string turnId = json::str(&p, "turnId");
  // Only the current turn of an active thread may ask. A late request for an earlier turn gets no
  // interaction.
  if (turnId.empty() || turnId != t.turn || !t.active()) return nullptr;

  auto i = std::make_shared<Interaction>();
  // The outside sees this random key as the record's id, while Codex's own request id is kept
  // apart in `rawID`.
  i->key = base::HexEncode(base::RandomBytes(kKeyBytes));
  i->rawID = id;
  std::string type = "approval";
  const char* title = nullptr;
  ApprovalDraft d;
  std::optional<boost::json::array> asked;
  if (env.Method == "item/commandExecution/requestApproval") {
    title = kCommandTitle;
    d = commandApproval(p, t, *i);
  } else if (env.Method == "item/fileChange/requestApproval") {
    title = kFileTitle;
    d = fileApproval(p, turnId, t, *i);
  } else if (env.Method == "item/tool/requestUserInput") {
    asked = questions(p);
    if (!asked) return nullptr;
    title = kQuestionTitle;
    type = "question";
    d.detail = json::str(&p, "reason");
    d.allow = true;
  } else {
    return nullptr;
  }

  bool canDecline = false, canCancel = false;
  if (type == "approval") {
    // The identity is taken while the targets have just been checked, giving verifyTargets
    // something to compare with. A folder that cannot be identified loses acceptance.
    if (d.allow) {
      i->project = approvalProject(t.cwd);
      d.allow = i->project.has_value();
    }
    canDecline = offered(p, "decline");
    canCancel = offered(p, "cancel");
    // The project reason comes first. The other one appears only when the targets were fine and
    // Codex did not offer a plain "accept".
    if (!d.allow) {
      d.detail = std::string(kOutsideProject) + "\n" + d.detail;
    } else if (!offered(p, "accept")) {
      d.allow = false;
      d.detail = std::string(kNoSingleAccept) + "\n" + d.detail;
    }
  }
  if (!d.allow) i->project.reset();
  i->allow = d.allow;
  boost::json::object& r = i->record;
  r["id"] = i->key;
  r["turnId"] = turnId;
  r["type"] = type;
  r["title"] = title;
  r["detail"] = d.detail;
  r["canAccept"] = d.allow;
  if (type == "approval") {
    r["canDecline"] = canDecline;
    r["canCancel"] = canCancel;
  } else {
    // `asked` holds a value here, because the type is "question" only after questions() succeeded.
    r["questions"] = std::move(*asked);
  }
  return i;
}

// The id is inserted as raw JSON, so a text id must bring its own quotes: 7 begins the line with
// {"id":7. The newline ends the message.
std::string unsupportedLine(std::string_view rawId) {
  std::string line = "{\"id\":";
  line += rawId;
  line += ",\"error\":{\"code\":";
  line += std::to_string(kUnsupportedCode);
  line += ",\"message\":";
  line += json::Write(boost::json::value(kUnsupportedMessage));
  line += "}}\n";
  return line;
}

void RequestRefuser::unsupported(std::weak_ptr<Client> c, std::string rawId) {
  if (rawId.empty()) return;
  base::MutexLock lock(mu_);
  if (closed_) return;
  // The deadline counts from queueing, so time spent behind other jobs uses it up.
  queue_.push_back(Job{std::move(c), unsupportedLine(rawId), clock_.Now() + kRefuseTimeout});
  // The worker starts with the first refusal. `stop_` has to be set before it, because run() reads
  // it without a check.
  if (!task_.joinable()) {
    stop_ = base::WithCancel(base::Context::Background());
    task_ = std::jthread([this] { run(); });
  }
  cv_.Signal();
}

// Holds the lock only to take a job and writes outside it, so a slow client does not block
// unsupported() or close(). Jobs whose client is gone or whose time has passed are dropped.
void RequestRefuser::run() {
  for (;;) {
    Job next;
    std::optional<base::Context> stop;
    {
      base::MutexLock lock(mu_);
      while (queue_.empty() && !closed_) cv_.Wait(mu_);
      if (closed_) return;
      next = std::move(queue_.front());
      queue_.pop_front();
      stop = stop_->ctx;
    }
    std::shared_ptr<Client> c = next.c.lock();
    if (!c || clock_.Now() >= next.deadline) continue;
    base::ScopedContext ctx(base::WithDeadline(*stop, next.deadline, clock_));
    (void)c->writeRaw(ctx, std::move(next.line), nullptr);
  }
}

// Cancelling ends a write in progress, and the broadcast wakes an idle worker. The thread is moved
// out and joined after the lock is released, because run() needs that lock to see `closed_`;
// joining inside would deadlock. A second call finds nothing to join.
void RequestRefuser::close() {
  std::jthread task;
  {
    base::MutexLock lock(mu_);
    closed_ = true;
    queue_.clear();
    if (stop_) stop_->cancel();
    task = std::move(task_);
    cv_.Broadcast();
  }
  if (task.joinable()) task.join();
}

}  // namespace zarn::session
