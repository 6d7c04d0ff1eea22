// The control-service address rule and random keys.
#include "core/transport/origin.h"

#include <gtest/gtest.h>

#include <set>

#include "core/transport/errors.h"

namespace zarn::transport {
namespace {

TEST(Origin, AcceptsHttpsAndLoopbackHttpOnly) {
  struct Case {
    const char* address;
    const char* origin;  // null: refused
  };
  const Case cases[] = {
      {"https://control.example", "https://control.example"},
      {"https://control.example/", "https://control.example"},
      {"https://control.example///", "https://control.example"},
      {"https://control.example:8443", "https://control.example:8443"},
      {"HTTPS://Control.Example", "https://Control.Example"},
      {"http://localhost", "http://localhost"},
      {"http://localhost:8080/", "http://localhost:8080"},
      {"http://127.0.0.1:9", "http://127.0.0.1:9"},
      {"http://[::1]:8080", "http://[::1]:8080"},
      {"HTTP://localhost", "http://localhost"},
      {"http://control.example", nullptr},
      {"http://127.0.0.2", nullptr},
      {"http://LOCALHOST", nullptr},
      {"http://localhost.example", nullptr},
      {"ws://localhost", nullptr},
      {"wss://control.example", nullptr},
      {"ftp://control.example", nullptr},
      {"https://control.example/v1", nullptr},
      {"https://control.example/v1/", nullptr},
      {"https://user@control.example", nullptr},
      {"https://user:pw@control.example", nullptr},
      {"https://@control.example", nullptr},
      {"https://control.example?x=1", nullptr},
      {"https://control.example?", nullptr},
      {"https://control.example#top", nullptr},
      {"https://control.example:", nullptr},
      {"https://control.example:99999", nullptr},
      {"https://control.example:8x", nullptr},
      {"https://", nullptr},
      {"https:control.example", nullptr},
      {"control.example", nullptr},
      {"localhost:8080", nullptr},
      {"", nullptr},
      {"///", nullptr},
      {"https://exa mple.com", nullptr},
  };
  for (const auto& c : cases) {
    auto got = Origin(c.address);
    if (c.origin == nullptr) {
      // Fatal on purpose: the next lines read the error, which a successful result does not have.
      ASSERT_FALSE(got.ok()) << c.address << " -> " << *got;
      EXPECT_TRUE(base::Is(got.error(), errBadOrigin)) << c.address;
      EXPECT_EQ(got.error().text(), "需要有效的 HTTPS 服务地址");
    } else {
      ASSERT_TRUE(got.ok()) << c.address;
      EXPECT_EQ(*got, c.origin) << c.address;
    }
  }
}

// The set drops duplicates, so 64 entries at the end mean 64 different keys. With 20 random bytes
// in each, a repeat by chance is not a practical concern.
TEST(Key, FortyLowerCaseHexAndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    std::string k = Key();
    ASSERT_EQ(k.size(), 40u);
    EXPECT_EQ(k.find_first_not_of("0123456789abcdef"), std::string::npos) << k;
    seen.insert(k);
  }
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace zarn::transport
