// Which Codex executable the engine runs: the user's pinned choice
// (path + SHA-256, re-hashed at every start and started through the very
// descriptor that was hashed) or the one found by `locate`.
//
//   auto r = resolve(ctx, CodexExecutable{path, sha});   // path to start + pinned file
//
// Thread-safe (pure functions over the file system and environment).
// Errors: errCodexMissing, errCodexPath, errCodexChanged.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/mutex.h"
#include "core/sys/fd.h"
#include "core/sys/file_identity.h"

namespace zarn::sys {
struct ProcessSpec;
}

namespace zarn::session {

struct CodexExecutable {
  std::string Path;    // absolute path of the chosen file; empty = automatic discovery
  std::string SHA256;  // lower-case hex digest taken when it was chosen
};

// The chosen-file rules: an absolute, clean path to a local native file
// named as the platform's Codex, reached through no link. Missing gives
// errCodexMissing; every other refusal errCodexPath.
base::Result<sys::Fd> openChosenCodex(const std::string& path);

struct Fingerprinted {
  sys::Fd file;
  std::string sha256;
};
base::Result<Fingerprinted> executableFingerprint(const std::string& path);

struct Inspected {
  std::string path;
  std::string sha256;
};
// The picker's check: the rules and the digest, the file closed again.
base::Result<Inspected> InspectCodexExecutable(const std::string& path);

struct Resolved {
  std::string path;
  std::optional<sys::Fd> file;  // the pinned file, kept open until the handshake ends
};

// The digest of a pinned file, kept while the file's version (device, inode,
// birth time, size, change time, read from the opened descriptor) stays the
// same, so that a restart does not hash hundreds of megabytes again; any
// difference hashes again. Thread-safe.
class DigestMemo {
 public:
  // The digest of the open file `fd`, from the memo or hashed now.
  base::Result<std::string> digest(const std::string& path, sys::NativeFile fd) ZARN_EXCLUDES(mu_);
  // How many times a file was hashed, for tests.
  int hashes() const ZARN_EXCLUDES(mu_);

 private:
  mutable base::Mutex mu_;
  std::string path_ ZARN_GUARDED_BY(mu_);
  std::optional<sys::FileVersion> version_ ZARN_GUARDED_BY(mu_);
  std::string sha256_ ZARN_GUARDED_BY(mu_);
  int hashes_ ZARN_GUARDED_BY(mu_) = 0;
};

// With a memo, a pinned file whose version is unchanged is not hashed again.
base::Result<Resolved> resolve(const base::Context& ctx, const CodexExecutable& exe, DigestMemo* memo = nullptr);

// ZARN_CODEX_PATH, then PATH, then the Store lookup (none on Linux).
base::Result<std::string> locate(const base::Context& ctx);
std::string discover(const base::Context& ctx);

// Codex's home folder: CODEX_HOME when set, else ~/.codex; "" unless absolute.
std::string nativeHome();

// The environment a Codex child gets: this process's, without Codex's
// per-turn variables and without every ZARN_ name (names compared in upper case).
std::vector<std::string> codexEnvironment(const std::vector<std::string>& env);

// The prepared (not started) app-server command: "app-server" and the extra
// arguments, the data folder as working folder, the filtered environment.
sys::ProcessSpec codexCommand(const std::string& path, const std::string& dir,
                              const std::vector<std::string>& extra);

}  // namespace zarn::session
