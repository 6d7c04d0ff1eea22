/*
 * Tests sealing and the autostart entry against a temporary configuration folder. The fixture
 * points XDG_CONFIG_HOME at a subfolder, so the key and the desktop entry land there and not in
 * the real user's folder. Switching the subfolder within a test stands for switching to a user
 * with another key.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/sys/autostart.h"
#include "core/sys/protect.h"
#include "tests/support/test_support.h"

namespace zarn::sys {
namespace {

class UserConfig : public ::testing::Test {
 protected:
  void SetUp() override { Use("a"); }
  void TearDown() override { ::unsetenv("XDG_CONFIG_HOME"); }
  // Takes effect at the next call, since the key's path is worked out from the environment each
  // time.
  void Use(const std::string& name) { ::setenv("XDG_CONFIG_HOME", tmp_.Sub(name).c_str(), 1); }
  testing::TempDir tmp_;
};

TEST_F(UserConfig, SealedDataOpensOnlyWithTheSameKey) {
  auto blob = Protect("{\"Token\":\"secret\"}");
  ASSERT_TRUE(blob.ok()) << blob.error().text();
  EXPECT_EQ(blob->find("secret"), std::string::npos);
  EXPECT_EQ((*blob)[0], '\x01');
  auto back = Unprotect(*blob);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, "{\"Token\":\"secret\"}");

  struct stat st{};
  ASSERT_EQ(::stat(UserKeyPath().c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(tmp_.Sub("a/Zarn/keys").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Another user's key: the blob stays shut, and opening makes no key.
  Use("b");
  EXPECT_TRUE(base::Is(Unprotect(*blob).error(), kErrUnprotect));
  EXPECT_FALSE(std::filesystem::exists(tmp_.Sub("b/Zarn/keys/user.key")));
  // Gives "b" a key of its own, so the next failure comes from a wrong key and not from a missing
  // one.
  ASSERT_TRUE(Protect("x").ok());
  EXPECT_TRUE(base::Is(Unprotect(*blob).error(), kErrUnprotect));
}

TEST_F(UserConfig, DamagedBlobsAndEmptyInputFail) {
  auto blob = Protect("data");
  ASSERT_TRUE(blob.ok());
  std::string flipped = *blob;
  // The blob ends with the tag, so this changes one bit of the tag and leaves the ciphertext
  // whole.
  flipped.back() ^= 1;
  std::string version = *blob;
  version[0] = 2;
  // Ten bytes are fewer than the 29 of version, nonce and tag, so the cut blob fails on its length
  // alone.
  for (const std::string& bad : {flipped, version, blob->substr(0, 10)}) {
    EXPECT_TRUE(base::Is(Unprotect(bad).error(), kErrUnprotect));
  }
  EXPECT_TRUE(base::Is(Protect("").error(), kErrEmptyBlob));
  EXPECT_TRUE(base::Is(Unprotect("").error(), kErrEmptyBlob));
  // A key that others may read is not used.
  ASSERT_EQ(::chmod(UserKeyPath().c_str(), 0644), 0);
  EXPECT_FALSE(Unprotect(*blob).ok());
  // Sealing fails too: an unusable key is reported, not replaced by a new one.
  EXPECT_FALSE(Protect("data").ok());
}

TEST_F(UserConfig, AutoStartEntryIsWrittenAndRemoved) {
  ASSERT_TRUE(SetAutoStart(false).ok());  // nothing there: no error
  ASSERT_TRUE(SetAutoStart(true).ok());
  std::string entry = testing::ReadFile(tmp_.Sub("a/autostart/zarn-ostrel.desktop"));
  EXPECT_NE(entry.find("[Desktop Entry]\n"), std::string::npos);
  std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  EXPECT_NE(entry.find("Exec=\"" + exe + "\" --background\n"), std::string::npos) << entry;
  ASSERT_TRUE(SetAutoStart(false).ok());
  EXPECT_FALSE(std::filesystem::exists(tmp_.Sub("a/autostart/zarn-ostrel.desktop")));
}

TEST(AutoStartExec, QuotesWhatTheExecKeyWouldReadOtherwise) {
  EXPECT_EQ(AutoStartExec("/opt/zarn/zarn"), "\"/opt/zarn/zarn\" --background");
  // The text passes two readings, the desktop file's string escapes and then the Exec quoting, so
  // $ and the quote each get two backslashes. A percent sign is doubled because a single one
  // starts a field code.
  EXPECT_EQ(AutoStartExec("/a b/$x\"%"), "\"/a b/\\\\$x\\\\\"%%\" --background");
  // One backslash becomes four, doubled once for each reading.
  EXPECT_EQ(AutoStartExec("/a\\b"), "\"/a\\\\\\\\b\" --background");
}

}  // namespace
}  // namespace zarn::sys
