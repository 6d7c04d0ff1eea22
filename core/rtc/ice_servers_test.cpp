/*
 * Table-driven checks of TranslateIceServers: each row gives a list of server entries and the
 * exact STUN and TURN strings that must come out. One parameterized body runs for all the rows, so
 * new behaviour is covered by adding a row, not a test. Between them the rows fix the default
 * ports, the escaping of credentials, the order of results, and which URLs are dropped without an
 * error.
 */
#include "core/rtc/internal/ice_servers.h"

#include <gtest/gtest.h>

namespace zarn::rtc::internal {
namespace {

// One row: servers goes in, stun and turn are the whole expected result. An empty stun or turn
// means that nothing of that kind may be produced.
struct Case {
  const char* name;
  std::vector<IceServer> servers;
  std::string stun;
  std::vector<std::string> turn;
  // GoogleTest finds this by argument-dependent lookup and prints the row's name on failure, where
  // it would otherwise dump the struct's raw bytes.
  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

class TranslateIceServersTest : public ::testing::TestWithParam<Case> {};

// The turn lists are compared as vectors, so the order and number of URLs count as well as their
// text.
TEST_P(TranslateIceServersTest, GivesWhatWebrtcbinTakes) {
  const Case& c = GetParam();
  IceUrls urls = TranslateIceServers(c.servers);
  EXPECT_EQ(urls.stun, c.stun);
  EXPECT_EQ(urls.turn, c.turn);
}

// The braces of a server hold its URLs, username, credential and credential type, in that order.
// Row names become part of the test names, so they must be unique and free of spaces and
// punctuation. In MalformedSkipped the username and credential are filled in on purpose: a TURN
// URL there can only be dropped for its syntax, not for missing credentials.
INSTANTIATE_TEST_SUITE_P(
    Table, TranslateIceServersTest,
    ::testing::Values(
        Case{"StunWithPort",
             {{{"stun:stun.example.org:19302"}, "", "", ""}},
             "stun://stun.example.org:19302",
             {}},
        Case{"StunDefaultPort",
             {{{"stun:stun.example.org"}, "", "", ""}},
             "stun://stun.example.org:3478",
             {}},
        Case{"StunIpv6",
             {{{"stun:[2001:db8::1]:3478"}, "", "", ""}},
             "stun://[2001:db8::1]:3478",
             {}},
        Case{"FirstUsableStunWins",
             {{{"stun:bad host:1", "stun:a.example:1"}, "", "", ""},
              {{"stun:b.example:2"}, "", "", ""}},
             "stun://a.example:1",
             {}},
        Case{"TurnUdp",
             {{{"turn:t.example:3478?transport=udp"}, "u", "p", "password"}},
             "",
             {"turn://u:p@t.example:3478?transport=udp"}},
        Case{"TurnTcpDefaultPort",
             {{{"turn:t.example?transport=tcp"}, "u", "p", ""}},
             "",
             {"turn://u:p@t.example:3478?transport=tcp"}},
        Case{"TurnWithoutTransport",
             {{{"turn:t.example:3479"}, "u", "p", ""}},
             "",
             {"turn://u:p@t.example:3479"}},
        Case{"TurnsDefaultPort",
             {{{"turns:t.example?transport=tcp"}, "u", "p", ""}},
             "",
             {"turns://u:p@t.example:5349?transport=tcp"}},
        Case{
            "OneCallPerTurnUrl",
            {{{"stun:t.example:3478", "turn:t.example:3478?transport=udp",
               "turn:t.example:3478?transport=tcp"},
              "u",
              "p",
              ""}},
            "stun://t.example:3478",
            {"turn://u:p@t.example:3478?transport=udp", "turn://u:p@t.example:3478?transport=tcp"}},
        Case{"UserAndPasswordEscaped",
             {{{"turn:t.example:3478?transport=udp"}, "1700000000:user@x", "p/w:d+=?&% ", ""}},
             "",
             {"turn://"
              "1700000000%3Auser%40x:p%2Fw%3Ad%2B%3D%3F%26%25%20@t.example:3478?transport=udp"}},
        Case{"OauthSkipped",
             {{{"turn:o.example:3478", "stun:o.example:3478"}, "u", "token", "oauth"},
              {{"turn:t.example:3478"}, "u", "p", "password"}},
             "",
             {"turn://u:p@t.example:3478"}},
        Case{"TurnWithoutCredentialsSkipped",
             {{{"turn:t.example:3478"}, "", "p", ""}, {{"turn:t.example:3478"}, "u", "", ""}},
             "",
             {}},
        Case{"MalformedSkipped",
             {{{"http://x.example", "turn:", "turn:t.example:0", "turn:t.example:70000",
                "turn:t.example:34x", "turn:t.example:3478?transport=sctp",
                "turns:t.example:5349?transport=udp", "stun:s.example:3478?transport=udp",
                "turn:u@t.example:3478", "turn:[::1", "turn:t.example:"},
               "u",
               "p",
               ""}},
             "",
             {}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zarn::rtc::internal
