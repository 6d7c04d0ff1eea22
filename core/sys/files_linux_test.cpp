/*
 * Exercises the file functions on real trees below a temporary folder. The ChosenExecutable
 * fixture builds one acceptable executable beside many near misses, and a table of paths states
 * which outcome each must have. The Folder fixture starts empty for lookup, link and MakeDirs
 * tests. Some tests change process-wide state such as the umask, working folder or environment,
 * and put it back before checking results, so that a failed assertion does not leave it altered.
 */
#include "core/sys/files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/sys/internal/remote_fs.h"
#include "tests/support/test_support.h"

namespace zarn::sys {
namespace {

namespace fs = std::filesystem;

// Creates the parent folders and replaces an earlier copy, so tests can place a real ELF program
// at any path.
void CopyExecutable(const std::string& from, const std::string& to) {
  fs::create_directories(fs::path(to).parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  ::chmod(to.c_str(), 0755);
}

// A tree with one good codex and the ways to get it wrong.
class ChosenExecutable : public ::testing::Test {
 protected:
  void SetUp() override {
    // Canonical, so that no link above the temporary folder spoils the walk.
    root_ = fs::canonical(tmp_.path()).string();
    CopyExecutable("/bin/true", At("bin/codex"));
    CopyExecutable("/bin/true", At("bin/codex2"));
    CopyExecutable("/bin/true", At("bin/codex.exe"));
    fs::create_directory_symlink(At("bin"), At("linked"));
    fs::create_directories(At("final"));
    // All folders on this path are real and its target is acceptable, so only the link in the last
    // element can cause the refusal.
    fs::create_symlink(At("bin/codex"), At("final/codex"));
    fs::create_directories(At("dir/codex"));
    fs::create_directories(At("empty"));
    testing::WriteFile(At("plain"), "x");
    fs::create_directories(At("script"));
    // The kernel could run this script, so a refusal shows that the ELF magic is required, not
    // just the execute bit.
    testing::WriteFile(At("script/codex"), "#!/bin/sh\nexit 0\n");
    ::chmod(At("script/codex").c_str(), 0755);
    fs::create_directories(At("short"));
    // The literal is split because E is a hex digit and would join the \x7f escape. The file holds
    // three of the four magic bytes.
    testing::WriteFile(At("short/codex"), "\x7f" "EL");
    fs::create_directories(At("fifo"));
    // No writer ever opens this FIFO, so a plain blocking open for reading would hang the test.
    ASSERT_EQ(::mkfifo(At("fifo/codex").c_str(), 0644), 0);
  }
  std::string At(const std::string& rel) const { return root_ + "/" + rel; }

  testing::TempDir tmp_;
  std::string root_;
};

enum class Want { kOpen, kMissing, kRefused };

TEST_F(ChosenExecutable, OpensOnlyALocalNativeFileNamedCodexThroughPlainFolders) {
  const struct {
    std::string path;
    Want want;
  } cases[] = {
      {At("bin/codex"), Want::kOpen},
      {At("linked/codex"), Want::kRefused},    // a link in the chain
      {At("final/codex"), Want::kRefused},     // the file itself is a link
      {At("nowhere/codex"), Want::kMissing},
      {At("empty/codex"), Want::kMissing},
      {At("plain/codex"), Want::kMissing},     // a file where a folder should be
      {At("dir/codex"), Want::kRefused},       // a folder named codex
      {At("script/codex"), Want::kRefused},    // no ELF header
      {At("short/codex"), Want::kRefused},
      {At("fifo/codex"), Want::kRefused},      // must not block either
      {At("bin/codex2"), Want::kRefused},      // other names
      {At("bin/codex.exe"), Want::kRefused},
      {At("bin/../bin/codex"), Want::kRefused},  // not in clean form
      {root_ + "//bin/codex", Want::kRefused},
      {At("bin/codex/"), Want::kRefused},
      {"bin/codex", Want::kRefused},           // relative
      {"/", Want::kRefused},
      {"", Want::kRefused},
  };
  for (const auto& c : cases) {
    base::Result<Fd> got = OpenChosenExecutable(c.path);
    switch (c.want) {
      case Want::kOpen:
        // The error text is evaluated only when the expectation fails, so a successful result is
        // never asked for its error.
        EXPECT_TRUE(got.ok()) << c.path << ": " << got.error().text();
        break;
      case Want::kMissing:
        // Must stop here on success, since the next line reads the error.
        ASSERT_FALSE(got.ok()) << c.path;
        EXPECT_TRUE(base::Is(got.error(), kErrPathMissing)) << c.path << ": " << got.error().text();
        break;
      case Want::kRefused:
        ASSERT_FALSE(got.ok()) << c.path;
        EXPECT_TRUE(base::Is(got.error(), kErrPathRefused)) << c.path << ": " << got.error().text();
        break;
    }
  }
}

TEST_F(ChosenExecutable, TheDescriptorIsReadOnlyCloseOnExecAtTheStart) {
  base::Result<Fd> got = OpenChosenExecutable(At("bin/codex"));
  ASSERT_TRUE(got.ok());
  int fd = got->get();
  // O_RDONLY is 0 on Linux, so equality proves both that access is read-only and that O_NONBLOCK
  // has been cleared.
  EXPECT_EQ(::fcntl(fd, F_GETFL) & (O_ACCMODE | O_NONBLOCK), O_RDONLY);
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  // Reading the magic must not have moved the offset, or a digest would miss the first four bytes.
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 0);
  // The whole file reads through it, as the digest needs.
  std::string content;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) content.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(content, testing::ReadFile("/bin/true"));
}

TEST_F(ChosenExecutable, AnUnsearchableFolderIsRefused) {
  // Root ignores the missing search permission, so the refusal could not be seen.
  if (::geteuid() == 0) GTEST_SKIP() << "root searches every folder";
  fs::create_directories(At("locked/in"));
  CopyExecutable("/bin/true", At("locked/in/codex"));
  ::chmod(At("locked").c_str(), 0);
  // The mode-0 folder can be opened with O_PATH, but looking up "in" inside it fails with EACCES,
  // which counts as refused rather than missing. The mode is restored before the assertions so
  // that the tree can be removed.
  base::Result<Fd> got = OpenChosenExecutable(At("locked/in/codex"));
  ::chmod(At("locked").c_str(), 0755);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(base::Is(got.error(), kErrPathRefused));
}

TEST(RemoteFileSystem, NetworkTypesAreRemoteAndLocalOnesAreNot) {
  const struct {
    uint64_t type;
    bool remote;
  } cases[] = {
      {0x6969, true},      {0x517B, true},      {0xFE534D42, true}, {0xFF534D42, true},
      {0xEF53, false},     {0x58465342, false}, {0x9123683E, false},  // ext4, xfs, btrfs
      {0x01021994, false}, {0x794C7630, false},                       // tmpfs, overlay
  };
  for (const auto& c : cases) EXPECT_EQ(internal::IsRemoteFileSystem(c.type), c.remote) << std::hex << c.type;
}

class Folder : public ::testing::Test {
 protected:
  // The canonical root lets expected paths be compared as plain strings.
  void SetUp() override { root_ = fs::canonical(tmp_.path()).string(); }
  std::string At(const std::string& rel) const { return root_ + "/" + rel; }
  testing::TempDir tmp_;
  std::string root_;
};

TEST_F(Folder, LookPathTakesOnlyAbsoluteExecutableMatches) {
  fs::create_directories(At("noexec"));
  testing::WriteFile(At("noexec/tool"), "#!/bin/sh\n");
  ::chmod(At("noexec/tool").c_str(), 0644);
  // A folder normally has execute bits as well, so only the regular-file test keeps this one from
  // matching.
  fs::create_directories(At("isdir/tool"));
  CopyExecutable("/bin/true", At("good/tool"));
  CopyExecutable("/bin/true", At("rel/tool"));
  CopyExecutable("/bin/true", At("tool"));

  // Relative entries ("", ".", "rel") would match from this folder: skipped.
  std::string cwd = fs::current_path();
  // Each relative entry now has a real match below the current folder, so an empty result proves
  // that it was skipped and not merely searched in vain.
  ASSERT_EQ(::chdir(root_.c_str()), 0);
  auto none = LookPathIn("tool", ":.:rel:" + At("noexec") + ":" + At("isdir"));
  // The root also holds a tool, so getting good/tool shows that the first match wins. The trailing
  // slash in "good/" must not be doubled in the result.
  auto found = LookPathIn("tool", "rel:" + At("noexec") + ":" + At("good/") + ":" + root_);
  auto relative_name = LookPathIn("rel/tool", "");
  ASSERT_EQ(::chdir(cwd.c_str()), 0);

  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->value_or(""), At("good/tool"));
  ASSERT_TRUE(relative_name.ok());
  EXPECT_FALSE(relative_name->has_value());

  auto absolute_name = LookPathIn(At("good/tool"), "");
  ASSERT_TRUE(absolute_name.ok());
  EXPECT_EQ(absolute_name->value_or(""), At("good/tool"));
  // An empty name is an error, unlike a name that is simply not found.
  EXPECT_FALSE(LookPathIn("", "/bin").ok());

  auto sh = LookPath("sh");  // the real PATH
  ASSERT_TRUE(sh.ok());
  ASSERT_TRUE(sh->has_value());
  // The folder of sh varies between systems, so only the ending and the leading slash are checked.
  EXPECT_EQ(sh->value().substr(sh->value().size() - 3), "/sh");
  EXPECT_EQ(sh->value()[0], '/');
}

TEST_F(Folder, IsRegularOrNonDirFollowsLinks) {
  testing::WriteFile(At("file"), "x");
  fs::create_directories(At("dir"));
  fs::create_symlink(At("file"), At("to-file"));
  fs::create_directory_symlink(At("dir"), At("to-dir"));
  fs::create_symlink(At("gone"), At("dangling"));
  EXPECT_TRUE(IsRegularOrNonDir(At("file")));
  EXPECT_TRUE(IsRegularOrNonDir(At("to-file")));
  // A device is not a regular file, but it passes because only directories are excluded.
  EXPECT_TRUE(IsRegularOrNonDir("/dev/null"));
  EXPECT_FALSE(IsRegularOrNonDir(At("dir")));
  EXPECT_FALSE(IsRegularOrNonDir(At("to-dir")));
  // stat fails on a link without a target, so it gives the same answer as a missing path.
  EXPECT_FALSE(IsRegularOrNonDir(At("dangling")));
  EXPECT_FALSE(IsRegularOrNonDir(At("missing")));
  EXPECT_FALSE(IsRegularOrNonDir(""));
}

mode_t ModeOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // Drops the file type and keeps the permission, setuid, setgid and sticky bits.
  return st.st_mode & 07777;
}

TEST_F(Folder, MakeDirsCreatesTheChainAndSetsTheModeOnlyOnWhatItMade) {
  // With this umask, mkdir turns 0750 into 0700. The parents keep that, and only the final folder
  // gets its group bits back through fchmod.
  mode_t old_mask = ::umask(077);
  base::Status made = MakeDirs(At("a/b/c"), 0750);
  ::umask(old_mask);
  ASSERT_TRUE(made.ok()) << made.error().text();
  EXPECT_EQ(ModeOf(At("a/b/c")), 0750u);  // chmod'ed past the umask
  EXPECT_EQ(ModeOf(At("a/b")), 0700u);    // parents: mode less the umask

  fs::create_directories(At("existing"));
  ::chmod(At("existing").c_str(), 0755);
  // Succeeds without touching the mode, because the folder was there before the call.
  ASSERT_TRUE(MakeDirs(At("existing"), 0700).ok());
  EXPECT_EQ(ModeOf(At("existing")), 0755u);
  // Cleans to the a/b/c made above, so nothing new is created.
  ASSERT_TRUE(MakeDirs(At("existing/../a//b/c/"), 0700).ok());

  fs::create_directory_symlink(At("existing"), At("via-link"));
  EXPECT_TRUE(MakeDirs(At("via-link/new"), 0700).ok());
  EXPECT_TRUE(fs::is_directory(At("existing/new")));

  testing::WriteFile(At("file"), "x");
  // mkdir on "file" gives EEXIST and stat finds no folder, so ENOTDIR is reported before "sub" is
  // tried.
  base::Status through_file = MakeDirs(At("file/sub"), 0700);
  ASSERT_FALSE(through_file.ok());
  EXPECT_EQ(ErrnoOf(through_file.error()), ENOTDIR);
  EXPECT_FALSE(MakeDirs(At("file"), 0700).ok());
  EXPECT_FALSE(MakeDirs("", 0700).ok());
}

TEST(Environment, GetEnvTellsUnsetFromEmptyAndHomeIsAbsolute) {
  const char* kName = "ZARN_SYS_TEST_VARIABLE";
  ::unsetenv(kName);
  EXPECT_FALSE(GetEnv(kName).has_value());
  ::setenv(kName, "", 1);
  EXPECT_EQ(GetEnv(kName), std::optional<std::string>(""));
  ::setenv(kName, "a=b", 1);
  EXPECT_EQ(GetEnv(kName), std::optional<std::string>("a=b"));
  ::unsetenv(kName);

  // GetEnv returns a copy, so this value survives the setenv below.
  std::optional<std::string> home = GetEnv("HOME");
  ::setenv("HOME", "relative", 1);  // not usable: the password database answers
  std::string fallback = HomeDir();
  if (home) {
    ::setenv("HOME", home->c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
  ASSERT_FALSE(fallback.empty());
  EXPECT_EQ(fallback[0], '/');
  // An unset or relative HOME would take the fallback again, so the comparison holds only for an
  // absolute one.
  if (home && !home->empty() && (*home)[0] == '/') {
    EXPECT_EQ(HomeDir(), *home);
  }
}

}  // namespace
}  // namespace zarn::sys
