/*
 * Turns the output of git status into a snapshot and a digest over the same entries.
 * Repository::status runs git and hands the NUL-separated records to parseStatus, which reads a
 * path and two state letters from each, drops what lies outside the scope, and feeds the rest to
 * both the file list and the digest. One folder memo serves the whole parse, so files in the same
 * folder share the inspections of that folder.
 */
#include <string>
#include <vector>

#include "core/base/crypto.h"
#include "core/workspace/errors.h"
#include "core/workspace/internal/scope.h"
#include "core/workspace/internal/status.h"
#include "core/workspace/repository.h"

namespace zarn::workspace {
namespace {

constexpr std::string_view kDetached = "(detached)";
constexpr std::string_view kLinkMode = "120000";
constexpr std::string_view kPlainFile = "N...";
constexpr size_t kShortOid = 8;

// At most n fields split at single spaces; the last keeps any spaces.
std::vector<std::string_view> SplitFields(std::string_view s, size_t n) {
  std::vector<std::string_view> out;
  // With n = 9 this stops after eight cuts, so a path such as "my file.txt" stays whole. Too few
  // spaces give fewer fields, which callers must check before indexing.
  while (out.size() + 1 < n) {
    size_t sp = s.find(' ');
    if (sp == std::string_view::npos) break;
    out.push_back(s.substr(0, sp));
    s.remove_prefix(sp + 1);
  }
  out.push_back(s);
  return out;
}

// Both ends are included, so f must hold more than to elements.
bool AnyLink(const std::vector<std::string_view>& f, size_t from, size_t to) {
  for (size_t i = from; i <= to; ++i) {
    if (f[i] == kLinkMode) return true;
  }
  return false;
}

void Feed(base::Sha256Hasher& h, std::string_view text) { h.Update(text); }
void FeedNul(base::Sha256Hasher& h) { h.Update(std::string_view("\0", 1)); }

}  // namespace

namespace internal {

base::Result<Snapshot> parseStatus(const base::Context& ctx, std::string_view folder, std::string_view prefix,
                                   std::string_view output) {
  base::Sha256Hasher digest;
  Feed(digest, folder);
  FeedNul(digest);
  Feed(digest, prefix);
  FeedNul(digest);

  Snapshot snap;
  std::string head, oid;
  FolderMemo folders;
  size_t at = 0;
  for (;;) {
    size_t end = output.find('\0', at);
    std::string_view record = output.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    // Asked for each record, because every one may cost several file inspections.
    ZARN_RETURN_IF_ERROR(ctx.Check());

    std::string_view path;
    // x is the index letter and y the working tree letter, with '.' for unchanged. x left at 0
    // means the record is not listed.
    char x = 0, y = 0;
    if (record.rfind("# branch.head ", 0) == 0) {
      head = record.substr(14);
    } else if (record.rfind("# branch.oid ", 0) == 0) {
      oid = record.substr(13);
    } else if (record.rfind("1 ", 0) == 0) {
      auto f = SplitFields(record, 9);
      // Fields 3 to 5 are the file modes in HEAD, index and working tree; a link in any of them
      // drops the entry. "N..." in field 2 is git's mark for something other than a submodule.
      if (f.size() == 9 && f[2] == kPlainFile && !AnyLink(f, 3, 5) && f[1].size() == 2) {
        path = f[8];
        x = f[1][0];
        y = f[1][1];
      }
    } else if (record.rfind("u ", 0) == 0) {
      auto f = SplitFields(record, 11);
      // An unmerged record has four modes and three object names, which moves the path to field
      // 10.
      if (f.size() == 11 && f[2] == kPlainFile && !AnyLink(f, 3, 6)) {
        path = f[10];
        x = '.';
        y = 'U';
      }
    } else if (record.rfind("? ", 0) == 0) {
      path = record.substr(2);
      x = '.';
      y = '?';
    }

    // Git gives paths from the top level: with prefix "app/", "app/src/a.txt" becomes "src/a.txt"
    // and "other/b.txt" is dropped. An empty prefix matches everything.
    if (x != 0 && path.rfind(prefix, 0) == 0) {
      path.remove_prefix(prefix.size());
      ScopedFile scoped = scopedFileIn(folder, path, &folders);
      if (scoped.inScope) {
        // The raw record carries modes and object names, so staging other content moves the
        // revision even when the letters stay the same.
        Feed(digest, record);
        FeedNul(digest);
        if (scoped.info) {
          std::string facts = std::to_string(scoped.info->size) + ":" + std::to_string(scoped.info->modifiedNs) +
                              ":" + std::to_string(scoped.info->mode);
          // The change time also tells apart a rewrite that put the old size and modification time
          // back. Untracked files and those changed only in the index go without it.
          if (y != '.' && y != '?') {
            // One inspection per file where the platform reads both at once.
            int64_t changed = scoped.info->changeTime;
            if (changed == 0) {
              std::string full(folder);
              if (full.empty() || full.back() != '/') full.push_back('/');
              full.append(path);
              changed = changeTime(full);
            }
            facts += ":" + std::to_string(changed);
          }
          Feed(digest, facts);
        }
        FeedNul(digest);
        // A file changed in both places gives two entries, the staged one first: "MM" becomes M
        // staged, then M.
        if (x != '.') snap.files.push_back(Change{std::string(path), std::string(1, x), true});
        if (y != '.') snap.files.push_back(Change{std::string(path), std::string(1, y), false});
        // Counts entries, not files: 100,000 pass and one more fails the whole snapshot.
        if (snap.files.size() > kMaxEntries) return errChangesTooLarge;
      }
    }
    if (end == std::string_view::npos) break;
    at = end + 1;
  }

  // Fed after the loop, once the headers are known, so a commit or a branch switch moves the
  // revision even with no file listed.
  Feed(digest, head);
  FeedNul(digest);
  Feed(digest, oid);
  snap.revision = base::DigestBytes(digest.Finish());
  snap.branch = head;
  if (head == kDetached && oid.size() > kShortOid) snap.branch = "HEAD · " + oid.substr(0, kShortOid);
  return snap;
}

}  // namespace internal

base::Result<Snapshot> Repository::status(const base::Context& ctx, std::string_view prefix) const {
  std::string output;
  // Without rename detection a moved file arrives as a deletion and an addition, so a record names
  // just one path. -z leaves names unquoted and ends each record with a NUL, and "." limits the
  // listing to the folder git runs in.
  ZARN_RETURN_IF_ERROR(run(ctx, kStatusCap,
                           {"status", "--porcelain=v2", "-z", "--branch", "--untracked-files=all", "--no-renames",
                            "--ignore-submodules=all", "--", "."},
                           output));
  return internal::parseStatus(ctx, folder, prefix, output);
}

}  // namespace zarn::workspace
