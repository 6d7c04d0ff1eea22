/*
 * Runs one table of addresses through origin() and compares each answer with the expected key, or
 * with kErrOrigin where the key is null. Accepted rows pin the canonical form: lower-case host,
 * port 443 filled in, shortened IPv6. Refused rows cover the scheme, user info, port, host and
 * path in turn. A last check outside the table takes the longest label that still passes.
 */
#include "core/update/origin.h"

#include <gtest/gtest.h>

#include "core/update/errors.h"

namespace zarn::update {
namespace {

TEST(Origin, GivesTheCanonicalKeyOrRefuses) {
  struct Case {
    // Owns its text because some rows are joined at run time; a view of such a temporary would
    // dangle once the table is built.
    std::string address;
    const char* key;  // null: refused
  };
  // Two rows pin IPv6 shortening: 2001:DB8:0:0:1:0:0:1 has two zero runs of equal length, so the
  // first becomes "::", while the lone zero group of 2001:db8:0:1:1:1:1:1 stays written out.
  const Case cases[] = {
      {"https://Feed.Example.COM/x.json", "feed.example.com:443"},
      {"https://feed.example.com:443/y?z=1", "feed.example.com:443"},
      {"https://feed.example.com:8443/", "feed.example.com:8443"},
      {"https://[::1]:8443/x", "[::1]:8443"},
      {"https://[2001:DB8:0:0:1:0:0:1]/", "[2001:db8::1:0:0:1]:443"},
      {"https://[2001:db8:0:1:1:1:1:1]/", "[2001:db8:0:1:1:1:1:1]:443"},
      {"https://1.2.3.4/x", "1.2.3.4:443"},
      {"https://localhost:1/", "localhost:1"},
      {"https://a-b.c9/", "a-b.c9:443"},
      {"HTTPS://feed.example.com/", nullptr},
      {"http://feed.example.com/", nullptr},
      {"https://feed.example.com/#top", nullptr},
      {"https://feed.example.com/a b", nullptr},
      {"https://feed.example.com/a\\b", nullptr},
      {"https://feed.example.com/a\tb", nullptr},
      {"https://user:pw@feed.example.com/", nullptr},
      {"https://user@feed.example.com/", nullptr},
      {"https://feed.example.com:/", nullptr},
      {"https://feed.example.com:0/", nullptr},
      {"https://feed.example.com:0443/", nullptr},
      {"https://feed.example.com:65536/", nullptr},
      {"https://feed.example.com:+443/", nullptr},
      {"https://[::ffff:1.2.3.4]/", nullptr},
      {"https://0.0.0.0/", nullptr},
      {"https://[::]/", nullptr},
      {"https://[fe80::1%25eth0]/", nullptr},
      {"https://[1.2.3.4]/", nullptr},
      {"https://::1/", nullptr},
      {"https://1.2.3.4.5/", nullptr},
      {"https://127.1/", nullptr},
      {"https://01.2.3.4/", nullptr},
      {"https://" + std::string(64, 'a') + ".com/", nullptr},
      {"https://-a.com/", nullptr},
      {"https://a-.com/", nullptr},
      {"https://a_b.com/", nullptr},
      {"https://\xc3\xa9.com/", nullptr},
      {"https://xn--e.com./", nullptr},
      {"https://ex%41mple.com/", nullptr},
      {"https://feed.example.com/a%0Ab", nullptr},
      {"https://feed.example.com/a%00b", nullptr},
      {"https://feed.example.com/a%5Cb", nullptr},
      {"https:///x", nullptr},
      {"https://", nullptr},
      {"https://feed.example.com/" + std::string(8192, 'a'), nullptr},
      {"https://feed.example.com/\xff", nullptr},
  };
  for (const Case& c : cases) {
    const std::string& address = c.address;
    const char* want = c.key;
    auto key = origin(address);
    if (want == nullptr) {
      // The message is evaluated only when the assertion fails, which is when key does hold a
      // value to print.
      ASSERT_FALSE(key.ok()) << address << " -> " << *key;
      EXPECT_TRUE(base::Is(key.error(), kErrOrigin));
    } else {
      ASSERT_TRUE(key.ok()) << address;
      EXPECT_EQ(*key, want) << address;
    }
  }
  // A DNS label may have 63 characters; the table refuses the same address with 64.
  auto label63 = origin("https://" + std::string(63, 'a') + ".com/");
  ASSERT_TRUE(label63.ok());
  EXPECT_EQ(*label63, std::string(63, 'a') + ".com:443");
}

}  // namespace
}  // namespace zarn::update
