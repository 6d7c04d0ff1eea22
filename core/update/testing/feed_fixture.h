// The shared fixture of the update integration tests: one Node feed per
// suite with a test CA's listeners (a good one, a second port, and the
// certificate and protocol faults), a staging folder per test and the
// network that trusts the test CA. Only for tests.
#pragma once

#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/net/testing/certs.h"
#include "core/update/internal/network.h"
#include "core/update/testing/feed_server.h"
#include "tests/support/test_support.h"

namespace zarn::update::testing {

// This machine's own name when it resolves to an IPv4 address here and is
// a valid host name: a loopback target the proxy rules do not exempt.
inline std::optional<std::pair<std::string, std::string>> OwnHostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return std::nullopt;
  std::string host(name);
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (host.empty() || host == "localhost" || host.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-.") != std::string::npos) {
    return std::nullopt;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return std::nullopt;
  char addr[NI_MAXHOST] = {};
  int rc = ::getnameinfo(res->ai_addr, res->ai_addrlen, addr, sizeof addr, nullptr, 0, NI_NUMERICHOST);
  ::freeaddrinfo(res);
  if (rc != 0) return std::nullopt;
  return std::make_pair(host, std::string(addr));
}

class FeedTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    ca_ = new net::testing::TestCa();
    std::vector<Listener> ls = {
        {"good", ca_->Issue({"localhost"}, {"127.0.0.1"})},
        {"other", ca_->Issue({"localhost"}, {"127.0.0.1"})},
        {"selfsigned", net::testing::TestCa::SelfSigned({"localhost"}, {"127.0.0.1"})},
        {"wrongname", ca_->Issue({"feed.example"}, {})},
        {"expired", ca_->IssueExpired({"localhost"}, {"127.0.0.1"})},
        {"tls11", ca_->Issue({"localhost"}, {"127.0.0.1"}), true},
    };
    own_ = new std::optional<std::pair<std::string, std::string>>(OwnHostName());
    if (*own_) ls.push_back({"named", ca_->Issue({(*own_)->first}, {}), false, (*own_)->second});
    feed_ = new FeedServer(ls);
  }
  static void TearDownTestSuite() {
    delete feed_;
    delete own_;
    delete ca_;
  }

 protected:
  void SetUp() override {
    ASSERT_TRUE(feed_->ok());
    net_.roots = ca_->pem();
    cfg_ = Config{"", feed_->publicKey(), "1.0.0", tmp_.Sub("verified-updates")};
  }

  // A fresh path prefix per test, so that one suite's feed serves them all.
  std::string P(const std::string& rest) const {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return "/" + std::string(info->name()) + rest;
  }
  // A package route and a feed route declaring it; Source points at the feed.
  boost::json::value Offer(boost::json::object pkg, boost::json::object feed = {}) {
    pkg["path"] = P("/pkg");
    pkg["kind"] = "bytes";
    if (!pkg.contains("size")) pkg["size"] = 100000;
    auto defined = feed_->Route(pkg);
    feed["path"] = P("/feed.json");
    feed["kind"] = "feed";
    feed["package"] = P("/pkg");
    feed_->Route(feed);
    cfg_.Source = feed_->Url("good", P("/feed.json"));
    return defined;
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    if (!std::filesystem::exists(cfg_.Dir)) return out;
    for (const auto& e : std::filesystem::directory_iterator(cfg_.Dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  static net::testing::TestCa* ca_;
  static FeedServer* feed_;
  static std::optional<std::pair<std::string, std::string>>* own_;
  zarn::testing::TempDir tmp_;
  network net_;
  Config cfg_;
};

inline net::testing::TestCa* FeedTest::ca_ = nullptr;
inline FeedServer* FeedTest::feed_ = nullptr;
inline std::optional<std::pair<std::string, std::string>>* FeedTest::own_ = nullptr;

}  // namespace zarn::update::testing
