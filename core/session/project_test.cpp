/*
 * Checks the project folder rules against a real directory tree, and the comparison of two folders
 * against plain path strings. The fixture builds the tree in a temporary directory before each of
 * its tests, and At turns a relative name into an absolute path below it. Each table runs through
 * one loop whose failure message prints the inputs, so a new case is one more row.
 */
#include "core/session/project.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/test_support.h"

namespace zarn::session {
namespace {

namespace fs = std::filesystem;

// root/
//   app/             the project
//     src/main.c
//     link -> ../elsewhere
//     filelink -> src/main.c
//   elsewhere/
//   applink -> app
//   App2/
class ProjectFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // The root must be canonical: projectReady refuses a link anywhere in the chain, so a
    // temporary directory reached through a link would fail even the plain app row.
    root_ = fs::canonical(tmp_.path()).string();
    fs::create_directories(At("app/src"));
    fs::create_directories(At("elsewhere"));
    fs::create_directories(At("App2"));
    zarn::testing::WriteFile(At("app/src/main.c"), "int main;");
    // A relative link target resolves from the link's own folder, so app/link leads to
    // root/elsewhere, outside the project.
    fs::create_directory_symlink("../elsewhere", At("app/link"));
    fs::create_symlink("src/main.c", At("app/filelink"));
    fs::create_directory_symlink(At("app"), At("applink"));
  }
  std::string At(const std::string& rel) const { return root_ + "/" + rel; }

  zarn::testing::TempDir tmp_;
  std::string root_;
};

TEST_F(ProjectFolder, ReadyOnlyForARealFolderChain) {
  struct Case {
    std::string folder;
    bool ready;
  } cases[] = {
      {At("app"), true},
      {At("app/"), true},  // native form is cleaned
      {At("app/src/../src"), true},
      {"/", true},
      {At("applink"), false},
      {At("applink/src"), false},
      {At("app/link"), false},
      {At("app/src/main.c"), false},
      {At("missing"), false},
      {"relative/app", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(projectReady(c.folder), c.ready) << c.folder;
}

TEST_F(ProjectFolder, InsideWithoutLinksAndAMissingTailAllowed) {
  const std::string app = At("app");
  struct Case {
    std::string project;
    std::string target;
    bool inside;
  } cases[] = {
      {app, app, true},
      {app, app + "/", true},
      {app, ".", true},
      {app, "src/main.c", true},
      {app, app + "/src/main.c", true},
      {app, "src/new/deeper/file.c", true},  // does not exist yet
      {app, "new.txt", true},
      {app, "src/../src/main.c", true},
      {app, "link", false},
      {app, "link/x", false},
      {app, "filelink", false},
      {app, "src/main.c/x", false},  // a file is no folder
      {app, "../elsewhere", false},
      {app, "src/../../elsewhere", false},
      {app, At("elsewhere"), false},
      {app, At("app2"), false},
      {app, At("App"), false},  // bytes, not folded case
      {app, "", false},
      {At("applink"), "src/main.c", false},  // the project itself is not ready
      {At("missing"), "x", false},
      {"/", At("app/src"), true},
  };
  for (const Case& c : cases) EXPECT_EQ(insideProject(c.project, c.target), c.inside) << c.project << " | " << c.target;
}

// None of these folders is created: only the keys count, so "/work/x/../app" reduces to
// "/work/app" without x existing. Two empty strings are equal as text and still must not match.
TEST(Project, SameProjectComparesKeysAndNeverMatchesEmpty) {
  EXPECT_TRUE(sameProject("/work/app", "/work/app/"));
  EXPECT_TRUE(sameProject("/work/./app", "/work/x/../app"));
  EXPECT_FALSE(sameProject("/work/app", "/work/App"));
  EXPECT_FALSE(sameProject("", ""));
  EXPECT_FALSE(sameProject("/work/app", ""));
}

}  // namespace
}  // namespace zarn::session
