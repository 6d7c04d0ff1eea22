#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/base/context.h"
#include "core/session/errors.h"
#include "core/session/executable.h"
#include "core/sys/fd.h"
#include "core/sys/file_identity.h"
#include "tests/support/test_support.h"

namespace zarn::session {
namespace {

namespace fs = std::filesystem;

class PinnedDigest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_.Sub("bin"));
    path_ = tmp_.Sub("bin/codex");
    Write(path_, 'a');
  }
  // An ELF-looking file of 1 MiB filled with `fill`.
  static void Write(const std::string& p, char fill) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << "\x7f" "ELF" << std::string(1 << 20, fill);
    out.close();
    ::chmod(p.c_str(), 0755);
    // The file clock moves past the file's change time (one tick at most),
    // as it has for any file that was not written just now.
    sys::Fd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    auto v = sys::VersionOf(fd.get());
    ASSERT_TRUE(v.ok());
    while (sys::FileClockNs() <= v->changedNs + (v->changedNs % 1'000'000'000 == 0 ? 1'000'000'000 : 0)) {
      std::this_thread::yield();
    }
  }
  base::Result<Resolved> Resolve(const std::string& sha) {
    return resolve(base::Context::Background(), CodexExecutable{path_, sha}, &memo_);
  }
  std::string Sha() {
    auto f = InspectCodexExecutable(path_);
    EXPECT_TRUE(f.ok());
    return f.ok() ? f->sha256 : "";
  }

  zarn::testing::TempDir tmp_;
  std::string path_;
  DigestMemo memo_;
};

TEST_F(PinnedDigest, AnUnchangedFileIsHashedOnce) {
  const std::string sha = Sha();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Resolve(sha).ok());
  EXPECT_EQ(memo_.hashes(), 1);
}

TEST_F(PinnedDigest, AFileRewrittenInPlaceOrRenamedOverIsHashedAgainAndRefused) {
  const std::string sha = Sha();
  ASSERT_TRUE(Resolve(sha).ok());
  ASSERT_EQ(memo_.hashes(), 1);

  // Same inode, same size, other bytes.
  {
    sys::Fd fd(::open(path_.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::pwrite(fd.get(), "b", 1, 12345), 1);
  }
  auto inPlace = Resolve(sha);
  ASSERT_FALSE(inPlace.ok());
  EXPECT_TRUE(base::Is(inPlace.error(), errCodexChanged));
  EXPECT_EQ(memo_.hashes(), 2);

  // Put back, then another file of the same size renamed over it.
  Write(path_, 'a');
  ASSERT_TRUE(Resolve(sha).ok());
  const int before = memo_.hashes();
  std::string other = tmp_.Sub("bin/codex.new");
  Write(other, 'c');
  fs::rename(other, path_);
  auto renamed = Resolve(sha);
  ASSERT_FALSE(renamed.ok());
  EXPECT_TRUE(base::Is(renamed.error(), errCodexChanged));
  EXPECT_EQ(memo_.hashes(), before + 1);
}

}  // namespace
}  // namespace zarn::session
