/*
 * Turns a project folder into a Repository ready to run git, together with the folder's prefix
 * below the top level. open resolves the folder, finds git and sets the fixed options and
 * environment before its first call, which lists the configured names. filterOptions makes extra
 * "-c" pairs from them, so that rev-parse already runs with the filter drivers off. scopePrefix
 * then compares two resolved paths. A failure at one of these steps returns an error and no
 * Repository.
 */
#include <optional>

#include "core/base/utf8.h"
#include "core/sys/environment.h"
#include "core/sys/files.h"
#include "core/sys/link_stat.h"
#include "core/sys/path.h"
#include "core/sys/path_windows_local.h"
#include "core/sys/process.h"
#include "core/workspace/errors.h"
#include "core/workspace/internal/options.h"
#include "core/workspace/repository.h"

namespace zarn::workspace {
namespace internal {
namespace {

// A std::string, so that it can be joined to a literal with "+".
const std::string& NullDevice() {
  static const std::string kValue = kNullDevice;
  return kValue;
}

// Changes ASCII letters only and ignores the locale; other bytes stay as they are.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return out;
}

std::vector<std::string> FixedEntries() {
  return {"GIT_TERMINAL_PROMPT=0", "GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=" + NullDevice(),
          "GIT_NO_LAZY_FETCH=1",   "GIT_OPTIONAL_LOCKS=0",  "LC_ALL=C"};
}

}  // namespace

std::vector<std::string> fixedOptions() {
  return {"--no-pager",
          "--literal-pathspecs",
          "--no-replace-objects",
          "-c", "core.fsmonitor=false",
          "-c", "core.hooksPath=" + NullDevice(),
          "-c", "core.untrackedCache=false",
          "-c", "core.quotePath=false",
          "-c", "status.relativePaths=false",
          "-c", "diff.renames=false",
          "-c", "status.renames=false",
          "-c", "protocol.allow=never",
          "-c", "submodule.recurse=false",
          "-c", "color.ui=false",
          "-c", "safe.bareRepository=explicit"};
}

std::vector<std::string> gitEnvironment(const std::vector<std::string>& inherited) {
  const std::vector<std::string> fixed = FixedEntries();
  // True drops the entry. "git_work_tree" becomes "GIT_WORK_TREE" and goes by its prefix; of the
  // fixed names only LC_ALL needs the comparison in the loop.
  std::vector<std::string> out = sys::FilterEnvironment(inherited, [&fixed](std::string_view name) {
    std::string upper = Upper(name);
    if (upper.rfind("GIT_", 0) == 0) return true;
    for (const std::string& f : fixed) {
      if (upper == sys::EnvName(f)) return true;
    }
    return false;
  });
  out.insert(out.end(), fixed.begin(), fixed.end());
  return out;
}

base::Result<std::vector<std::string>> filterOptions(std::string_view names) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < names.size()) {
    size_t end = names.find('\0', at);
    // The last name counts even without a closing NUL.
    if (end == std::string_view::npos) end = names.size();
    std::string_view name = names.substr(at, end - at);
    at = end + 1;
    if (name.rfind("filter.", 0) != 0) continue;
    // git splits a "-c" text at its first "=": a name holding one would set
    // another key and leave the driver running.
    if (name.size() > kMaxFilterName || !base::ValidUtf8(name) ||
        name.find_first_of("\r\n=") != std::string_view::npos) {
      // Refuses whatever the last part of the name is, since the key is looked at only afterwards.
      return errGitUnavailable;
    }
    // Splits at the last dot, because a driver name may hold dots itself: "filter.a.b.clean" gives
    // "clean". git lists this part in lower case, so an exact comparison is enough.
    std::string_view key = name.substr(name.rfind('.') + 1);
    if (key == "clean" || key == "smudge" || key == "process") {
      out.push_back("-c");
      // An empty command switches the driver off: "filter.a.b.clean" becomes "filter.a.b.clean=".
      out.push_back(std::string(name) + "=");
    } else if (key == "required") {
      out.push_back("-c");
      // To git, a required filter without a command is an error, so the requirement has to go as
      // well.
      out.push_back(std::string(name) + "=false");
    }
  }
  return out;
}

base::Result<std::string> scopePrefix(std::string_view folder, std::string_view top) {
  if (folder == top) return std::string();
  // The closing slash keeps "/w/app2" from counting as below "/w/app"; a top of "/" has it
  // already. Folder "/w/app/src" under "/w/app" leaves "src" and returns "src/".
  std::string under = top == "/" ? std::string("/") : std::string(top) + "/";
  if (folder.rfind(under, 0) != 0) return errOutOfScope;
  std::string rel(folder.substr(under.size()));
  if (!sys::winpath::IsLocal(rel)) return errOutOfScope;
#if defined(ZARN_OS_WINDOWS)
  for (char& c : rel) {
    if (c == '\\') c = '/';
  }
#endif
  // On Linux "\" is a file-name character: kept, it fails safePath.
  if (!safePath(rel)) return errOutOfScope;
  return rel + "/";
}

}  // namespace internal

base::Result<std::pair<Repository, std::string>> open(const base::Context& ctx, std::string_view folder) {
  if (!sys::path::IsAbs(folder)) return errOutOfScope;
  auto real = sys::ResolveLinks(folder);
  if (!real.ok()) return errOutOfScope;
  auto git = sys::LookPath("git");
  // An absolute path is required, so a relative entry in PATH cannot select a git that depends on
  // the current folder.
  if (!git.ok() || !git->has_value() || !sys::path::IsAbs(**git)) return errGitUnavailable;

  Repository repo;
  repo.folder = std::move(*real);
  repo.git = std::move(**git);
  repo.options = internal::fixedOptions();
  repo.env = internal::gitEnvironment(sys::CurrentEnvironment());

  std::string names;
  ZARN_RETURN_IF_ERROR(repo.run(ctx, kConfigCap, {"config", "--includes", "--null", "--name-only", "--list"}, names));
  ZARN_ASSIGN_OR_RETURN(std::vector<std::string> filters, internal::filterOptions(names));
  repo.options.insert(repo.options.end(), filters.begin(), filters.end());

  std::string top;
  ZARN_RETURN_IF_ERROR(repo.run(ctx, kRevParseCap, {"rev-parse", "--show-toplevel"}, top));
  // Takes off just the one line feed that git adds; a further one would belong to the folder's
  // name.
  if (!top.empty() && top.back() == '\n') top.pop_back();
  if (!top.empty() && top.back() == '\r') top.pop_back();
  // A relative answer cannot hold the absolute folder (and would be
  // resolved against our own working folder).
  if (!sys::path::IsAbs(top)) return errOutOfScope;
  auto real_top = sys::ResolveLinks(top);
  if (!real_top.ok()) return errGitUnavailable;
  ZARN_ASSIGN_OR_RETURN(std::string prefix, internal::scopePrefix(repo.folder, *real_top));
  return std::make_pair(std::move(repo), std::move(prefix));
}

}  // namespace zarn::workspace
