/*
 * Runs git for the difference of one path and hands it out whole or in pieces. Query::diff
 * collects the output, checks that the tree still has the caller's revision, trims a cut text and
 * then tests it for binary content; the trim comes first, because half a character at the cap
 * would make plain text count as binary. A query with a version goes on to diffPage, which keeps
 * nothing between calls: the cursor carries the position, and the same text must be produced again
 * for it to be accepted.
 */
#include <cstdint>
#include <cstring>

#include "core/base/crypto.h"
#include "core/base/utf8.h"
#include "core/workspace/errors.h"
#include "core/workspace/internal/diff_text.h"
#include "core/workspace/pages.h"

namespace zarn::workspace {

namespace internal {
namespace {

// Goes by the lead byte alone: 0xF8 and up give 0, a continuation byte counts as 1 like ASCII.
// 0xC0 still gets 2 here; ValidBeginning then rejects it.
size_t AnnouncedLength(unsigned char lead) {
  if (lead >= 0xF8) return 0;
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

// Whether the bytes can still become one valid character: completed with
// continuation bytes, some completion must be valid.
bool ValidBeginning(std::string_view part, size_t want) {
  // 0x80 is too low after 0xE0, which needs at least 0xA0, and after 0xF0, which needs at least
  // 0x90, so a lone lead byte gets three tries.
  const unsigned char seconds[] = {0x80, 0x90, 0xA0};
  for (unsigned char second : seconds) {
    std::string candidate(part);
    if (candidate.size() == 1) candidate.push_back(static_cast<char>(second));
    while (candidate.size() < want) candidate.push_back(static_cast<char>(0x80));
    if (base::Utf8SequenceLength(candidate, 0) == want) return true;
    if (part.size() > 1) return false;  // only the second byte had a choice
  }
  return false;
}

}  // namespace

void dropIncompleteTail(std::string& text) {
  size_t i = text.size();
  for (size_t back = 0; i > 0 && back < 4; ++back) {
    --i;
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      size_t want = AnnouncedLength(static_cast<unsigned char>(text[i]));
      size_t have = text.size() - i;
      // For "ab" followed by E4 B8, want is 3 and have is 2, so the text shrinks to "ab". With a
      // complete last character the two are equal and nothing is cut.
      if (want > have && ValidBeginning(std::string_view(text).substr(i), want)) text.resize(i);
      return;
    }
  }
}

bool isBinary(std::string_view text) {
  // One pass for both rules, eight ASCII bytes at a time: paged diffs run
  // to 8 MiB and every piece checks the whole text.
  constexpr uint64_t kHigh = 0x8080808080808080ull, kOnes = 0x0101010101010101ull;
  size_t i = 0;
  while (i < text.size()) {
    if (i + 8 <= text.size()) {
      uint64_t w;
      std::memcpy(&w, text.data() + i, 8);
      // The subtraction borrows into the high bit of a zero byte. A failed test decides nothing
      // yet: the byte-wise path below does.
      if ((w & kHigh) == 0 && ((w - kOnes) & ~w & kHigh) == 0) {  // ASCII without a zero byte
        i += 8;
        continue;
      }
    }
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == 0) return true;
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t n = base::Utf8SequenceLength(text, i);
    if (n == 0) return true;
    i += n;
  }
  // The line feed ties the marker to a line start. Content lines of a diff carry "+", "-" or a
  // blank in front, so a file that quotes the notice does not match.
  constexpr std::string_view kMarker = "\nBinary files ";
  constexpr std::string_view kEnd = " differ\n";
  return text.find(kMarker) != std::string_view::npos && text.size() >= kEnd.size() &&
         text.substr(text.size() - kEnd.size()) == kEnd;
}

}  // namespace internal

base::Result<base::json::Object> Query::diff(const base::Context& ctx, const Repository& repo,
                                             std::string_view prefix, std::string_view revision,
                                             base::json::Object reply, const base::Clock& clock) const {
  std::vector<std::string> args = {"diff",         "--no-ext-diff",          "--no-textconv",  "--no-renames",
                                   "--no-color",   "--relative",             "--ignore-submodules=all",
                                   "--src-prefix=a/", "--dst-prefix=b/"};
  if (staged) args.push_back("--cached");
  args.push_back("--");
  args.push_back(path);
  const bool paged = !version.empty();
  std::string text;
  base::Status ran = repo.run(ctx, paged ? kPagedDiffCap : kWholeDiffCap, args, text);
  bool truncated = false;
  if (!ran.ok()) {
    // Going over the cap is the one error a paged query survives; it continues with the text
    // collected so far.
    if (!base::Is(ran.error(), errChangesTooLarge)) return ran.error();
    if (!paged) return errChangesTooLarge;
    truncated = true;
  }
  // Shown only when the tree did not change while git ran.
  ZARN_ASSIGN_OR_RETURN(Snapshot again, repo.status(ctx, prefix));
  if (again.revision != revision) return errDiffStale;
  if (truncated) internal::dropIncompleteTail(text);
  if (internal::isBinary(text)) {
    // Cursors are handed out for text only, so a binary answer cannot continue one.
    if (!diffCursor.empty()) return errPageExpired;
    reply["diff"] = kBinaryText;
    reply["binary"] = true;
    return reply;
  }
  if (paged) return diffPage(std::move(reply), text, version, diffCursor, truncated, clock.NowMillis() / 1000);
  reply["diff"] = text;
  return reply;
}

base::Result<base::json::Object> diffPage(base::json::Object reply, std::string_view text, std::string_view version,
                                          std::string_view diffCursor, bool truncated, int64_t nowSeconds) {
  // Binds the cursor to version, content and cut; a change in one of them makes resume refuse it.
  const std::string key =
      reference({"diff", version, base::DigestBytes(base::Sha256(text)), truncated ? "true" : "false"});
  ZARN_ASSIGN_OR_RETURN(int64_t offset, resume(key, diffCursor, static_cast<int64_t>(text.size()), nowSeconds));
  const size_t start = static_cast<size_t>(offset);
  size_t end = start + kPieceSize;
  std::string next;
  if (end < text.size()) {
    // A late enough line feed ends the piece and belongs to it. Otherwise the cut falls at
    // kPieceSize, moved back to a character start.
    size_t lf = text.substr(start, kPieceSize).rfind('\n');
    if (lf != std::string_view::npos && lf >= kNewlineThreshold) {
      end = start + lf + 1;
    } else {
      while (end > start && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    }
    next = cursor(key, static_cast<int64_t>(end), nowSeconds + kCursorLifeSeconds);
  } else {
    end = text.size();
  }
  reply["diff"] = std::string(text.substr(start, end - start));
  if (!next.empty()) {
    reply["nextDiffCursor"] = next;
  } else if (truncated) {
    reply["truncated"] = true;
  }
  return reply;
}

}  // namespace zarn::workspace
