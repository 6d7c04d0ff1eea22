// What an ended peer leaves behind in the host: many visits of one page
// (connect, a request, an end from either side) must give back every
// descriptor, UDP socket and thread, so that the host keeps accepting
// visits and sends nothing to a browser it no longer speaks to.
#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include "tests/e2e/transport/remote_fixture.h"

namespace zarn::e2e {
namespace {

struct Resources {
  int fds = 0;
  int udp = 0;
  int threads = 0;
  std::string Text() const {
    return std::to_string(fds) + " descriptors, " + std::to_string(udp) + " UDP sockets, " +
           std::to_string(threads) + " threads";
  }
};

std::vector<std::string> Entries(const char* dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir)) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') out.emplace_back(e->d_name);
    }
    ::closedir(d);
  }
  return out;
}

// Inodes of the UDP sockets of the network namespace.
std::set<std::string> UdpInodes() {
  std::set<std::string> inodes;
  for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string f;
      for (int i = 0; i < 10 && fields >> f; ++i) {
      }
      if (fields) inodes.insert(f);  // the tenth column
    }
  }
  return inodes;
}

Resources Count() {
  Resources r;
  std::set<std::string> udp = UdpInodes();
  for (const std::string& fd : Entries("/proc/self/fd")) {
    ++r.fds;
    char target[128] = {};
    std::string path = "/proc/self/fd/" + fd;
    ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
    std::string link(target, n > 0 ? static_cast<size_t>(n) : 0);
    if (link.rfind("socket:[", 0) == 0 && udp.count(link.substr(8, link.size() - 9))) ++r.udp;
  }
  r.threads = static_cast<int>(Entries("/proc/self/task").size());
  return r;
}

// Resources go back once the peer's teardown is through; GLib's thread
// pools let their idle threads go a little later.
bool Settles(const Resources& base, Resources* now, Clock::duration limit = 15s) {
  for (auto deadline = Clock::now() + limit;; std::this_thread::sleep_for(50ms)) {
    *now = Count();
    if (now->fds <= base.fds && now->udp <= base.udp && now->threads <= base.threads) return true;
    if (Clock::now() > deadline) return false;
  }
}

class RemoteResources : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!BrowserAvailable()) GTEST_SKIP() << "/usr/bin/chromium is not installed";
    svc_ = std::make_unique<ControlService>(Config(true));
    ASSERT_TRUE(svc_->ok()) << "the fake control service did not start";
    host_ = std::make_unique<RemoteHost>(*svc_);
    ASSERT_TRUE(host_->WaitOnline());
    page_ = std::make_unique<RemoteClient>();
    ASSERT_TRUE(page_->ready()) << "Chromium did not start";
  }

  enum class End { kPage, kRevoke };

  // One visit: connect, a status call, the end, and the host seeing it.
  void Visit(bool trickle, End end) {
    const size_t before = host_->Log().size();
    auto connected = page_->Do(Connect(*svc_, trickle), "connected");
    ASSERT_TRUE(connected) << page_->last_error();
    auto status = page_->Do(Call("status"), "reply");
    ASSERT_TRUE(status) << page_->last_error();
    ASSERT_TRUE((*status)["reply"].as_object().contains("data"));
    if (end == End::kPage) {
      ASSERT_TRUE(page_->Send({{"cmd", "closePeer"}}));
    } else {
      ASSERT_TRUE(page_->Do({{"cmd", "control"}, {"url", svc_->control("/test/revoke")}, {"method", "POST"},
                             {"body", {{"login", kLogin}}}},
                            "control"));
    }
    ASSERT_TRUE(host_->WaitLog(before + 3, 30s)) << "the host did not see the peer end";
    for (auto deadline = Clock::now() + 10s; host_->Peers() > 0 && Clock::now() < deadline;) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(host_->Peers(), 0u);
  }

  void TearDown() override {
    page_.reset();
    host_.reset();
    svc_.reset();
  }

  std::unique_ptr<ControlService> svc_;
  std::unique_ptr<RemoteHost> host_;
  std::unique_ptr<RemoteClient> page_;
};

TEST_F(RemoteResources, EndedPeersGiveBackEveryDescriptorSocketAndThread) {
  // The first visit sets up what lives as long as the process (GStreamer's
  // registry and threads, the DTLS certificate).
  Visit(true, End::kPage);
  Visit(false, End::kRevoke);
  const Resources base = Count();
  constexpr int kVisits = 12;
  for (int i = 0; i < kVisits; ++i) {
    SCOPED_TRACE(i);
    Visit(/*trickle=*/i % 2 == 0, i % 3 == 2 ? End::kRevoke : End::kPage);
    if (HasFatalFailure()) return;
  }
  Resources now;
  bool settled = Settles(base, &now);
  std::printf("[ measured ] after %d visits: %s (before: %s)\n", kVisits, now.Text().c_str(),
              base.Text().c_str());
  EXPECT_TRUE(settled) << "before: " << base.Text() << "; after " << kVisits << " visits: " << now.Text();
  EXPECT_EQ(now.udp, base.udp) << "UDP sockets left: the ICE agent of an ended peer lives on";
}

}  // namespace
}  // namespace zarn::e2e
