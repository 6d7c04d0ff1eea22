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
