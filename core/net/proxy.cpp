/*
 * Decides from the environment's proxy settings whether a connection goes through a proxy and
 * through which one, following Go's rules. FromEnvironment takes a snapshot of the variables;
 * ProxyFor picks the setting for the target's scheme, parses it, then asks BypassProxy whether the
 * host is exempt. The no_proxy list is parsed anew on each check that reaches it, and nothing is
 * cached between calls.
 */
#include "core/net/proxy.h"


#include <array>
#include <algorithm>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/url/parse.hpp>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace zarn::net {
namespace {

inline constexpr base::Sentinel kErrCgiProxy{"CGI 环境中不使用 HTTP_PROXY 代理设置"};

// Changes ASCII letters only, so the result does not depend on the locale and other bytes stay as
// they are.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Go's net.SplitHostPort, error for error.
bool SplitHostPort(std::string_view hostport, std::string* host, std::string* port) {
  // "a:80" gives "a" and "80", "[::1]:80" gives "::1" and "80", and a bare "::1" fails on the
  // colon left in its host. *host may already be written when false is returned, so a caller that
  // goes on must reset it, as ParseNoProxy does.
  size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return false;
  // Where the searches for stray brackets begin: after the opening '[' and after the closing ']'
  // in the bracketed form, else at the start.
  size_t j = 0, k = 0;
  if (!hostport.empty() && hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return false;
    if (end + 1 != i) return false;  // no port, or a colon that is not the last one
    *host = std::string(hostport.substr(1, end - 1));
    j = 1;
    k = end + 1;
  } else {
    *host = std::string(hostport.substr(0, i));
    if (host->find(':') != std::string::npos) return false;
  }
  if (hostport.substr(j).find('[') != std::string_view::npos) return false;
  if (hostport.substr(k).find(']') != std::string_view::npos) return false;
  *port = std::string(hostport.substr(i + 1));
  return true;
}

// Brackets a host that contains a colon, so that SplitHostPort can take the result apart again.
std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos)
    return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

// An address as Go's net.IP compares it: IPv4-mapped IPv6 counts as IPv4.
struct Ip {
  // When set, only the first 4 bytes of b hold the address and the other 12 are zero.
  bool v4 = false;
  std::array<unsigned char, 16> b{};
  size_t size() const { return v4 ? 4 : 16; }
};

void Normalize(Ip* ip) {
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (!ip->v4 && std::memcmp(ip->b.data(), kMapped, 12) == 0) {
    std::memmove(ip->b.data(), ip->b.data() + 12, 4);
    std::memset(ip->b.data() + 4, 0, 12);
    ip->v4 = true;
  }
}

// Four decimal parts of 0-255 without leading zeros, as glibc's inet_pton
// takes them; written here because Windows' parser also takes other forms.
bool StrictIpv4(const std::string& text, uint8_t* out) {
  size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= text.size() || text[i] != '.') return false;
      ++i;
    }
    size_t start = i;
    unsigned value = 0;
    // Reads at most three digits, so value cannot overflow; a fourth digit then fails as a missing
    // dot or as trailing text. "0" passes, "01" and "256" do not.
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) {
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
      ++i;
    }
    size_t len = i - start;
    if (len == 0 || value > 255 || (len > 1 && text[start] == '0')) return false;
    out[part] = static_cast<uint8_t>(value);
  }
  return i == text.size();
}

// Strict dotted IPv4 (no leading zeros) or IPv6; a zone only when allowed.
std::optional<Ip> ParseIp(std::string_view s, bool allow_zone) {
  std::string text(s);
  Ip ip;
  // A failed try may leave some bytes in ip.b; the IPv6 path below overwrites all 16.
  if (StrictIpv4(text, ip.b.data())) {
    ip.v4 = true;
    return ip;
  }
  // An allowed zone is checked for being non-empty and then dropped: "fe80::1%eth0" becomes
  // fe80::1.
  if (size_t pct = text.find('%'); pct != std::string::npos) {
    if (!allow_zone || pct + 1 == text.size()) return std::nullopt;
    text.resize(pct);
  }
  if (text.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos) return std::nullopt;
  boost::system::error_code ec;
  boost::asio::ip::address_v6 v6 = boost::asio::ip::make_address_v6(text, ec);
  if (ec) return std::nullopt;
  boost::asio::ip::address_v6::bytes_type bytes = v6.to_bytes();
  std::copy(bytes.begin(), bytes.end(), ip.b.begin());
  return ip;
}

bool IsLoopback(const Ip& ip) {
  if (ip.v4) return ip.b[0] == 127;
  static const unsigned char kOne[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(ip.b.data(), kOne, 16) == 0;
}

// Compares from the highest bit of byte 0: with bits = 10, all of byte 0 and the top two bits of
// byte 1. Zero bits match everything. Both addresses must be of the same family.
bool PrefixEqual(const Ip& a, const Ip& b, int bits) {
  for (int i = 0; i < bits; ++i) {
    int byte = i / 8, bit = 7 - i % 8;
    if (((a.b[byte] >> bit) & 1) != ((b.b[byte] >> bit) & 1)) return false;
  }
  return true;
}

struct Cidr {
  Ip net;
  int bits = 0;
};

// Go's net.ParseCIDR: an address without zone, "/", decimal prefix length.
std::optional<Cidr> ParseCidr(std::string_view s) {
  size_t slash = s.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = ParseIp(s.substr(0, slash), /*allow_zone=*/false);
  std::string_view mask = s.substr(slash + 1);
  if (!ip || mask.empty()) return std::nullopt;
  int bits = 0;
  for (char c : mask) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
    // Tested after each digit, so a long run of digits cannot overflow bits.
    if (bits > 128) return std::nullopt;
  }
  if (bits > static_cast<int>(ip->size()) * 8) return std::nullopt;
  Cidr cidr{*ip, bits};
  for (int i = bits; i < static_cast<int>(ip->size()) * 8; ++i) {
    cidr.net.b[i / 8] &= static_cast<unsigned char>(~(1u << (7 - i % 8)));
  }
  // A v6 network that is IPv4-mapped contains IPv4 hosts, as in Go.
  if (!cidr.net.v4) {
    Ip n = cidr.net;
    Normalize(&n);
    if (n.v4) {
      cidr.net = n;
      cidr.bits = bits - 96;
    }
  }
  return cidr;
}

// The parsed no_proxy list. An empty port in an entry matches every port.
struct Rules {
  bool all = false;
  std::vector<Cidr> cidrs;
  struct IpEntry {
    Ip ip;
    std::string port;
  };
  std::vector<IpEntry> ips;
  struct Domain {
    std::string suffix;  // always with its leading "."
    std::string port;
    bool match_host;  // the entry had no leading "." : the bare name matches too
  };
  std::vector<Domain> domains;
};

Rules ParseNoProxy(std::string_view no_proxy) {
  Rules rules;
  while (true) {
    size_t comma = no_proxy.find(',');
    std::string p = Lower(TrimSpace(no_proxy.substr(0, comma)));
    if (!p.empty()) {
      if (p == "*") {
        rules.all = true;
        return rules;
      }
      if (auto cidr = ParseCidr(p)) {
        rules.cidrs.push_back(*cidr);
      } else {
        std::string phost, pport;
        bool ok = true;
        if (SplitHostPort(p, &phost, &pport)) {
          // An entry with a port but no host, such as ":80", is dropped.
          if (phost.empty()) ok = false;
          if (ok && phost.front() == '[' && phost.back() == ']')
            phost = phost.substr(1, phost.size() - 2);
        } else {
          phost = p;
          pport.clear();
        }
        if (ok) {
          if (auto ip = ParseIp(phost, /*allow_zone=*/false)) {
            Normalize(&*ip);
            rules.ips.push_back({*ip, pport});
          } else if (!phost.empty()) {
            // "*.b.c" and ".b.c" both match only names below b.c, while "b.c" gains the dot and
            // also matches b.c itself.
            if (phost.rfind("*.", 0) == 0) phost = phost.substr(1);
            bool match_host = phost.front() != '.';
            if (match_host) phost = "." + phost;
            rules.domains.push_back({phost, pport, match_host});
          }
        }
      }
    }
    if (comma == std::string_view::npos) break;
    no_proxy.remove_prefix(comma + 1);
  }
  return rules;
}

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

// An empty upper-case variable counts as unset, so the lower-case one is used.
std::string GetenvAny(const char* upper, const char* lower) {
  std::string v = Getenv(upper);
  return v.empty() ? Getenv(lower) : v;
}

uint16_t DefaultPort(std::string_view scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  if (scheme == "socks5") return 1080;
  return 0;
}

std::optional<ProxyUrl> ToProxyUrl(const boost::urls::url_view& u) {
  ProxyUrl p;
  p.scheme = Lower(std::string_view(u.scheme().data(), u.scheme().size()));
  p.host = u.host_address();
  if (u.has_port()) {
    if (u.port_number() == 0 && u.port() != "0") return p;  // out of range: unusable
    p.port = u.port_number();
  } else {
    p.port = DefaultPort(p.scheme);
  }
  if (u.has_userinfo()) {
    // user() and password() return percent-decoded text: "p%40q" is kept as "p@q".
    p.user = u.user();
    p.password = u.password();
  }
  return p;
}

// Go's parseProxy: a value that lacks a scheme or host is read as "http://" + value.
std::optional<ProxyUrl> ParseProxy(const std::string& value) {
  if (value.empty()) return std::nullopt;
  auto first = boost::urls::parse_uri_reference(value);
  if (!first || !first->has_scheme() || first->encoded_host().empty()) {
    std::string prefixed = "http://" + value;
    if (auto second = boost::urls::parse_uri(prefixed)) return ToProxyUrl(*second);
  }
  if (!first) return std::nullopt;
  return ToProxyUrl(*first);
}

}  // namespace

ProxyEnv ProxyEnv::FromEnvironment() {
  ProxyEnv env;
  env.http_proxy = GetenvAny("HTTP_PROXY", "http_proxy");
  env.https_proxy = GetenvAny("HTTPS_PROXY", "https_proxy");
  env.no_proxy = GetenvAny("NO_PROXY", "no_proxy");
  env.cgi = !Getenv("REQUEST_METHOD").empty();
  return env;
}

// Returns true when the target is to be reached directly. Localhost and loopback addresses are
// exempt even with an empty no_proxy.
bool BypassProxy(std::string_view no_proxy, std::string_view target_host, uint16_t target_port) {
  std::string host, port;
  if (!SplitHostPort(JoinHostPort(target_host, std::to_string(target_port)), &host, &port))
    return true;
  // Go compares "localhost" as written; any spelling of it is loopback here.
  if (Lower(host) == "localhost") return true;
  std::optional<Ip> ip = ParseIp(host, /*allow_zone=*/true);
  if (ip) {
    Normalize(&*ip);
    if (IsLoopback(*ip)) return true;
  }
  Rules rules = ParseNoProxy(no_proxy);
  if (rules.all) return true;
  std::string name = Lower(TrimSpace(host));
  if (ip) {
    for (const Cidr& c : rules.cidrs) {
      // The family test comes first, because the bytes of an IPv4 and an IPv6 address mean
      // different things at the same position.
      if (c.net.v4 == ip->v4 && PrefixEqual(c.net, *ip, c.bits)) return true;
    }
    for (const auto& e : rules.ips) {
      if (e.ip.v4 == ip->v4 && std::memcmp(e.ip.b.data(), ip->b.data(), ip->size()) == 0 &&
          (e.port.empty() || e.port == port)) {
        return true;
      }
    }
    return false;  // names never match an address
  }
  for (const auto& d : rules.domains) {
    // The suffix keeps its leading dot, so ".b.c" matches "a.b.c" but not "xb.c".
    bool suffix = name.size() >= d.suffix.size() &&
                  name.compare(name.size() - d.suffix.size(), d.suffix.size(), d.suffix) == 0;
    if (suffix || (d.match_host && name == std::string_view(d.suffix).substr(1))) {
      // A different port does not end the search; a later entry may still match.
      if (d.port.empty() || d.port == port) return true;
    }
  }
  return false;
}

// An empty optional means a direct connection. It is also the result for a scheme other than the
// four below and for a setting that is empty or cannot be parsed.
base::Result<std::optional<ProxyUrl>> ProxyFor(const ProxyEnv& env, std::string_view target_scheme,
                                               std::string_view host, uint16_t port) {
  std::string scheme = Lower(target_scheme);
  std::optional<ProxyUrl> proxy;
  if (scheme == "https" || scheme == "wss") {
    proxy = ParseProxy(env.https_proxy);
  } else if (scheme == "http" || scheme == "ws") {
    proxy = ParseProxy(env.http_proxy);
    // CGI passes request headers on as HTTP_ variables, so a client's Proxy header would show up
    // as HTTP_PROXY. The check runs before the bypass test, so even a localhost target gets this
    // error.
    if (proxy && env.cgi) return base::Error(kErrCgiProxy);
  }
  if (!proxy) return std::optional<ProxyUrl>();
  if (BypassProxy(env.no_proxy, host, port)) return std::optional<ProxyUrl>();
  return proxy;
}

}  // namespace zarn::net
