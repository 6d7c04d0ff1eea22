/*
 * Pins a real folder, replaces it at the same path and expects a different text, then checks that
 * inputs which must have no pin are refused. The link cases come last because they are skipped
 * where no symbolic link can be made.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "core/sys/folder_pin.h"
#include "tests/support/test_support.h"

namespace zarn::sys {
namespace {

TEST(FolderPin, NamesTheFolderAtThePathAndOnlyWithoutLinks) {
  testing::TempDir tmp;
  // The temporary folder may itself lie behind a link, which FolderPinText would refuse, so its
  // resolved path is used.
  std::string dir = std::filesystem::canonical(tmp.path()).string() + "/app";
  std::filesystem::create_directory(dir);
  auto first = FolderPinText(dir);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(std::count(first->begin(), first->end(), ':'), 4);
  EXPECT_EQ(*FolderPinText(dir + "/"), *first);  // the same folder, cleaned
  // Another folder put at the same path is another folder.
  std::filesystem::remove(dir);
  std::filesystem::create_directory(dir);
  auto again = FolderPinText(dir);
  ASSERT_TRUE(again.ok());
  EXPECT_NE(*again, *first);

  testing::WriteFile(tmp.Sub("file"), "x");
  for (const std::string& bad : {tmp.Sub("file"), tmp.Sub("missing"), std::string("relative")}) {
    EXPECT_FALSE(FolderPinText(bad).ok()) << bad;
  }
  std::error_code no_link;
  std::filesystem::create_symlink(dir, tmp.Sub("link"), no_link);
  if (no_link) GTEST_SKIP() << "no symbolic link to test with: wine makes none";
  // The trailing slash must not let a link pass as the folder it points to.
  for (const std::string& bad : {tmp.Sub("link"), tmp.Sub("link") + "/"}) {
    EXPECT_FALSE(FolderPinText(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace zarn::sys
