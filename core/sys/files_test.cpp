// Files, confined folders and identities on the shared interface, run on
// Linux and under wine against the real file system.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/base/build_config.h"

#if ZARN_OS_WINDOWS
#include <windows.h>
#endif
#include "core/sys/confined.h"
#include "core/sys/file_identity.h"
#include "core/sys/files.h"
#include "core/sys/path.h"
#include "core/sys/user.h"
#include "tests/support/test_support.h"

namespace zarn::sys {
namespace {

#if ZARN_OS_WINDOWS
// The only file name OpenChosenExecutable accepts here, so each case below either ends in it or
// tests what happens when it does not.
constexpr const char* kChosen = "codex.exe";
#else
constexpr const char* kChosen = "codex";
#endif

// A native program: the test child, copied under the chosen name.
void CopyNative(const std::string& to) {
  // This overload throws when the copy fails, so a missing test child ends the test at once
  // instead of showing up later as a wrong path result.
  std::filesystem::copy_file(ZARN_TEST_CHILD, to, std::filesystem::copy_options::overwrite_existing);
}

// Each folder under the temporary one holds a file or folder that breaks a single rule, while "ok"
// breaks none. A wrong answer therefore points at the rule that failed.
TEST(FilesTest, ChosenExecutableRules) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir.Sub("ok"));
  CopyNative(path::Join(dir.Sub("ok"), kChosen));
  std::filesystem::create_directories(dir.Sub("text"));
  // The name is right but the content is a script, so this case gets past the name and file checks
  // and must be refused for its first bytes.
  testing::WriteFile(path::Join(dir.Sub("text"), kChosen), "#!/bin/sh\n");
  // Makes a folder that itself bears the executable's name, to show that a matching name is not
  // enough.
  std::filesystem::create_directories(path::Join(dir.Sub("folder"), kChosen));
  CopyNative(dir.Sub("other-name"));

  struct Case {
    std::string path;
    // The sentinel that the error must carry, compared by identity through base::Is, because the
    // error text also holds details that vary with the path.
    const base::Sentinel* want;  // null: opens
  };
  // The "x" case names a file that does not exist, yet it must come back as refused and not as
  // missing: the name is judged before the disk is asked. Only a well-formed path with nothing
  // behind it counts as missing.
  const Case cases[] = {
      {path::Join(dir.Sub("ok"), kChosen), nullptr},
      {path::Join(dir.Sub("missing"), kChosen), &kErrPathMissing},
      {path::Join(dir.Sub("ok"), std::string("x") + kChosen), &kErrPathRefused},
      {dir.Sub("other-name"), &kErrPathRefused},
      {path::Join(dir.Sub("text"), kChosen), &kErrPathRefused},
      {path::Join(dir.Sub("folder"), kChosen), &kErrPathRefused},
      {dir.path() + "/./ok/" + kChosen, &kErrPathRefused},  // not in clean form
      {std::string("ok/") + kChosen, &kErrPathRefused},     // relative
  };
  for (const Case& c : cases) {
    auto fd = OpenChosenExecutable(c.path);
    if (c.want == nullptr) {
      ASSERT_TRUE(fd.ok()) << c.path << ": " << fd.error().text();
      char head[2];
      auto n = ReadSome(fd->get(), head, 2);  // at offset 0
      ASSERT_TRUE(n.ok());
      EXPECT_EQ(*n, 2u);
    } else {
      ASSERT_FALSE(fd.ok()) << c.path;
      EXPECT_TRUE(base::Is(fd.error(), *c.want)) << c.path << ": " << fd.error().text();
    }
  }
}

// A lookup that finds nothing is a success holding an empty optional; an error is kept for a name
// that cannot be looked up at all.
TEST(FilesTest, LookPathTakesOnlyAbsoluteFolders) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir.Sub("bin"));
  CopyNative(path::Join(dir.Sub("bin"), kChosen));
#if ZARN_OS_WINDOWS
  const char sep = ';';
#else
  const char sep = ':';
  // Sets the execute bit outright, so that the result does not hang on the mode the copy happened
  // to get.
  std::filesystem::permissions(path::Join(dir.Sub("bin"), kChosen), std::filesystem::perms::owner_all);
#endif
  // The two separators in a row make three entries: "relative", an empty one and the absolute
  // folder. The first two must be passed over without ending the search. On Windows "codex" also
  // has to match codex.exe.
  auto found = LookPathIn("codex", std::string("relative") + sep + sep + dir.Sub("bin"));
  ASSERT_TRUE(found.ok());
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ(path::PathKey(**found), path::PathKey(path::Join(dir.Sub("bin"), kChosen)));
  // Both entries are relative, so nothing may be found whatever the current folder holds.
  auto none = LookPathIn("codex", std::string(".") + sep + "bin");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  EXPECT_FALSE(LookPathIn("", dir.path()).ok());
}

TEST(FilesTest, MakeDirsAndTheUserFolders) {
  testing::TempDir dir;
  const std::string deep = path::Join(dir.path(), path::Join("a", path::Join("b", "c")));
  // None of a, a/b and a/b/c exists yet, so one call has to make three levels.
  ASSERT_TRUE(MakeDirs(deep, 0700).ok());
  EXPECT_TRUE(std::filesystem::is_directory(deep));
  EXPECT_TRUE(MakeDirs(deep, 0700).ok());  // again: nothing to do
  testing::WriteFile(dir.Sub("file"), "x");
  // A plain file stands where a parent folder is needed; the call must report that rather than
  // treat the existing name as done.
  EXPECT_FALSE(MakeDirs(path::Join(dir.Sub("file"), "below"), 0700).ok());

  EXPECT_TRUE(path::IsAbs(WorkingDir()));
  EXPECT_FALSE(CurrentUserId().empty());
  auto config = UserConfigDir();
  ASSERT_TRUE(config.ok()) << config.error().text();
  EXPECT_TRUE(path::IsAbs(*config));
}

// Changes the environment of the whole test process and nothing puts it back, so callers use
// variable names that belong to these tests.
void SetVariable(const char* name, const char* value) {
#if ZARN_OS_WINDOWS
  ::_putenv_s(name, value);
#else
  ::setenv(name, value, 1);
#endif
}

// GetEnv returns an optional, so "set but empty" and "not set" stay apart. Code that falls back to
// a default on nullopt relies on that difference.
TEST(FilesTest, AnEmptyVariableIsSetAndAMissingOneIsNot) {
  SetVariable("ZARN_SYS_TEST_VALUE", "x y");
  EXPECT_EQ(GetEnv("ZARN_SYS_TEST_VALUE"), "x y");
  SetVariable("ZARN_SYS_TEST_EMPTY", "");
#if ZARN_OS_WINDOWS
  // _putenv_s with "" removes the variable; set it empty the Win32 way.
  ::SetEnvironmentVariableW(L"ZARN_SYS_TEST_EMPTY", L"");
#endif
  EXPECT_EQ(GetEnv("ZARN_SYS_TEST_EMPTY"), "");
  EXPECT_EQ(GetEnv("ZARN_SYS_TEST_NEVER_SET"), std::nullopt);
}

// Examine has two layers: the outer result says whether the question could be answered, the inner
// optional whether the name exists. A missing name is a good answer for Examine but an error for
// OpenRead.
TEST(ConfinedTest, ExamineOpenAndIdentity) {
  testing::TempDir dir;
  testing::WriteFile(dir.Sub("file"), "content");
  testing::WriteFile(dir.Sub("empty"), "");
  std::filesystem::create_directories(dir.Sub("sub"));
  auto root = ConfinedDir::Open(dir.path());
  ASSERT_TRUE(root.ok()) << root.error().text();

  struct Case {
    std::string name;
    bool exists;
    FileInfo::Kind kind;
    // Compared for regular files alone; the 0 given for the folder and the missing name is a
    // filler.
    uint64_t size;
  };
  const Case cases[] = {
      {"file", true, FileInfo::Kind::kRegular, 7},
      {"empty", true, FileInfo::Kind::kRegular, 0},
      {"sub", true, FileInfo::Kind::kDirectory, 0},
      {"missing", false, FileInfo::Kind::kOther, 0},
  };
  for (const Case& c : cases) {
    auto st = root->Examine(c.name);
    ASSERT_TRUE(st.ok()) << c.name << ": " << st.error().text();
    ASSERT_EQ(st->has_value(), c.exists) << c.name;
    // Past this point the inner optional is dereferenced, which an absent entry would not allow.
    if (!c.exists) continue;
    EXPECT_EQ((*st)->kind, c.kind) << c.name;
    if (c.kind == FileInfo::Kind::kRegular) {
      EXPECT_EQ((*st)->size, c.size) << c.name;
    }
  }

  auto fd = root->OpenRead("file");
  ASSERT_TRUE(fd.ok()) << fd.error().text();
  char buf[16];
  auto n = ReadSome(fd->get(), buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  // ReadSome adds no terminator, so the string is built from the count: 7 of the 16 bytes.
  EXPECT_EQ(std::string(buf, *n), "content");
  auto opened = Inspect(fd->get());
  ASSERT_TRUE(opened.ok());
  // Ties the two routes together: what is learned from the open handle and what is learned by name
  // must describe the same file, and a neighbour in the same folder must not match.
  EXPECT_TRUE(opened->sameFile(**root->Examine("file")));
  EXPECT_FALSE(opened->sameFile(**root->Examine("empty")));

  auto missing = root->OpenRead("missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(KindOf(missing.error()), OsKind::kNotFound);
  EXPECT_TRUE(root->OpenDir("sub").ok());
  // OpenDir must fail on a regular file, so that a returned handle stands for a folder.
  EXPECT_FALSE(root->OpenDir("file").ok());
}

TEST(ConfinedTest, ExclusiveCreateHardLinksAndRemoval) {
  testing::TempDir dir;
  auto root = ConfinedDir::Open(dir.path());
  ASSERT_TRUE(root.ok());
  auto made = root->CreateExclusive("new");
  ASSERT_TRUE(made.ok()) << made.error().text();
  ASSERT_TRUE(WriteAll(made->get(), "data").ok());
  // Closes the new file first, so the steps below work on names and not on a file this test still
  // holds open.
  made->reset();
  // The name is taken now, and an exclusive create must say so instead of opening or emptying the
  // existing file.
  auto again = root->CreateExclusive("new");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(KindOf(again.error()), OsKind::kExists);

  ASSERT_TRUE(root->Link("new", "alias").ok());
  auto a = root->Examine("new"), b = root->Examine("alias");
  ASSERT_TRUE(a.ok() && b.ok() && a->has_value() && b->has_value());
  EXPECT_TRUE((*a)->sameFile(**b));
  // Two names for one file give a link count of 2; after "new" is removed the count drops to 1 and
  // the 4 bytes of "data" stay reachable through "alias".
  EXPECT_EQ((*a)->links, 2u);
  // Linking onto a taken name must fail even though both names already lead to the same file.
  auto twice = root->Link("new", "alias");
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(KindOf(twice.error()), OsKind::kExists);

  ASSERT_TRUE(root->Remove("new").ok());
  EXPECT_FALSE(root->Examine("new")->has_value());
  auto left = root->Examine("alias");
  ASSERT_TRUE(left.ok() && left->has_value());
  EXPECT_EQ((*left)->links, 1u);
  EXPECT_EQ((*left)->size, 4u);
  auto missing = root->Remove("missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(KindOf(missing.error()), OsKind::kNotFound);
  // A name that would leave the folder is rejected as invalid, not as existing, although ".." is
  // always there.
  EXPECT_EQ(KindOf(root->CreateExclusive("..").error()), OsKind::kInvalid);
}

TEST(FilesTest, VolumeQueriesAndFinalPath) {
  testing::TempDir dir;
  auto free = FreeSpace(dir.path());
  ASSERT_TRUE(free.ok()) << free.error().text();
  EXPECT_GT(*free, 0u);
  auto remote = IsNetworkLocation(dir.path());
  ASSERT_TRUE(remote.ok()) << remote.error().text();
  // Holds as long as the temporary folder lies on a local disk.
  EXPECT_FALSE(*remote);
  // The volume is asked through the path itself, so a missing folder is an error and is not
  // answered for its parent.
  EXPECT_FALSE(FreeSpace(dir.Sub("missing")).ok());

  std::filesystem::create_directories(dir.Sub("sub"));
  testing::WriteFile(path::Join(dir.Sub("sub"), "f"), "x");
  auto root = ConfinedDir::Open(dir.Sub("sub"));
  ASSERT_TRUE(root.ok());
  auto at = FinalPath(root->fd());
  ASSERT_TRUE(at.ok()) << at.error().text();
  // The temporary folder itself may lie behind a link: compare what it resolves to.
  auto top = ConfinedDir::Open(dir.path());
  ASSERT_TRUE(top.ok());
  auto base = FinalPath(top->fd());
  ASSERT_TRUE(base.ok());
  EXPECT_EQ(path::PathKey(*at), path::PathKey(path::Join(*base, "sub")));
  auto file = root->OpenRead("f");
  ASSERT_TRUE(file.ok());
  auto filePath = FinalPath(file->get());
  ASSERT_TRUE(filePath.ok());
  // The expected value is built on the resolved folder path, so a link above the temporary folder
  // changes both sides alike.
  EXPECT_EQ(path::PathKey(*filePath), path::PathKey(path::Join(*at, "f")));
}

TEST(ConfinedTest, NamesMustBeOnePlainElement) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir.Sub("sub"));
  auto root = ConfinedDir::Open(dir.Sub("sub"));
  ASSERT_TRUE(root.ok());
  // The last name is built with an explicit length of 3. Without it the string would end at the
  // NUL and become "a", a valid name. "../sub" leads back to the opened folder itself, which
  // exists, so its refusal can only come from the form of the name.
  for (std::string name : {std::string(""), std::string("."), std::string(".."), std::string("../sub"),
                           std::string("a/b"), std::string("a\0b", 3)}) {
    auto st = root->Examine(name);
    ASSERT_FALSE(st.ok()) << name;
    EXPECT_EQ(KindOf(st.error()), OsKind::kInvalid) << name;
    EXPECT_FALSE(root->OpenRead(name).ok()) << name;
    EXPECT_FALSE(root->OpenDir(name).ok()) << name;
  }
}

TEST(ConfinedTest, WalkStopsWhereThePathStops) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir.Sub("a"));
  testing::WriteFile(path::Join(dir.Sub("a"), "f"), "x");
  struct Case {
    std::string path;
    Walk::Stop stop;
    // True in just the case where the walk reaches the end on a folder. For a/missing it is false,
    // although the last thing found, a, is a folder.
    bool lastIsFolder;
  };
  // A missing last element and a file used as a folder are told apart: a/missing stops at
  // kMissing, a/f/below at kNotFolder because f exists. A relative path is not walked at all and
  // gives kFailed.
  const Case cases[] = {
      {dir.Sub("a"), Walk::Stop::kEnd, true},
      {path::Join(dir.Sub("a"), "f"), Walk::Stop::kEnd, false},
      {path::Join(dir.Sub("a"), "missing"), Walk::Stop::kMissing, false},
      {path::Join(path::Join(dir.Sub("a"), "f"), "below"), Walk::Stop::kNotFolder, false},
      {"relative", Walk::Stop::kFailed, false},
  };
  for (const Case& c : cases) {
    Walk w = WalkWithoutLinks(c.path);
    EXPECT_EQ(w.stop, c.stop) << c.path;
    EXPECT_EQ(w.lastIsFolder, c.lastIsFolder) << c.path;
  }
}

TEST(FileIdentityTest, SameObjectSameIdentityAndANewOneDiffers) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir.Sub("p"));
  auto first = FolderIdentity(dir.Sub("p"));
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_TRUE(first->folder);
  auto again = FolderIdentity(dir.Sub("p"));
  ASSERT_TRUE(again.ok());
  // Two separate lookups of an untouched folder must compare equal, or a stored identity could
  // never be recognised again.
  EXPECT_EQ(*first, *again);
  // Another folder made at the same path (an index may even be reused).
  std::filesystem::remove(dir.Sub("p"));
  // Made between the removal and the new "p", so that an index just given up can go to "q"
  // instead.
  std::filesystem::create_directories(dir.Sub("q"));
  std::filesystem::create_directories(dir.Sub("p"));
  auto later = FolderIdentity(dir.Sub("p"));
  ASSERT_TRUE(later.ok());
  EXPECT_NE(*first, *later);

  testing::WriteFile(dir.Sub("f"), "x");
  auto file = FolderIdentity(dir.Sub("f"));
  ASSERT_FALSE(file.ok());
  // An existing file and a missing path fail with different kinds, so a caller can tell them apart
  // without reading the text.
  EXPECT_EQ(KindOf(file.error()), OsKind::kNotFolder);
  auto missing = FolderIdentity(dir.Sub("missing"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(KindOf(missing.error()), OsKind::kNotFound);
  EXPECT_FALSE(FolderIdentity("relative").ok());
}

}  // namespace
}  // namespace zarn::sys
