/*
 * Decides whether a relative path may be used inside a project folder, and what lies there.
 * safePath judges the text alone; scopedFileIn then walks down from the folder one element at a
 * time, inspecting each without following links, and stops at the first element that settles the
 * answer. An optional memo carries verdicts about folders from one path to the next, and
 * scopedFile does the same walk without one.
 */
#include "core/base/utf8.h"
#include "core/sys/change_time.h"
#include "core/sys/link_stat.h"
#include "core/sys/path_windows_local.h"
#include "core/workspace/internal/scope.h"
#include "core/workspace/repository.h"

namespace zarn::workspace {
namespace {

// Folds ASCII case, because ".GIT" opens the same folder as ".git" on file systems that ignore
// case.
bool IsGitName(std::string_view elem) {
  if (elem.size() != 4 || elem[0] != '.') return false;
  for (size_t i = 1; i < 4; ++i) {
    char c = elem[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != "git"[i - 1]) return false;
  }
  return true;
}

std::string JoinTo(std::string_view folder, std::string_view elem) {
  std::string out(folder);
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(elem);
  return out;
}

}  // namespace

bool safePath(std::string_view path) {
  if (path.empty() || path == "." || !base::ValidUtf8(path)) return false;
  if (path.front() == '/' || path.back() == '/') return false;
  // The length 3 is spelled out because the set ends in a NUL, which a plain literal would lose.
  if (path.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) return false;
  if (!sys::winpath::IsLocal(path)) return false;
  size_t at = 0;
  while (at <= path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    std::string_view elem = path.substr(at, end - at);
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (IsGitName(elem)) return false;
    // Windows drops a trailing dot or blank, so the name would open another file.
    if (elem.back() == '.' || elem.back() == ' ') return false;
    at = end + 1;
  }
  return true;
}

namespace internal {

// Memo keys are relative to folder, so one memo must serve one folder only, and only as long as a
// stale verdict does no harm.
ScopedFile scopedFileIn(std::string_view folder, std::string_view path, FolderMemo* memo) {
  ScopedFile refused;
  if (!safePath(path)) return refused;
  size_t at = 0;
  while (at < path.size()) {
    size_t end = path.find('/', at);
    const bool last = end == std::string_view::npos;
    if (last) end = path.size();
    const std::string_view rel = path.substr(0, end);
    at = end + 1;

    // The last element is left out of the memo and inspected afresh, so its size and times are
    // current.
    if (!last && memo != nullptr) {
      auto seen = memo->find(std::string(rel));
      if (seen != memo->end()) {
        if (seen->second == FolderState::kFolder) continue;
        if (seen->second == FolderState::kMissing) return ScopedFile{true, std::nullopt};
        return refused;
      }
    }
    auto remember = [&](FolderState state) {
      if (!last && memo != nullptr) memo->emplace(std::string(rel), state);
    };
    const std::string running = JoinTo(folder, rel);
    auto st = sys::InspectNoFollow(running);
    if (!st.ok()) {
      remember(FolderState::kRefused);
      return refused;
    }
    if (!st->has_value()) {  // deleted, or under a deleted folder
      remember(FolderState::kMissing);
      return ScopedFile{true, std::nullopt};
    }
    const sys::LinkStat& info = **st;
    if (info.kind == sys::LinkStat::Kind::kLink) {
      remember(FolderState::kRefused);
      return refused;
    }
    // A regular file is an answer only as the last element. For "src/a.txt/x" the walk stops at
    // "src/a.txt" and refuses, and the memo spares later paths below that file the inspection.
    if (info.kind != sys::LinkStat::Kind::kDirectory) {
      remember(FolderState::kRefused);
      if (!last || info.kind != sys::LinkStat::Kind::kRegular) return refused;
      return ScopedFile{true, FileInfo{info.size, info.modifiedNs, info.mode, info.changeTime}};
    }
    // A folder holding ".git" belongs to another repository.
    auto git = sys::InspectNoFollow(JoinTo(running, ".git"));
    // Any entry of that name counts, whether folder, file or dangling link, and a failed
    // inspection refuses too. The project folder's own ".git" is not looked at, since the walk
    // starts one element below it.
    if (!git.ok() || git->has_value()) {
      remember(FolderState::kRefused);
      return refused;
    }
    remember(FolderState::kFolder);
  }
  return refused;  // every element was a folder
}

}  // namespace internal

ScopedFile scopedFile(std::string_view folder, std::string_view path) {
  return internal::scopedFileIn(folder, path, nullptr);
}

int64_t changeTime(std::string_view path) {
  auto t = sys::ChangeTime(path);
  return t.ok() ? *t : 0;
}

}  // namespace zarn::workspace
