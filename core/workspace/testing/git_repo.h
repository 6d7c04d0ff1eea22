// Scratch git repositories made by the real git, for the tests of
// core/workspace. Only for tests.
//
//   testing::GitRepo repo;                 // an empty repository on "main"
//   repo.Write("src/a.txt", "one\n");
//   repo.Sh("git add -A && git commit -qm one");
//
// One test thread at a time.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/sys/environment.h"
#include "core/sys/files.h"
#include "core/sys/link_stat.h"
#include "core/sys/process.h"
#include "tests/support/test_support.h"

namespace zarn::workspace::testing {

// Runs sh -c script in dir with the given environment: (exit code, stdout and stderr).
inline std::pair<int, std::string> RunShell(const std::string& dir, const std::string& script,
                                            const std::vector<std::string>& env) {
  sys::ProcessSpec spec;
  spec.path = "/bin/sh";
  spec.argv = {"sh", "-c", "{ " + script + "\n} 2>&1"};
  spec.cwd = dir;
  spec.env = env;
  spec.pipe_stdin = false;
  auto p = sys::Process::Start(spec);
  if (!p.ok()) return {-1, p.error().text()};
  sys::Fd out = (*p)->TakeStdout();
  std::string text;
  char buf[65536];
  for (;;) {
    auto n = sys::ReadSome(out.get(), buf, sizeof buf);
    if (!n.ok() || *n == 0) break;
    text.append(buf, *n);
  }
  return {(*p)->Wait(), text};
}

// The environment the fixtures run git in: no user or system configuration
// and a fixed identity, so that the machine's settings never shape a test.
inline std::vector<std::string> FixtureEnvironment() {
  std::vector<std::string> env = sys::FilterEnvironment(sys::CurrentEnvironment(), [](std::string_view name) {
    return name.rfind("GIT_", 0) == 0 || name == "LC_ALL";
  });
  for (const char* e : {"GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null", "GIT_AUTHOR_NAME=Zarn Test",
                        "GIT_AUTHOR_EMAIL=test@zarn.invalid", "GIT_COMMITTER_NAME=Zarn Test",
                        "GIT_COMMITTER_EMAIL=test@zarn.invalid", "LC_ALL=C"}) {
    env.emplace_back(e);
  }
  return env;
}

class GitRepo {
 public:
  // A fresh repository at the top of a temporary folder, on branch "main".
  GitRepo() : GitRepo(true) {}
  explicit GitRepo(bool init) {
    auto real = sys::ResolveLinks(dir_.path());
    path_ = real.ok() ? *real : dir_.path();
    if (init) Sh("git init -q -b main .");
  }
  GitRepo(const GitRepo&) = delete;
  GitRepo& operator=(const GitRepo&) = delete;

  // The repository's folder, links resolved.
  const std::string& path() const { return path_; }
  std::string Sub(const std::string& rel) const { return path_ + "/" + rel; }

  // Runs script with sh in the folder; the test fails when it fails.
  std::string Sh(const std::string& script) const {
    auto [code, out] = RunShell(path_, "set -e\n" + script, FixtureEnvironment());
    EXPECT_EQ(code, 0) << script << "\n" << out;
    return out;
  }

  // Writes a file, creating its folders.
  void Write(const std::string& rel, const std::string& data) const {
    std::string full = Sub(rel);
    auto slash = full.rfind('/');
    EXPECT_TRUE(sys::MakeDirs(full.substr(0, slash), 0755).ok());
    zarn::testing::WriteFile(full, data);
  }

 private:
  zarn::testing::TempDir dir_;
  std::string path_;
};

}  // namespace zarn::workspace::testing
