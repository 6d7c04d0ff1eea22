// Git change pages: a paged list of a project's changed paths and the diff
// of one of them in bounded pieces. Every page is tied to the working
// tree's state: cursors and file versions are signed texts that carry the
// snapshot's revision, so paging goes on only while nothing has changed.
//
//   // The dispatcher's "git" route, for a desktop or a remote caller; a
//   // remote caller's successful reply is then given only while its grant
//   // still holds (the dispatcher's re-check):
//   ZARN_ASSIGN_OR_RETURN(base::json::Object reply, workspace::GitQuery(ctx, cwd, params));
//
// Parameters: path, version, cursor, diffCursor (texts), staged (bool),
// limit (1..200). Replies carry branch, updatedAt, total and, by shape,
// files, nextCursor, diff, binary, nextDiffCursor, truncated.
//
// Thread-safe: calls are independent and keep nothing but the process's
// pageKey. Errors: the sentinels of errors.h, or the context's own error
// (the call has a 12 s deadline of its own).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/json.h"
#include "core/workspace/repository.h"

namespace zarn::workspace {

inline constexpr int64_t kMaxLimit = 200;
inline constexpr int64_t kDefaultLimit = 100;
inline constexpr size_t kMaxWholeList = 5000;
inline constexpr size_t kMaxSignedText = 100;
inline constexpr int64_t kCursorLifeSeconds = 600;
inline constexpr int64_t kWholeDiffCap = 512 * 1024;
inline constexpr int64_t kPagedDiffCap = 8 * 1024 * 1024;
inline constexpr size_t kPieceSize = 128 * 1024;
inline constexpr size_t kNewlineThreshold = 64 * 1024;

inline constexpr const char* kUntrackedText = "未跟踪文件，暂无 Git 差异";
inline constexpr const char* kBinaryText = "无法预览二进制文件";

// The validated parameters of one call.
struct Query {
  std::string path;
  std::string version;
  std::string cursor;
  std::string diffCursor;
  bool staged = false;
  int64_t limit = 0;  // 0: the whole list

  // The query itself, on the project folder.
  base::Result<base::json::Object> read(const base::Context& ctx, std::string_view folder,
                                        const base::Clock& clock) const;
  // Completes reply with the diff of the one file (revision: the snapshot's).
  base::Result<base::json::Object> diff(const base::Context& ctx, const Repository& repo, std::string_view prefix,
                                        std::string_view revision, base::json::Object reply,
                                        const base::Clock& clock) const;
};

// Validates params (null reads as empty) and runs the query.
base::Result<base::json::Object> GitQuery(const base::Context& ctx, std::string_view cwd,
                                          const base::json::Object* params,
                                          const base::Clock& clock = base::SystemClock());

// The parameter rules alone: the Query, or errPageExpired / errOutOfScope.
base::Result<Query> parseQuery(const base::json::Object* params);

// Cuts the piece of text that diffCursor points at into reply's "diff" and
// signs the cursor of the next one.
base::Result<base::json::Object> diffPage(base::json::Object reply, std::string_view text, std::string_view version,
                                          std::string_view diffCursor, bool truncated, int64_t nowSeconds);

// The process's signing key: 26 base32 characters, drawn once.
const std::string& pageKey();

// HMAC-SHA-256 under pageKey over each part followed by a zero byte, as
// unpadded base64url (43 characters).
std::string reference(std::initializer_list<std::string_view> parts);
// "offset.expiry.signature" under key.
std::string cursor(std::string_view key, int64_t offset, int64_t expiry);
// The offset a cursor carries: 0 for an empty text; errPageExpired unless
// it is this key's, unexpired at nowSeconds, and 0 < offset < bound.
base::Result<int64_t> resume(std::string_view key, std::string_view text, int64_t bound, int64_t nowSeconds);

}  // namespace zarn::workspace
