// Helpers shared by the ledger's source files. Not part of its interface.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/crypto.h"
#include "core/base/error.h"
#include "core/session/errors.h"

namespace zarn::session::ledger_internal {

inline constexpr std::string_view kPending = "pending";
inline constexpr std::string_view kExecuted = "executed";
inline constexpr std::string_view kNotExecuted = "not_executed";
inline constexpr std::string_view kUnknown = "unknown";

// The digest as the blob stored in the files.
inline std::string_view Bytes(const base::Sha256Digest& d) {
  return std::string_view(reinterpret_cast<const char*>(d.data()), d.size());
}

// SHA-256 of the text's bytes.
inline base::Sha256Digest hashID(std::string_view text) { return base::Sha256(text); }

// SHA-256 of the stored scope bytes followed by the fingerprint bytes.
base::Sha256Digest bindingOf(std::string_view scope, std::string_view fingerprint);

// errStore, keeping the failure that led to it reachable as the cause.
inline base::Error storeError(const base::Error& cause) {
  return base::Error(errStore.text, &errStore, cause);
}

// The canonical JSON text of v; fails for numbers JSON cannot carry (NaN, inf).
base::Result<std::string> encode(const boost::json::value& v);

// The request's text parameter key ("" when absent or not a text).
std::string text(const boost::json::object& params, std::string_view key);
// issuedAt in Unix milliseconds: integers as they are, doubles truncated and
// clamped, anything else 0.
int64_t issuedMs(const boost::json::object& params);

// {"state": state}
boost::json::object record(std::string_view state);

}  // namespace zarn::session::ledger_internal
