// Shared test helpers. Only for tests.
#pragma once

#include <string>

namespace zarn::testing {

// The repository's top folder.
std::string SourceDir();
// The scripted fake app-server (an executable named "codex").
std::string FakeCodexPath();
// The native Codex binary that npm installed; empty when it is missing.
std::string RealCodexPath();

// A fresh folder under the system's temporary folder, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // path() joined with name by the platform's separator.
  std::string Sub(const std::string& name) const;

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& data);

}  // namespace zarn::testing

namespace zarn::testing {

// Runs fn in a forked child whose real, effective and saved uid (and gid)
// are `uid`, yet which may still pass through folders it could not enter
// (CAP_DAC_OVERRIDE kept), so a test reaches our 0700 runtime folder as
// another user. Answers fn's result as the child's exit code, or -1 when
// this process cannot switch users (not root). Only async-safe work in fn.
int RunAsOtherUser(unsigned uid, int (*fn)(void*), void* arg);

}  // namespace zarn::testing
