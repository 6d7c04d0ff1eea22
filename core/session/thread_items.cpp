// Turns and items into message records. Stored records are never changed:
// every change stores a new object in the record's place.
#include "core/base/json.h"
#include "core/base/utf8.h"
#include "core/session/internal/native_error.h"
#include "core/session/internal/thread.h"

namespace zarn::session {
namespace json = base::json;

namespace {

// Turns Codex's turn objects and their items into the thread's message rows. applyTurn moves the
// state to the right turn, applies its items and then sets the status; applyItem builds one record
// per known item type, and upsert stores it under turn and item id. appendText gathers streamed
// text in a buffer beside the row, and a complete record for that row replaces the buffer. A turn
// that is no longer running is marked finalized, and later objects for it are ignored.
constexpr const char* kImagePart = "[图片]";

std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out += lines[i];
  }
  return out;
}

// Parts of other types add no line. The lines are joined first, so displayUserText sees the
// message as a whole.
std::string userText(const boost::json::object& item) {
  std::vector<std::string> lines;
  for (const boost::json::value& part : json::list(&item, "content")) {
    const boost::json::object* p = json::object(&part);
    std::string type = json::str(p, "type");
    if (type == "text") {
      lines.push_back(json::str(p, "text"));
    } else if (type == "image" || type == "localImage") {
      lines.push_back(kImagePart);
    } else if (type == "skill" || type == "mention") {
      lines.push_back(json::str(p, "name"));
    }
  }
  return displayUserText(joinLines(lines));
}

}  // namespace

// Sets output, flag and text together so that they agree: command "ls" with output "a" gives the
// text "ls", a line break and "a", plus "…" when truncated. A true flag passed in stays true even
// for short output, because that output may have been cut earlier.
void setCommandOutput(boost::json::object& record, std::string_view output, bool truncated) {
  std::string kept;
  if (output.size() > kOutputLimit) {
    kept = base::CutUtf8(output, kOutputLimit);
    truncated = true;
  } else {
    kept = std::string(output);
  }
  std::string text = json::str(&record, "command");
  if (!kept.empty()) {
    text.push_back('\n');
    text += kept;
  }
  if (truncated) text += "…";
  // The text must be built before this move empties the kept output.
  record["output"] = std::move(kept);
  record["outputTruncated"] = truncated;
  record["text"] = std::move(text);
}

void ThreadState::startTurn(const std::string& t) {
  // Runs before the state is reset, so the previous turn's streamed text ends up in its row.
  endStream();
  turn = t;
  stopping = false;
  dropOpenRequests();
  resolved.emplace();
  finishedItems.clear();
  patches.clear();
  started = ended = duration = 0;
  finalized.clear();
  tokens.reset();
}

void ThreadState::applyTurn(const boost::json::object& obj) {
  std::string t = json::str(&obj, "id");
  // A finalized turn is frozen, unless reopenUnended has cleared the mark.
  if (t.empty() || t == finalized) return;
  if (t != turn) {
    // The thread does not go back to a turn it has left: after A and then B, a late object for A
    // is dropped.
    if (oldTurns.count(t) != 0) return;
    if (!turn.empty()) oldTurns.insert(turn);
    startTurn(t);
  }
  // Only positive values overwrite, so an update that leaves out a time keeps the one already
  // known.
  if (int64_t v = json::millis(&obj, "startedAt"); v > 0) started = v;
  if (int64_t v = json::millis(&obj, "completedAt"); v > 0) ended = v;
  if (int64_t v = json::number(&obj, "durationMs"); v > 0) duration = v;
  // A reported duration wins; otherwise a start of 1000 and an end of 4500 give 3500.
  if (duration == 0 && started > 0 && started < ended) duration = ended - started;

  std::string native = json::str(&obj, "status");
  for (const boost::json::value& v : json::list(&obj, "items")) {
    const boost::json::object* item = json::object(&v);
    if (item == nullptr) continue;
    // While the turn runs, rows already held are kept. Applying the item again would replace the
    // row and discard its stream buffer, which may be ahead of this object.
    if (native == "inProgress" && position(t, json::str(item, "id"))) continue;
    applyItem(t, *item);
  }
  if (native == "completed") {
    status = "completed";
  } else if (native == "inProgress") {
    status = "running";
  } else if (native == "interrupted") {
    status = "stopped";
  } else if (native == "failed") {
    status = "failed";
    if (const boost::json::object* err = json::object(&obj, "error")) {
      NativeError ne;
      ne.Code = 0;
      ne.Message = json::str(err, "message");
      boost::json::object row;
      // The id derives from the turn, so a repeated failure replaces this row instead of adding a
      // second. The zero createdAt lets upsert fill in a time.
      row["id"] = "failure-" + t;
      row["turnId"] = t;
      row["createdAt"] = 0;
      row["role"] = "system";
      row["status"] = "failed";
      row["text"] = ne.Error();
      upsert(t, std::move(row));
    }
  } else {
    status = "unknown";
  }
  // This includes "unknown": a status not recognised above also closes the turn and drops its open
  // requests.
  if (status != "running") {
    endStream();
    stopping = false;
    finalized = t;
    dropOpenRequests();
  }
}

// Builds a complete record each time, starting from a tool row that the branches adjust. An
// unknown type returns before anything is stored.
void ThreadState::applyItem(const std::string& turnId, const boost::json::object& item) {
  std::string itemId = json::str(&item, "id");
  std::string type = json::str(&item, "type");
  boost::json::object rec;
  rec["id"] = itemId;
  rec["turnId"] = turnId;
  rec["createdAt"] = json::millis(&item, "startedAtMs");
  rec["role"] = "tool";
  rec["status"] = json::str(&item, "status");
  rec["kind"] = type;

  if (type == "userMessage") {
    rec["role"] = "user";
    rec["text"] = userText(item);
  } else if (type == "agentMessage") {
    rec["role"] = "assistant";
    rec["text"] = json::str(&item, "text");
  } else if (type == "plan") {
    rec["text"] = json::str(&item, "text");
  } else if (type == "webSearch") {
    rec["text"] = "搜索 " + json::str(&item, "query");
  } else if (type == "mcpToolCall" || type == "dynamicToolCall" || type == "collabAgentToolCall") {
    rec["text"] = json::str(&item, "tool");
  } else if (type == "fileChange") {
    const boost::json::value* changes = json::Find(&item, "changes");
    // Only the current, running turn can have requests that depend on a patch. The first digest is
    // just remembered, an equal one changes nothing, and a different one retires the open requests
    // for this item, since they were made for the earlier changes.
    if (turnId == turn && active()) {
      std::string encoded = changes != nullptr ? json::Canonical(*changes) : json::Canonical(boost::json::value());
      base::Sha256Digest digest = base::Sha256(encoded);
      auto it = patches.find(itemId);
      if (it != patches.end() && it->second != digest) retirePatch(itemId);
      patches[itemId] = digest;
    }
    std::vector<std::string> lines;
    boost::json::array list;
    for (const boost::json::value& v : json::list(changes)) {
      const boost::json::object* c = json::object(&v);
      if (c == nullptr) continue;
      const boost::json::object* kind = json::object(c, "kind");
      std::string k = json::str(kind, "type");
      std::string move = json::str(kind, "move_path");
      std::string path = json::str(c, "path");
      std::string line = k + " " + path;
      // A move shows both paths, such as "update a.txt → b.txt".
      if (!move.empty()) line += " → " + move;
      lines.push_back(std::move(line));
      boost::json::object change;
      change["path"] = path;
      change["kind"] = k;
      change["movePath"] = move;
      change["diff"] = json::abbrev(json::str(c, "diff"), kDiffLimit);
      list.push_back(std::move(change));
    }
    rec["text"] = joinLines(lines);
    rec["changes"] = std::move(list);
  } else if (type == "commandExecution") {
    rec["command"] = json::str(&item, "command");
    std::string output;
    bool truncated = false;
    // Without an output string the stored output and its truncation flag are carried over;
    // otherwise the new record would wipe them.
    if (const boost::json::value* agg = json::Find(&item, "aggregatedOutput"); agg != nullptr && agg->is_string()) {
      output = std::string(agg->get_string());
    } else if (auto at = position(turnId, itemId)) {
      output = json::str(messages[*at].get(), "output");
      truncated = json::flag(messages[*at].get(), "outputTruncated");
    }
    setCommandOutput(rec, output, truncated);
    for (const char* key : {"exitCode", "durationMs"}) {
      const boost::json::value* v = json::Find(&item, key);
      // Null values are left out, so a reader can tell a missing exit code from 0.
      if (v != nullptr && !v->is_null()) rec[key] = *v;
    }
  } else {
    return;
  }
  upsert(turnId, std::move(rec));
}

void ThreadState::upsert(const std::string& turnId, boost::json::object record) {
  std::string itemId = json::str(&record, "id");
  // Both ids form the key, so a record lacking either is dropped.
  if (itemId.empty() || turnId.empty()) return;
  record["turnId"] = turnId;
  std::string key = turnId;
  key.push_back('\0');
  key += itemId;
  auto it = positions.find(key);
  if (it != positions.end() && it->second < messages.size()) {
    size_t i = it->second;
    // The complete record supersedes the buffer. If it stayed, textAt would keep returning the old
    // text and endStream would write it over the new row.
    if (streamText && streamAt == i) streamText.reset();
    // An update without a time keeps the row's own: 1000 stored and 0 arriving leaves 1000.
    if (json::number(record.if_contains("createdAt")) == 0) {
      record["createdAt"] = json::number(messages[i]->if_contains("createdAt"));
    }
    messages[i] = std::make_shared<const boost::json::object>(std::move(record));
    return;
  }
  // A new row without a time takes the turn's start, which is 0 while that is unknown.
  if (json::number(record.if_contains("createdAt")) == 0) record["createdAt"] = started;
  // Taken before the push, when the size equals the new row's index: with three rows stored, the
  // new one is 3.
  positions[key] = messages.size();
  messages.push_back(std::make_shared<const boost::json::object>(std::move(record)));
}

void ThreadState::appendText(size_t index, std::string_view delta) {
  if (index >= messages.size()) return;
  // One row streams at a time. Switching stores the other row's text first, then seeds the buffer
  // from this row: stored "Hel" and delta "lo" make "Hello", while the row keeps "Hel" until
  // endStream.
  if (!streamText || streamAt != index) {
    endStream();
    streamText = std::string(textAt(index));
    streamAt = index;
  }
  streamText->append(delta);
}

}  // namespace zarn::session
