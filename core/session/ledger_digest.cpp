// The ledger's digests and its freshness rule. Digests are stored and
// compared across runs, so their encoding never changes: SHA-256 over the
// canonical JSON text (compact, keys sorted, "<" ">" "&" U+2028 U+2029
// escaped).
#include <boost/json/array.hpp>
#include <cmath>
#include <limits>

#include "core/base/json.h"
#include "core/session/ledger.h"
#include "core/session/internal/ledger_rows.h"
#include "core/sys/path.h"

namespace zarn::session {

namespace json = base::json;
using namespace ledger_internal;

namespace {

// Validates a request's id and stamp and derives the digests that identify it. requestScope hashes
// who asks and from where, fingerprint hashes the op with all params, and binding joins the two
// into the value a claim stores. All JSON to be hashed goes through encode, which refuses
// non-finite numbers before the canonical text is made. fresh compares the request with instance_
// and clock_; nothing here changes ledger state.
constexpr size_t kMaxRequestId = 256;
// The window of issuedAt around the host clock, both ends inside.
constexpr int64_t kFreshPastMs = 900'000;
// With the clock at 1'000'000 the accepted stamps run from 100'000 to 1'300'000.
constexpr int64_t kFreshFutureMs = 300'000;

// Decodes one UTF-8 character at s[i] and moves i past it; an invalid or
// overlong sequence gives kBadChar and moves one byte.
constexpr uint32_t kBadChar = 0xFFFFFFFF;
// The lead byte gives the count n of continuation bytes and the least code point that needs that
// length. Callers must pass i below s.size(); i moves by at least one byte on every path, so their
// loops end.
uint32_t DecodeAt(std::string_view s, size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  size_t n = 0;
  uint32_t c = 0;
  uint32_t least = 0;
  if (b < 0x80) {
    ++i;
    return b;
  } else if ((b & 0xE0) == 0xC0) {
    // For the bytes C3 A9, n is 1 and c starts as 3; the loop then makes (3 << 6) | 0x29 = 0xE9.
    n = 1, c = b & 0x1F, least = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    n = 2, c = b & 0x0F, least = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    n = 3, c = b & 0x07, least = 0x10000;
  } else {
    ++i;
    return kBadChar;
  }
  // i + n is the index of the last byte needed. A lone C3 at the end of the text has i + n equal
  // to the size and is refused before any read past it.
  if (i + n >= s.size()) {
    ++i;
    return kBadChar;
  }
  for (size_t k = 1; k <= n; ++k) {
    auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb & 0xC0) != 0x80) {
      ++i;
      return kBadChar;
    }
    c = (c << 6) | (cb & 0x3F);
  }
  // C0 A0 would decode to 0x20, a space, but 0x20 is below 0x80, so the overlong form is bad.
  if (c < least) {
    ++i;
    return kBadChar;
  }
  i += n + 1;
  return c;
}

// Unicode white space, as a trim of white space sees it.
bool IsSpace(uint32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// True for empty text as well. kBadChar is not a space, so text with an invalid byte is not blank.
bool Blank(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (!IsSpace(DecodeAt(s, i))) return false;
  }
  return true;
}

// Walks nested arrays and objects, so a single infinite or NaN double at any depth refuses the
// whole value.
bool Finite(const boost::json::value& v) {
  if (v.is_double()) return std::isfinite(v.get_double());
  if (v.is_array()) {
    for (const auto& e : v.get_array()) {
      if (!Finite(e)) return false;
    }
  }
  if (v.is_object()) {
    for (const auto& m : v.get_object()) {
      if (!Finite(m.value())) return false;
    }
  }
  return true;
}

}  // namespace

namespace ledger_internal {

// From binding both parts are 32-byte digests, so the join is unambiguous without a separator.
// lookup calls this directly with the fingerprint bytes it read from a receipt.
base::Sha256Digest bindingOf(std::string_view scope, std::string_view fingerprint) {
  std::string both;
  both.reserve(scope.size() + fingerprint.size());
  both.append(scope);
  both.append(fingerprint);
  return base::Sha256(both);
}

base::Result<std::string> encode(const boost::json::value& v) {
  if (!Finite(v)) return base::Error("json: number out of range");
  return json::Canonical(v);
}

std::string text(const boost::json::object& params, std::string_view key) {
  return json::str(json::Find(&params, key));
}

// A stamp sent as a double comes down to whole milliseconds: 1700000000000.5 compares equal to
// 1700000000000.
int64_t issuedMs(const boost::json::object& params) {
  return json::number(json::Find(&params, "issuedAt"));
}

boost::json::object record(std::string_view state) {
  boost::json::object o;
  o["state"] = state;
  return o;
}

}  // namespace ledger_internal

base::Result<RequestScope> Ledger::requestScope(const boost::json::object& params) {
  const boost::json::value* v = json::Find(&params, "requestId");
  if (v == nullptr || !v->is_string()) return errRequestId;
  std::string_view id = v->get_string();
  // The limit counts bytes, not characters: 256 bytes pass, 257 do not.
  if (id.empty() || id.size() > kMaxRequestId || id.find('\0') != std::string_view::npos ||
      Blank(id)) {
    return errRequestId;
  }
  // The order of the parts is fixed by the rows already stored. As JSON strings they cannot run
  // together: "a","bc" and "ab","c" give different texts.
  boost::json::array parts;
  parts.emplace_back(text(params, "providerId"));
  parts.emplace_back(text(params, "subject"));
  // PathKey lets spellings of one folder share a scope, such as /home/u/./app/ and /home/u/app.
  parts.emplace_back(sys::path::PathKey(text(params, "cwd")));
  base::Result<std::string> encoded = encode(parts);
  if (!encoded.ok()) return errRequestId;
  return RequestScope{std::string(id), base::Sha256(*encoded)};
}

// Params go in as sent, stamp and raw cwd included, so a repeat must carry the same values to
// match: a new issuedAt or another spelling of cwd changes the digest even where the scope stays
// equal.
base::Result<base::Sha256Digest> Ledger::fingerprint(std::string_view op,
                                                     const boost::json::object& params) {
  boost::json::array pair;
  pair.emplace_back(op);
  pair.emplace_back(params);
  base::Result<std::string> encoded = encode(pair);
  if (!encoded.ok()) return errRequestId;
  return base::Sha256(*encoded);
}

base::Sha256Digest Ledger::binding(const base::Sha256Digest& scope,
                                   const base::Sha256Digest& fingerprint) {
  return bindingOf(Bytes(scope), Bytes(fingerprint));
}

// Each field is judged only if present, so a request with neither is fresh. Callers that need
// proof of this run must check for presence themselves, as query does.
bool Ledger::fresh(const boost::json::object& params) const {
  if (const boost::json::value* v = params.if_contains("instanceId")) {
    if (!v->is_string() || v->get_string() != instance_) return false;
  }
  if (params.contains("issuedAt")) {
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    int64_t now = clock_.NowMillis();
    // The bounds are clamped because signed overflow is undefined: with now less than 900'000
    // above the minimum, the lower bound becomes the minimum itself.
    int64_t earliest = now < kMin + kFreshPastMs ? kMin : now - kFreshPastMs;
    int64_t latest = now > kMax - kFreshFutureMs ? kMax : now + kFreshFutureMs;
    int64_t at = issuedMs(params);
    if (at < earliest || at > latest) return false;
  }
  return true;
}

}  // namespace zarn::session
