// Staging a 256 MiB package from the loopback feed, side by side with its
// anchor: the same bytes through the same streamed reader into a plain
// file, flushed and hashed once. Prints min, median and max of both and
// how much resident memory grew during each Stage.
//
//   build/default/bench/update_stage_bench [runs]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "core/base/crypto.h"
#include "core/base/encoding.h"
#include "core/net/testing/certs.h"
#include "core/sys/fd.h"
#include "core/update/internal/network.h"
#include "core/update/internal/staging.h"
#include "core/update/origin.h"
#include "core/update/staging.h"
#include "core/update/testing/feed_server.h"

namespace {

using namespace zarn;
constexpr int64_t kPackage = 256LL << 20;

// Matches the key as a line prefix, so callers pass the colon too. std::stol skips the blanks
// after it and stops at the unit: "VmRSS:   20480 kB" gives 20480. Returns -1 when no line starts
// with the key.
long StatusKb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  }
  return -1;
}

// Resets the peak resident size, so that VmHWM afterwards is this run's peak.
void ResetPeak() {
  // The temporary stream closes at the end of this statement, so the write has reached the kernel
  // before the caller reads its starting figure.
  std::ofstream("/proc/self/clear_refs") << "5";
}

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The anchor: the streamed reader into a file, fsync, one OpenSSL hash.
bool Anchor(const update::network& net, const std::string& url, const std::string& file, const std::string& want) {
  auto key = update::origin(url);
  auto body = net.get(base::Context::Background(), url, *key);
  if (!body.ok()) return false;
  // Opened for reading as well, because the hash below reads the file back through this same
  // descriptor.
  sys::Fd out(::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  // One 1 MiB buffer serves both the download and the read back, so memory here does not grow with
  // the package.
  std::string buf(1 << 20, '\0');
  while (true) {
    auto n = (*body)->Read(base::Context::Background(), buf.data(), buf.size());
    if (!n.ok()) return false;
    if (*n == 0) break;
    if (!sys::WriteAll(out.get(), std::string_view(buf.data(), *n)).ok()) return false;
  }
  // The flush falls inside the caller's timed span. The rewind is needed because writing left the
  // offset at the end, where the hash loop would read nothing.
  if (::fsync(out.get()) != 0 || ::lseek(out.get(), 0, SEEK_SET) != 0) return false;
  base::Sha256Hasher h;
  ssize_t n;
  while ((n = ::read(out.get(), buf.data(), buf.size())) > 0) h.Update(buf.data(), static_cast<size_t>(n));
  out.reset();
  ::unlink(file.c_str());
  return base::HexEncode(base::DigestBytes(h.Finish())) == want;
}

// Takes a copy, so sorting leaves the caller's samples in run order. Needs at least one sample;
// with four, index 2 picks the upper of the middle two.
void Print(const char* name, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::printf("%-8s min %7.3f s  median %7.3f s  max %7.3f s\n", name, v.front(), v[v.size() / 2], v.back());
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number becomes 0 in atoi and is raised to 1, which keeps the sample vectors
  // from being empty.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  net::testing::TestCa ca;
  update::testing::FeedServer feed({{"good", ca.Issue({"localhost"}, {"127.0.0.1"})}});
  if (!feed.ok()) {
    std::fprintf(stderr, "the feed did not start\n");
    return 1;
  }
  auto pkg = feed.Route({{"path", "/pkg"}, {"kind", "bytes"}, {"size", kPackage}});
  feed.Route({{"path", "/feed.json"}, {"kind", "feed"}, {"package", "/pkg"}});
  const std::string sha = base::json::str(&pkg, "sha256");
  zarn::testing::TempDir tmp;
  update::Config cfg{feed.Url("good", "/feed.json"), feed.publicKey(), "1.0.0", tmp.Sub("verified-updates")};
  update::network net;
  // Must be set before the check below: the feed's certificate is issued by this test CA.
  net.roots = ca.pem();
  // Checked once, outside the loop, so the timings cover only the package; both sides use this
  // release.
  auto rel = net.check(base::Context::Background(), cfg);
  if (!rel.ok()) {
    std::fprintf(stderr, "check: %s\n", rel.error().text().c_str());
    return 1;
  }

  std::vector<double> stage, anchor, growth;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    if (!Anchor(net, rel->URL, tmp.Sub("anchor"), sha)) {
      std::fprintf(stderr, "anchor failed\n");
      return 1;
    }
    anchor.push_back(Seconds(std::chrono::steady_clock::now() - t0));

    // Comes after the anchor, so that its memory use does not count towards the peak read after
    // the fetch.
    ResetPeak();
    const long before = StatusKb("VmRSS:");
    t0 = std::chrono::steady_clock::now();
    auto path = net.fetch(base::Context::Background(), update::recordFile, cfg, *rel);
    stage.push_back(Seconds(std::chrono::steady_clock::now() - t0));
    // Peak minus starting size, in kB, divided by 1024: a rise of 8192 kB is recorded as 8 MiB.
    growth.push_back(static_cast<double>(StatusKb("VmHWM:") - before) / 1024.0);
    if (!path.ok()) {
      std::fprintf(stderr, "stage: %s\n", path.error().text().c_str());
      return 1;
    }
    // Runs after the time and the peak are taken, so it adds to neither.
    update::Cleanup(cfg.Dir);
  }
  std::printf("Stage of a %lld MiB package from the loopback feed, %d runs\n", static_cast<long long>(kPackage >> 20),
              runs);
  Print("Stage", stage);
  Print("anchor", anchor);
  // Print sorted only its own copies, so these need sorting before the middle element is a median.
  std::sort(stage.begin(), stage.end());
  std::sort(anchor.begin(), anchor.end());
  std::printf("median ratio Stage/anchor %.3f (bound 1.2)\n", stage[stage.size() / 2] / anchor[anchor.size() / 2]);
  std::sort(growth.begin(), growth.end());
  std::printf("resident growth during Stage: min %.1f MiB  median %.1f MiB  max %.1f MiB (bound 16)\n", growth.front(),
              growth[growth.size() / 2], growth.back());
  return 0;
}
