/*
 * Converts browser-style ICE server entries into the URL forms with "//" and inline credentials.
 * ParseUrl splits and checks one URL, and TranslateIceServers rebuilds it from the parsed parts,
 * so nothing unchecked is copied through. Whatever cannot be used is skipped silently; the result
 * may be empty, but there is no error.
 */
#include "core/rtc/internal/ice_servers.h"

#include <cctype>
#include <charconv>

namespace zarn::rtc::internal {
namespace {

constexpr int kDefaultPort = 3478;
constexpr int kDefaultTlsPort = 5349;

enum class Scheme { kStun, kTurn, kTurns };

struct ParsedUrl {
  Scheme scheme;
  std::string host;  // brackets kept for IPv6
  int port;
  std::string transport;  // "", "udp" or "tcp"
};

// Characters such as '@', '/' and '%' are refused because the host is later put into a URL
// unescaped.
bool HostNameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
}

bool ValidHost(std::string_view host) {
  if (host.empty()) return false;
  if (host.front() == '[') {
    // The shortest bracketed address is "[::]", four characters. Only the character set is checked
    // beyond that, not the address's structure.
    if (host.size() < 4 || host.back() != ']') return false;
    for (char c : host.substr(1, host.size() - 2)) {
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
    }
    return true;
  }
  for (char c : host) {
    if (!HostNameChar(c)) return false;
  }
  return true;
}

std::optional<int> ParsePort(std::string_view text) {
  // Five digits are enough for 65535 and cannot overflow an int.
  if (text.empty() || text.size() > 5) return std::nullopt;
  int port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  // Requiring end to reach the end of the text refuses trailing characters: "34x" parses as 34 but
  // stops at the 'x'.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (port < 1 || port > 65535) return std::nullopt;
  return port;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// "stun:host[:port]", "turn:host[:port][?transport=udp|tcp]", "turns:...";
// a "//" after the scheme is tolerated.
std::optional<ParsedUrl> ParseUrl(std::string_view url) {
  size_t colon = url.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string scheme = Lower(url.substr(0, colon));
  ParsedUrl out{};
  if (scheme == "stun") {
    out.scheme = Scheme::kStun;
  } else if (scheme == "turn") {
    out.scheme = Scheme::kTurn;
  } else if (scheme == "turns") {
    out.scheme = Scheme::kTurns;
  } else {
    return std::nullopt;
  }
  std::string_view rest = url.substr(colon + 1);
  if (rest.substr(0, 2) == "//") rest.remove_prefix(2);

  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    // STUN takes no query; TURN over TLS runs on TCP only.
    std::string query = Lower(rest.substr(q + 1));
    rest = rest.substr(0, q);
    // The whole query must match, so an extra parameter makes the URL unusable.
    if (query == "transport=tcp" && out.scheme != Scheme::kStun) {
      out.transport = "tcp";
    } else if (query == "transport=udp" && out.scheme == Scheme::kTurn) {
      out.transport = "udp";
    } else {
      return std::nullopt;
    }
  }

  std::string_view host = rest;
  std::string_view port;
  // A bracketed host is cut at ']' first because its own colons would be taken for the port
  // separator. An IPv6 address without brackets fails: "2001:db8::1" splits into host "2001" and
  // port "db8::1", which ParsePort refuses.
  if (!rest.empty() && rest.front() == '[') {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = rest.substr(0, close + 1);
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
      if (port.empty()) return std::nullopt;
    }
  } else if (size_t c = rest.find(':'); c != std::string_view::npos) {
    host = rest.substr(0, c);
    port = rest.substr(c + 1);
    if (port.empty()) return std::nullopt;
  }
  if (!ValidHost(host)) return std::nullopt;
  out.host = Lower(host);
  // Empty here means there was no colon at all, as a colon with nothing after it was refused
  // above.
  if (port.empty()) {
    out.port = out.scheme == Scheme::kTurns ? kDefaultTlsPort : kDefaultPort;
  } else {
    auto p = ParsePort(port);
    if (!p) return std::nullopt;
    out.port = *p;
  }
  return out;
}

}  // namespace

std::string EscapeUserInfo(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Going through unsigned char keeps bytes above 0x7F valid for isalnum and as indexes into
    // kHex. For example, ':' is 0x3A and becomes "%3A".
    auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

IceUrls TranslateIceServers(const std::vector<IceServer>& servers) {
  IceUrls out;
  for (const IceServer& server : servers) {
    // This drops the whole entry, its STUN URLs included, although those need no credentials.
    if (!server.credential_type.empty() && server.credential_type != "password") continue;
    for (const std::string& url : server.urls) {
      auto parsed = ParseUrl(url);
      if (!parsed) continue;
      std::string host_port = parsed->host + ":" + std::to_string(parsed->port);
      if (parsed->scheme == Scheme::kStun) {
        // Only the first usable STUN URL over all servers is kept; later ones are ignored.
        if (out.stun.empty()) out.stun = "stun://" + host_port;
        continue;
      }
      if (server.username.empty() || server.credential.empty()) continue;
      std::string turn = parsed->scheme == Scheme::kTurns ? "turns://" : "turn://";
      // Each part is escaped on its own, so the bare ':' and '@' added here remain the only
      // separators. User "a:b" with password "p" gives "a%3Ab:p@".
      turn += EscapeUserInfo(server.username) + ":" + EscapeUserInfo(server.credential) + "@" +
              host_port;
      if (!parsed->transport.empty()) turn += "?transport=" + parsed->transport;
      out.turn.push_back(std::move(turn));
    }
  }
  return out;
}

}  // namespace zarn::rtc::internal
