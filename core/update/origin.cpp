/*
 * Reduces an https address to a "host:port" key, so that two addresses can be compared for origin
 * as plain strings. origin first refuses doubtful text, then lets the URL parser judge it, splits
 * the authority itself and reads the host as IPv6, IPv4 or a name, in that order. Each kind is
 * brought to one spelling and the port is always written out. Whatever does not fit yields
 * kErrOrigin.
 */
#include "core/update/origin.h"

#include <arpa/inet.h>

#include <array>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cstdio>

#include "core/base/utf8.h"
#include "core/update/errors.h"

namespace zarn::update {
namespace {

constexpr size_t kMaxHostBytes = 253;
constexpr size_t kMaxLabelBytes = 63;

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// RFC 5952: lower-case groups without leading zeros, the longest run of two
// or more zero groups (the first of equals) written as "::".
std::string canonicalIpv6(const std::array<unsigned char, 16>& b) {
  uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
  int best = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    // Strictly longer, so the first of two equal runs wins: 2001:db8:0:0:1:0:0:1 becomes
    // 2001:db8::1:0:0:1.
    if (j - i > bestLen && j - i >= 2) {
      best = i;
      bestLen = j - i;
    }
    i = j;
  }
  std::string out;
  char buf[8];
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // The loop's own ++i covers the last group of the run.
      i += bestLen - 1;
      continue;
    }
    // After "::" the separator is already there.
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buf, sizeof buf, "%x", g[i]);
    out += buf;
  }
  return out;
}

// Expects lower-case input, since capitals are refused here. A trailing dot leaves an empty last
// label and fails as well.
bool hostName(std::string_view host) {
  size_t start = 0;
  std::string_view last;
  while (true) {
    size_t dot = host.find('.', start);
    std::string_view label = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > kMaxLabelBytes || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    }
    last = label;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  for (char c : last) {
    if (c < '0' || c > '9') return true;
  }
  return false;  // an all-digit last label reads as a malformed address
}

bool canonicalPort(std::string_view p) {
  // No leading zero, so that a port has one spelling: "0443" fails. Five digits at most keep v
  // within 99999, far from overflow.
  if (p.empty() || p.size() > 5 || p[0] == '0') return false;
  unsigned v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v >= 1 && v <= 65535;
}

}  // namespace

base::Result<std::string> origin(std::string_view address) {
  if (address.size() > kMaxAddressBytes || !base::ValidUtf8(address)) return kErrOrigin;
  if (address.substr(0, 8) != "https://") return kErrOrigin;
  if (address.find_first_of("#\\ \r\n\t") != std::string_view::npos) return kErrOrigin;
  auto parsed = boost::urls::parse_uri(address);
  if (!parsed) return kErrOrigin;
  const boost::urls::url_view& u = *parsed;
  if (u.scheme() != "https" || !u.has_authority() || u.has_userinfo()) return kErrOrigin;
  // Host and port are split here from the authority's own text, so that
  // what the key says is exactly what was written.
  std::string_view authority = u.encoded_authority();
  if (authority.empty() || authority.back() == ':') return kErrOrigin;
  // The parser can stop an address-like host early ("1.2.3.4.5" as
  // "1.2.3.4" and a path ".5"): the authority must run to "/", "?" or the end.
  std::string_view after = address.substr(8 + authority.size());
  if (address.substr(8, authority.size()) != authority || (!after.empty() && after[0] != '/' && after[0] != '?')) {
    return kErrOrigin;
  }
  std::string_view raw_host = authority, port_text;
  bool bracketed = authority.front() == '[';
  // "[::1]:8443" splits into raw_host "[::1]" and port_text "8443", and inner becomes "::1". The
  // closing bracket is looked for first because the address has colons of its own.
  if (bracketed) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return kErrOrigin;
    raw_host = authority.substr(0, close + 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return kErrOrigin;
    if (!rest.empty()) port_text = rest.substr(1);
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    raw_host = authority.substr(0, colon);
    port_text = authority.substr(colon + 1);
  }
  bool has_port = bracketed ? authority.size() > raw_host.size() : raw_host.size() != authority.size();
  std::string_view inner = bracketed ? raw_host.substr(1, raw_host.size() - 2) : raw_host;
  for (char c : inner) {
    if (static_cast<unsigned char>(c) >= 0x80) return kErrOrigin;
  }
  std::string host = lower(inner);
  if (host.empty() || host.size() > kMaxHostBytes) return kErrOrigin;
  // path() is percent-decoded, so this catches "%0d" or "%00", which the search of the raw text
  // cannot see. The length 4 keeps the leading null byte in the set.
  std::string path = u.path();
  if (path.find_first_of(std::string("\0\r\n\\", 4)) != std::string::npos) return kErrOrigin;

  std::string key_host;
  std::array<unsigned char, 16> v6{};
  std::array<unsigned char, 4> v4{};
  // A '%' means a zone or an escaped host; it skips both address branches and is refused in the
  // last one.
  bool zone = host.find('%') != std::string::npos;
  if (!zone && ::inet_pton(AF_INET6, host.c_str(), v6.data()) == 1) {
    static constexpr std::array<unsigned char, 12> kMapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(kMapped.begin(), kMapped.end(), v6.begin())) return kErrOrigin;
    if (v6 == std::array<unsigned char, 16>{}) return kErrOrigin;
    if (!bracketed) return kErrOrigin;
    key_host = "[" + canonicalIpv6(v6) + "]";
  } else if (!zone && ::inet_pton(AF_INET, host.c_str(), v4.data()) == 1) {
    // inet_pton takes only four plain decimal parts, as the rule asks.
    if (v4 == std::array<unsigned char, 4>{}) return kErrOrigin;
    if (bracketed) return kErrOrigin;
    char buf[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, v4.data(), buf, sizeof buf);
    key_host = buf;
  } else {
    if (zone || authority.find_first_of("[]") != std::string_view::npos || !hostName(host)) return kErrOrigin;
    key_host = host;
  }
  // The default is written out so that an address with ":443" and one without compare equal.
  std::string port = has_port ? std::string(port_text) : "443";
  if (!canonicalPort(port)) return kErrOrigin;
  return key_host + ":" + port;
}

}  // namespace zarn::update
