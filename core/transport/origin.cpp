/*
 * Reduces a server address to scheme, host and port, or refuses it with errBadOrigin. Slashes at
 * the end are cut before parsing, so any path still found is a real one and refuses the address.
 * Plain http passes only for three exact loopback names.
 */
#include "core/transport/origin.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "core/base/random.h"
#include "core/transport/errors.h"

namespace zarn::transport {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Digits only and within the port range; an empty port is refused too,
// since it could only be dialled as the scheme's default by accident.
bool GoodPort(std::string_view port) {
  // At most five digits keep the value under 100000, so the sum cannot overflow before the range
  // check.
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 65535;
}

}  // namespace

base::Result<std::string> Origin(std::string_view address) {
  while (!address.empty() && address.back() == '/') address.remove_suffix(1);
  auto parsed = boost::urls::parse_uri(address);
  if (!parsed) return base::Error(errBadOrigin);
  const boost::urls::url_view& u = *parsed;
  // This form has no brackets around an IPv6 address, so "[::1]" compares equal to "::1" below;
  // the returned origin keeps them.
  std::string host(u.encoded_host_address());
  if (host.empty() || u.has_userinfo() || !u.encoded_path().empty() || u.has_query() ||
      u.has_fragment()) {
    return base::Error(errBadOrigin);
  }
  if (u.has_port() && !GoodPort(u.port())) return base::Error(errBadOrigin);
  std::string scheme = Lower(u.scheme());
  if (scheme == "http") {
    if (host != "localhost" && host != "127.0.0.1" && host != "::1") return base::Error(errBadOrigin);
  } else if (scheme != "https") {
    return base::Error(errBadOrigin);
  }
  std::string out = scheme + "://" + std::string(u.encoded_host_and_port());
  return out;
}

std::string Key() { return base::RandomKey40(); }

}  // namespace zarn::transport
