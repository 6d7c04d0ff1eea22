/*
 * Decides which Codex file is run and what surroundings it gets. A pinned choice is opened, hashed
 * through that same descriptor and compared with the stored digest; without a pin, the environment
 * variable and then PATH are searched, and nothing is hashed. Opening and hashing are shared by
 * resolve and the picker's check, so both apply the same rules. The home folder and the child's
 * environment are worked out separately and keep no state.
 */
#include "core/session/executable.h"

#include <algorithm>
#include <cctype>

#include "core/base/crypto.h"
#include "core/base/encoding.h"
#include "core/session/errors.h"
#include "core/sys/files.h"
#include "core/sys/path.h"

namespace zarn::session {
namespace {

std::string trimmed(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n\f\v");
  // Text made only of whitespace ends here, so a variable set to blanks counts as unset in locate.
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

base::Result<sys::Fd> openChosenCodex(const std::string& path) {
  auto fd = sys::OpenChosenExecutable(path);
  if (fd.ok()) return std::move(*fd);
  // Only a missing file gets its own error; a link, a wrong name or a failed open all become
  // errCodexPath.
  if (base::Is(fd.error(), sys::kErrPathMissing)) return errCodexMissing;
  return errCodexPath;
}

base::Result<Fingerprinted> executableFingerprint(const std::string& path) {
  ZARN_ASSIGN_OR_RETURN(sys::Fd fd, openChosenCodex(path));
  base::Sha256Hasher hasher;
  std::string buf(1 << 16, '\0');
  uint64_t offset = 0;
  for (;;) {
    // Each read names its offset, and the offset grows by what was really read, so short reads do
    // no harm. With the 65536-byte buffer filled each time, a 150000-byte file takes reads of
    // 65536, 65536 and 18928, then one of 0 that ends the loop.
    auto n = sys::ReadAt(fd.get(), buf.data(), buf.size(), offset);
    if (!n.ok()) return errCodexPath;
    if (*n == 0) break;
    hasher.Update(buf.data(), *n);
    offset += *n;
  }
  auto d = hasher.Finish();
  return Fingerprinted{std::move(fd),
                       base::HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()))};
}

base::Result<Inspected> InspectCodexExecutable(const std::string& path) {
  ZARN_ASSIGN_OR_RETURN(Fingerprinted f, executableFingerprint(path));
  return Inspected{path, f.sha256};
}

base::Result<Resolved> resolve(const base::Context& ctx, const CodexExecutable& exe) {
  if (!exe.Path.empty()) {
    ZARN_ASSIGN_OR_RETURN(Fingerprinted f, executableFingerprint(exe.Path));
    // Compared as text, so the stored digest has to use the same letter case as HexEncode.
    if (f.sha256 != exe.SHA256) return errCodexChanged;
    return Resolved{exe.Path, std::move(f.file)};
  }
  // A digest without a path is a broken pin. Falling through to discovery would run a file nobody
  // had chosen.
  if (!exe.SHA256.empty()) return errCodexPath;
  ZARN_ASSIGN_OR_RETURN(std::string found, locate(ctx));
  return Resolved{found, std::nullopt};
}

base::Result<std::string> locate(const base::Context& ctx) {
  std::string env = trimmed(sys::GetEnv("ZARN_CODEX_PATH").value_or(""));
  // Once the variable is set it decides alone: a bad value is an error and does not fall back to
  // PATH.
  if (!env.empty()) {
    if (sys::path::IsAbs(env) && sys::IsRegularOrNonDir(env)) return env;
    return errCodexMissing;
  }
  if (auto found = sys::LookPath("codex"); found.ok() && *found && sys::path::IsAbs(**found)) {
    return **found;
  }
  if (std::string d = discover(ctx); !d.empty()) return d;
  return errCodexMissing;
}

// The Codex desktop app's package lookup exists only on Windows.
std::string discover(const base::Context&) { return ""; }

std::string nativeHome() {
  std::string home = sys::GetEnv("CODEX_HOME").value_or("");
  if (home.empty()) {
    std::string user = sys::HomeDir();
    if (user.empty()) return "";
    home = sys::path::Join(user, ".codex");
  }
  std::string p = sys::path::NativeProject(home);
  return sys::path::IsAbs(p) ? p : "";
}

std::vector<std::string> codexEnvironment(const std::vector<std::string>& env) {
  static const char* const kRemoved[] = {"CODEX_TURN_ID", "CODEX_THREAD_ID", "CODEX_APP_SERVER_WS_URL",
                                         "CODEX_INTERNAL_ORIGINATOR_OVERRIDE"};
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const std::string& entry : env) {
    // An entry without '=' gives npos here, so the whole entry is taken as the name.
    std::string name = entry.substr(0, entry.find('='));
    // Only the copied name is changed; the entry is passed on as it was. So zarn_x=1 is dropped,
    // while ZARNX=1 stays because the prefix includes the underscore.
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    bool drop = name.rfind("ZARN_", 0) == 0;
    for (const char* r : kRemoved) drop = drop || name == r;
    if (!drop) out.push_back(entry);
  }
  return out;
}

}  // namespace zarn::session
