// Downloads and staging from the real feed, with its faults, a process
// killed halfway and the progress record between runs.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "core/base/clock.h"
#include "core/base/crypto.h"
#include "core/base/encoding.h"
#include "core/sys/path.h"
#include "core/sys/process.h"
#include "core/update/errors.h"
#include "core/update/internal/staging.h"
#include "core/update/platform.h"
#include "core/update/progress.h"
#include "core/update/staging.h"
#include "core/update/testing/feed_fixture.h"

namespace zarn::update {
namespace {

using testing::FeedTest;
using zarn::testing::ReadFile;

const base::Context& Bg() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

// The download has written its first bytes: the part file holds some.
bool WaitForPartBytes(const std::string& dir) {
  // Polls with a deadline, so a download that never starts fails the test after 20 seconds instead
  // of hanging it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (std::filesystem::exists(dir)) {
      for (const auto& e : std::filesystem::directory_iterator(dir)) {
        const std::string n = e.path().filename().string();
        std::error_code ec;
        // The error_code form does not throw if the file vanishes after the listing. On error
        // file_size returns the largest value, which is above 0, so ec must be tested as well.
        if (n.rfind(".zarn-", 0) == 0 && std::filesystem::file_size(e.path(), ec) > 0 && !ec) return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Expects the names in byte order, where "." comes before "p".
bool OnlyRecord(const std::vector<std::string>& names) {
  return names.size() == 2 && names[0].rfind(".owned-", 0) == 0 && names[1] == "progress.json";
}

TEST_F(FeedTest, StagesTheDeclaredPackageAndLocksIt) {
  // 3 * 1048576 + 17 = 3145745 bytes is no multiple of the usual buffer sizes, so a lost tail
  // would show in the digest.
  auto pkg = Offer({{"size", 3 * 1024 * 1024 + 17}});
  auto rel = net_.check(Bg(), cfg_);
  ASSERT_TRUE(rel.ok()) << rel.error().text();
  ASSERT_TRUE(Track(cfg_, false, *rel).ok());
  auto path = net_.fetch(Bg(), recordFile, cfg_, *rel);
  ASSERT_TRUE(path.ok()) << path.error().text();

  const std::string setup = sys::path::Base(*path);
  ASSERT_EQ(*path, cfg_.Dir + "/" + setup);
  const std::string token = linuxPlatform().tokenOf(setup);
  EXPECT_EQ(token.size(), 26u);
  EXPECT_EQ(Names(), (std::vector<std::string>{".owned-" + token, linuxPlatform().setupName(token), "progress.json"}));
  EXPECT_EQ(base::digest(ReadFile(*path)), base::json::str(&pkg, "sha256"));
  sys::Fd staged(::open(path->c_str(), O_RDONLY | O_CLOEXEC));
  // The record still matches after staging has given the file its setup name, which is what lets
  // Cleanup recognise it there.
  EXPECT_EQ(ReadFile(cfg_.Dir + "/.owned-" + token), identity(staged.get()));

  auto held = LockPackage(cfg_, *rel, *path);
  ASSERT_TRUE(held.ok()) << held.error().text();
  zarn::testing::WriteFile(tmp_.Sub("other"), "not the package");
  // Puts another file under the package's name while the lock is held. The descriptor in held must
  // still read the original bytes, as the digest below proves.
  ASSERT_EQ(::rename(tmp_.Sub("other").c_str(), path->c_str()), 0);
  base::Sha256Hasher h;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(held->get(), buf, sizeof buf)) > 0) h.Update(buf, static_cast<size_t>(n));
  EXPECT_EQ(base::HexEncode(base::DigestBytes(h.Finish())), base::json::str(&pkg, "sha256"));

  // The file now under the setup name has another identity, so Cleanup leaves it, removes the
  // record and still reports success.
  EXPECT_TRUE(Cleanup(cfg_.Dir));
  EXPECT_EQ(Names(), (std::vector<std::string>{linuxPlatform().setupName(token), "progress.json"}));  // swapped in: kept
}

TEST_F(FeedTest, AFailedDownloadLeavesOnlyItsRecord) {
  struct Case {
    const char* name;
    boost::json::object pkg;
    boost::json::object release;  // declared fields over the package's own
    const base::Sentinel* want;
    bool record;  // a record is left: the part file had been made
  };
  // Has the length of a SHA-256 in hex, so the declaration passes check and the mismatch appears
  // only after the download.
  const std::string zeros(64, '0');
  // The rows show a default package of 100,000 bytes: declaring 100001 with no announced length
  // makes the body one byte short, and with an announced length the mismatch is seen before a part
  // file exists.
  const Case cases[] = {
      {"announced length is not Size", {}, {{"size", 100001}}, &kErrSize, false},
      {"none announced and Size + 1 bytes", {{"length", "none"}, {"extra", 1}}, {}, &kErrSize, true},
      {"none announced and one byte short", {{"length", "none"}}, {{"size", 100001}}, &kErrSize, true},
      {"cut halfway", {{"cutAt", 50000}}, {}, &kErrTransfer, true},
      {"other digest", {}, {{"sha256", zeros}}, &kErrHash, true},
      {"304", {{"status", 304}}, {}, &kErrTransfer, false},
      {"204", {{"status", 204}}, {}, &kErrTransfer, false},
      {"206", {{"status", 206}}, {}, &kErrTransfer, false},
      {"gzip", {{"encoding", "gzip"}}, {}, &kErrTransfer, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Offer(c.pkg, {{"release", c.release}});
    auto rel = net_.check(Bg(), cfg_);
    // The declaration itself is accepted in every row; the fault belongs to the download.
    ASSERT_TRUE(rel.ok()) << rel.error().text();
    // Creates the progress.json that the name lists below expect.
    ASSERT_TRUE(Track(cfg_, true, *rel).ok());
    auto path = net_.fetch(Bg(), recordFile, cfg_, *rel);
    ASSERT_FALSE(path.ok());
    EXPECT_EQ(path.error().sentinel(), c.want) << path.error().text();
    if (c.record) {
      // The part file is gone already; Cleanup then finds nothing under either name and removes
      // the record.
      EXPECT_TRUE(OnlyRecord(Names()));
    } else {
      EXPECT_EQ(Names(), std::vector<std::string>{"progress.json"});
    }
    EXPECT_TRUE(Cleanup(cfg_.Dir));
    EXPECT_EQ(Names(), std::vector<std::string>{"progress.json"});
  }
}

TEST_F(FeedTest, DownloadsFollowTheSameRedirectRules) {
  Offer({});
  // Builds a chain: /hop1 leads to the package and each later hop to the one before, so /hop3
  // takes three redirects and /hop4 takes four, one too many.
  for (int i = 1; i <= 4; ++i) {
    feed_->Route({{"path", P("/hop" + std::to_string(i))}, {"kind", "redirect"},
                  {"to", i == 1 ? P("/pkg") : P("/hop" + std::to_string(i - 1))}});
  }
  // A single redirect, but to another origin, so it is refused whatever the count.
  feed_->Route({{"path", P("/away")}, {"kind", "redirect"}, {"status", 307}, {"to", feed_->Url("other", P("/pkg"))}});
  struct Case {
    const char* hop;
    const base::Sentinel* want;
  };
  for (const Case& c : {Case{"/hop3", nullptr}, Case{"/hop4", &kErrOrigin}, Case{"/away", &kErrOrigin}}) {
    feed_->Route({{"path", P("/feed.json")}, {"kind", "feed"}, {"package", P("/pkg")},
                  {"release", {{"url", feed_->Url("good", P(c.hop))}}}});
    // Passes for all three, since the declared address itself is on the feed's origin; the
    // redirects are met only in fetch.
    auto rel = net_.check(Bg(), cfg_);
    ASSERT_TRUE(rel.ok()) << rel.error().text();
    auto path = net_.fetch(Bg(), recordFile, cfg_, *rel);
    if (c.want == nullptr) {
      EXPECT_TRUE(path.ok()) << c.hop << ": " << path.error().text();
    } else {
      ASSERT_FALSE(path.ok()) << c.hop;
      EXPECT_EQ(path.error().sentinel(), c.want) << c.hop << ": " << path.error().text();
    }
  }
}

TEST_F(FeedTest, AStalledDownloadEndsWithItsContext) {
  Offer({{"holdAt", 40000}});
  auto rel = net_.check(Bg(), cfg_);
  ASSERT_TRUE(rel.ok()) << rel.error().text();
  base::ScopedContext ctx(base::WithCancel(Bg()));
  // Filled by the thread and read only after join. It is declared before the thread, so an early
  // return from a failed assertion joins the thread before result is destroyed.
  std::optional<base::Result<std::string>> result;
  std::jthread stage([&] { result.emplace(net_.fetch(ctx, recordFile, cfg_, *rel)); });
  ASSERT_TRUE(feed_->WaitFor("held", P("/pkg")));
  // The server's hold alone does not show that bytes reached the disk; waiting for both makes the
  // cancel strike in the middle of the file.
  ASSERT_TRUE(WaitForPartBytes(cfg_.Dir));
  ctx.Cancel();
  stage.join();
  ASSERT_FALSE(result->ok());
  EXPECT_TRUE(base::Is(result->error(), base::kCanceled)) << result->error().text();
  // Track was not called here, so there is no progress.json and the record stands alone.
  ASSERT_EQ(Names().size(), 1u);
  EXPECT_EQ(Names()[0].rfind(".owned-", 0), 0u);
}

TEST_F(FeedTest, ADeclarationThatExpiresDuringTheDownloadIsRefusedAfterIt) {
  // Starts at the real time, so the declaration's expiry is measured from a plausible now and
  // moves only when the test says so.
  base::FakeClock clock(base::SystemClock().NowMillis());
  net_.clock = &clock;
  Offer({{"holdAt", 40000}}, {{"release", {{"expiresAt", clock.NowMillis() + 60'000}}}});
  auto rel = net_.check(Bg(), cfg_);
  ASSERT_TRUE(rel.ok()) << rel.error().text();
  std::optional<base::Result<std::string>> result;
  std::jthread stage([&] { result.emplace(net_.fetch(Bg(), recordFile, cfg_, *rel)); });
  ASSERT_TRUE(feed_->WaitFor("held", P("/pkg")));
  ASSERT_TRUE(WaitForPartBytes(cfg_.Dir));
  // Expiry lies 60,000 ms ahead and the clock moves 61,000 ms, so the declaration is 1,000 ms past
  // it when the held package is released. Moving it earlier could make the refusal come before the
  // download.
  clock.Advance(std::chrono::seconds(61));
  feed_->Release(P("/pkg"));
  stage.join();
  ASSERT_FALSE(result->ok());
  EXPECT_TRUE(base::Is(result->error(), kErrExpired)) << result->error().text();
  ASSERT_EQ(Names().size(), 1u);  // the downloaded file went, its record stays
  // The server sent the whole body, so the refusal came after the download and did not cut it
  // short.
  EXPECT_TRUE(feed_->WaitFor("sent", P("/pkg")));
}

TEST_F(FeedTest, AProcessKilledMidStageLeavesAPartFileThatCleanupRemoves) {
  Offer({{"holdAt", 40000}});
  const std::string roots = tmp_.Sub("roots.pem");
  zarn::testing::WriteFile(roots, ca_->pem());
  // A separate process is needed because SIGKILL ends it without running destructors, which leaves
  // the folder as a crash would.
  sys::ProcessSpec spec;
  spec.path = ZARN_UPDATE_STAGE_CHILD;
  // The program name comes first, then the four Config texts in their order and the file with the
  // test's root certificate.
  spec.argv = {"update_stage_child", cfg_.Source, cfg_.PublicKey, cfg_.Current, cfg_.Dir, roots};
  spec.env = sys::CurrentEnvironment();
  auto child = sys::Process::Start(spec);
  ASSERT_TRUE(child.ok()) << child.error().text();
  ASSERT_TRUE(feed_->WaitFor("held", P("/pkg")));
  ASSERT_TRUE(WaitForPartBytes(cfg_.Dir));
  (*child)->Kill();
  // Death by signal is reported as 128 plus its number, here 128 + 9 = 137.
  EXPECT_EQ((*child)->Wait(), 128 + SIGKILL);

  std::vector<std::string> left = Names();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].rfind(".owned-", 0), 0u);
  // The prefix ".owned-" has 7 characters; the rest is the token, which must lead to the part
  // file's name.
  EXPECT_EQ(left[1], partName(left[0].substr(7)));
  EXPECT_TRUE(Cleanup(cfg_.Dir));
  // The part file's identity matches its record, so both are removed, and no progress.json was
  // made.
  EXPECT_TRUE(Names().empty());
}

TEST_F(FeedTest, ASignedOlderReleaseIsRefusedOnceANewerWasSeen) {
  Offer({}, {{"release", {{"version", "1.2.0"}}}});
  auto newer = net_.check(Bg(), cfg_);
  ASSERT_TRUE(newer.ok()) << newer.error().text();
  ASSERT_TRUE(Track(cfg_, false, *newer).ok());

  // Serves an older release at the same feed address; check accepts it because it compares with
  // the running version and does not know the record.
  feed_->Route({{"path", P("/feed.json")}, {"kind", "feed"}, {"package", P("/pkg")}, {"release", {{"version", "1.1.0"}}}});
  auto older = net_.check(Bg(), cfg_);  // newer than the running 1.0.0, correctly signed
  ASSERT_TRUE(older.ok()) << older.error().text();
  for (bool manual : {false, true}) {
    auto tracked = Track(cfg_, manual, *older);
    ASSERT_FALSE(tracked.ok());
    EXPECT_TRUE(base::Is(tracked.error(), kErrDowngrade));
  }
  // After a restart the record still knows: a fresh process reads the same file.
  Config restarted{cfg_.Source, cfg_.PublicKey, "1.0.0", cfg_.Dir};
  // Nothing is carried over in memory, so the refusal can rest only on the file.
  EXPECT_TRUE(base::Is(Track(restarted, false, *older).error(), kErrDowngrade));
  // Refused releases leave the record as the first Track wrote it.
  EXPECT_EQ(ReadFile(cfg_.Dir + "/progress.json"), "{\"Highest\":\"1.2.0\",\"Attempt\":\"\"}\n");
}

}  // namespace
}  // namespace zarn::update
