/*
 * Answers a request for a project's git changes. The parameters are checked first, then one
 * snapshot of the working tree is taken, and the list page, the file's version and the cursors are
 * all judged against its revision. A request without a version gets the list, plus the diff if it
 * names a file; one with a version gets the diff alone. A tracked file's diff is left to
 * Query::diff, which completes the reply begun here.
 */
#include <chrono>
#include <cmath>

#include "core/base/crypto.h"
#include "core/workspace/errors.h"
#include "core/workspace/pages.h"

namespace zarn::workspace {
namespace {

namespace json = base::json;

constexpr auto kQueryDeadline = std::chrono::seconds(12);

// A present member must be a text.
bool TakeText(const json::Object* params, std::string_view key, std::string& out) {
  // Absent leaves out unchanged, but a JSON null is present and not a text, so it is refused.
  const json::Value* v = json::Find(params, key);
  if (v == nullptr) return true;
  if (!v->is_string()) return false;
  out = std::string(v->as_string());
  return true;
}

// A whole number from an integer or an integral double; anything else 0.
bool TakeLimit(const json::Value& v, int64_t& out) {
  out = 0;
  if (v.is_int64()) {
    out = v.as_int64();
  } else if (v.is_uint64()) {
    // Clamped to 201 before the cast, so that 2^64 - 1 cannot turn into -1; the caller then
    // refuses 201.
    out = v.as_uint64() > static_cast<uint64_t>(kMaxLimit) ? kMaxLimit + 1 : static_cast<int64_t>(v.as_uint64());
  } else if (v.is_double()) {
    double d = v.as_double();
    if (std::trunc(d) != d) return false;
    // The range is tested before the cast, because converting a double such as 1e300 to int64_t is
    // undefined.
    out = (d >= 1 && d <= static_cast<double>(kMaxLimit)) ? static_cast<int64_t>(d) : 0;
  }
  return true;
}

}  // namespace

base::Result<Query> parseQuery(const json::Object* params) {
  Query q;
  if (!TakeText(params, "path", q.path) || !TakeText(params, "version", q.version) ||
      !TakeText(params, "cursor", q.cursor) || !TakeText(params, "diffCursor", q.diffCursor)) {
    return errPageExpired;
  }
  if (const json::Value* v = json::Find(params, "staged")) {
    if (!v->is_bool()) return errOutOfScope;
    q.staged = v->as_bool();
  }
  if (const json::Value* v = json::Find(params, "limit")) {
    if (!TakeLimit(*v, q.limit) || q.limit < 1 || q.limit > kMaxLimit) return errPageExpired;
  } else if (!q.cursor.empty()) {
    q.limit = kDefaultLimit;
  }
  // Without a path, version and diffCursor have nothing to refer to. With one, the limit must be
  // unset, which also bars a cursor, since the step above has already given it the limit 100.
  if (q.path.empty() ? (!q.version.empty() || !q.diffCursor.empty()) : q.limit != 0) return errPageExpired;
  if (!q.diffCursor.empty() && q.version.empty()) return errPageExpired;
  if (q.cursor.size() > kMaxSignedText || q.diffCursor.size() > kMaxSignedText ||
      q.version.size() > kMaxSignedText) {
    return errPageExpired;
  }
  return q;
}

base::Result<json::Object> GitQuery(const base::Context& ctx, std::string_view cwd, const json::Object* params,
                                    const base::Clock& clock) {
  ZARN_ASSIGN_OR_RETURN(Query q, parseQuery(params));
  return q.read(ctx, cwd, clock);
}

base::Result<json::Object> Query::read(const base::Context& parent, std::string_view folder,
                                       const base::Clock& clock) const {
  // One deadline covers opening, status and diff together. ctx refers into scoped, which must
  // therefore live to the end of the call.
  base::ScopedContext scoped(base::WithTimeout(parent, kQueryDeadline));
  const base::Context& ctx = scoped.ctx();
  if (!path.empty() && !safePath(path)) return errOutOfScope;
  ZARN_ASSIGN_OR_RETURN(auto opened, open(ctx, folder));
  const Repository& repo = opened.first;
  const std::string& prefix = opened.second;
  ZARN_ASSIGN_OR_RETURN(Snapshot snap, repo.status(ctx, prefix));

  const int64_t now_ms = clock.NowMillis();
  const int64_t now_s = now_ms / 1000;
  const int64_t total = static_cast<int64_t>(snap.files.size());
  json::Object reply;
  reply["branch"] = snap.branch;
  reply["updatedAt"] = now_ms;
  reply["total"] = total;

  if (version.empty()) {
    ZARN_ASSIGN_OR_RETURN(int64_t start, resume(snap.revision, cursor, total, now_s));
    int64_t end = total;
    std::string next;
    if (limit > 0) {
      // With 9 entries from 0, limit 9 gives no cursor and limit 8 gives one at 8.
      if (start + limit < total) {
        end = start + limit;
        // Qualified because the member named cursor hides the function.
        next = workspace::cursor(snap.revision, end, now_s + kCursorLifeSeconds);
      }
    } else if (snap.files.size() > kMaxWholeList) {
      return errChangesTooLarge;
    }
    json::Array files;
    files.reserve(static_cast<size_t>(end - start));
    for (int64_t i = start; i < end; ++i) {
      const Change& c = snap.files[static_cast<size_t>(i)];
      json::Object entry;
      entry["path"] = c.path;
      entry["status"] = c.status;
      entry["staged"] = c.staged;
      if (limit > 0) entry["version"] = c.version(snap.revision);
      files.push_back(std::move(entry));
    }
    reply["files"] = std::move(files);
    if (!next.empty()) reply["nextCursor"] = next;
    if (path.empty()) return reply;
  }

  const Change* found = nullptr;
  for (const Change& c : snap.files) {
    // A path can be listed once for each side, so both must match.
    if (c.path == path && c.staged == staged) {
      found = &c;
      break;
    }
  }
  if (found == nullptr) return version.empty() ? errOutOfScope : errDiffStale;
  if (!version.empty() && !base::ConstantTimeEqual(version, found->version(snap.revision))) return errDiffStale;
  if (!scopedFile(repo.folder, path).inScope) return errOutOfScope;
  if (found->status == "?") {
    // The fixed text is a single piece, so no diff cursor can belong to it.
    if (!diffCursor.empty()) return errPageExpired;
    reply["diff"] = kUntrackedText;
    return reply;
  }
  return diff(ctx, repo, prefix, snap.revision, std::move(reply), clock);
}

}  // namespace zarn::workspace
