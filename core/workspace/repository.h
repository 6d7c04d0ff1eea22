// A project folder opened as a git working tree, and the user's git run on
// it locked down: a fixed environment without the user's or the system's
// git configuration, fixed options that switch off hooks, monitors, lazy
// fetches, protocols, pagers and colour, every content filter of the
// repository switched off, no console, and a cap on every command's output.
// On top of that a status snapshot with a revision digest of the tree's
// state, and the path rules of the change pages.
//
//   ZARN_ASSIGN_OR_RETURN(auto opened, workspace::open(ctx, "/work/app"));
//   auto& [repo, prefix] = opened;
//   ZARN_ASSIGN_OR_RETURN(workspace::Snapshot snap, repo.status(ctx, prefix));
//   std::string diff;
//   base::Status s = repo.run(ctx, 512 * 1024, {"diff", "--", "main.cpp"}, diff);
//
// Nothing is kept between calls; every value here is a plain copy and may
// be used from any thread. Errors: the sentinels of errors.h, or the
// context's own error once it has ended.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"

namespace zarn::workspace {

inline constexpr int64_t kConfigCap = 128 * 1024;
inline constexpr int64_t kRevParseCap = 64 * 1024;
inline constexpr int64_t kStatusCap = 16 * 1024 * 1024;
inline constexpr size_t kMaxEntries = 100'000;

// Output sink of one git run: holds at most limit bytes.
struct LimitBuffer {
  std::string data;
  int64_t limit = 0;
  bool overflow = false;

  struct Written {
    size_t count = 0;
    base::Status status;  // errChangesTooLarge once the cap is hit
  };
  // Appends bytes whole when they fit; else keeps the first bytes up to the
  // cap, sets overflow and fails, which ends the copying of the output.
  Written Write(std::string_view bytes);
};

struct Change {
  std::string path;    // "/"-separated, relative to the project folder
  std::string status;  // git's porcelain letter, "U" unmerged, "?" untracked
  bool staged = false; // in the index (true) or in the working tree

  // The signed file version of this entry under a snapshot's revision.
  std::string version(std::string_view revision) const;
};

struct Snapshot {
  std::string branch;
  std::string revision;  // 32 raw bytes of a SHA-256 digest
  std::vector<Change> files;
};

struct Repository {
  std::string folder;                // the project folder, links resolved
  std::string git;                   // absolute path of the git executable
  std::vector<std::string> options;  // fixed global options, then the filter pairs
  std::vector<std::string> env;      // every git child's whole environment

  // Runs git with the options and args in the folder; output receives the
  // captured standard output, also the first cap bytes when the cap was hit
  // (errChangesTooLarge). A non-zero exit is errGitUnavailable.
  base::Status run(const base::Context& ctx, int64_t cap, const std::vector<std::string>& args,
                   std::string& output) const;
  // The changed paths under prefix (the scope prefix from open).
  base::Result<Snapshot> status(const base::Context& ctx, std::string_view prefix) const;
};

// Opens the absolute project folder: the repository and the scope prefix
// (the folder's path below the top level, "/"-terminated, or empty).
base::Result<std::pair<Repository, std::string>> open(const base::Context& ctx, std::string_view folder);

// A relative "/"-separated path that is safe to name in any command or join
// to the project folder on either platform.
bool safePath(std::string_view path);

struct FileInfo {
  int64_t size = 0;
  int64_t modifiedNs = 0;  // Unix nanoseconds
  uint32_t mode = 0;       // type and permission bits
  int64_t changeTime = 0;  // as changeTime gives it, when the same inspection read it; else 0
};

struct ScopedFile {
  bool inScope = false;
  std::optional<FileInfo> info;  // when a regular file exists there
};

// Whether path names a regular file below folder (or nothing yet, as a
// deleted file does) with no link, no nested repository and no other kind
// of entry on the way.
ScopedFile scopedFile(std::string_view folder, std::string_view path);

// The entry's change time without following links (100 ns units since
// 1601); 0 when it cannot be read.
int64_t changeTime(std::string_view path);

}  // namespace zarn::workspace
