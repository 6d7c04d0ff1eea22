/*
 * Turns the text of a signalling message into a Frame and builds the JSON objects that go back
 * out. decodeFrame parses once and runs a chain of small typed readers over the top-level object;
 * the first reader to return false ends the chain, and the caller gets errBadFrame in place of a
 * partly filled record. The outbound builders share nothing with it or with each other: each
 * returns a new object and leaves writing it as text to the caller. No state is kept between
 * calls.
 */
#include "core/transport/frame.h"

#include <boost/json/array.hpp>
#include <limits>

#include "core/base/json.h"

namespace zarn::transport {
namespace {

namespace json = boost::json;
using base::json::FindFold;

// Each reader leaves out untouched for an absent or null member and
// returns false for a member of the wrong type.
bool Text(const json::object& o, std::string_view key, std::string& out) {
  const json::value* v = FindFold(&o, key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = std::string(v->get_string());
  return true;
}

// Nothing is converted: 1 and "true" are refused as well.
bool Bool(const json::object& o, std::string_view key, bool& out) {
  const json::value* v = FindFold(&o, key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_bool()) return false;
  out = v->get_bool();
  return true;
}

// Whole numbers only: 3.0 is not an integer on this wire.
bool Int(const json::object& o, std::string_view key, int64_t& out) {
  const json::value* v = FindFold(&o, key);
  if (v == nullptr || v->is_null()) return true;
  if (v->is_int64()) {
    out = v->get_int64();
    return true;
  }
  // The parser yields an unsigned value for numbers too large for int64_t, such as
  // 9223372036854775808, one above the maximum. The comparison keeps the cast from wrapping them
  // to negative values.
  if (v->is_uint64() && v->get_uint64() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    out = static_cast<int64_t>(v->get_uint64());
    return true;
  }
  return false;
}

// One item that is not a string, null included, fails the whole list. Items before it may already
// be in out; decodeFrame then drops the record.
bool Texts(const json::value* v, std::vector<std::string>& out) {
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_array()) return false;
  out.clear();
  for (const json::value& item : v->get_array()) {
    if (!item.is_string()) return false;
    out.emplace_back(item.get_string());
  }
  return true;
}

// The form of credential alone decides which fields are filled: a string goes to credential, an
// object to macKey and accessToken. credentialType is copied without being compared with that
// form.
bool Server(const json::value& v, IceServer& out) {
  if (!v.is_object()) return false;
  const json::object& o = v.get_object();
  if (!Texts(FindFold(&o, "urls"), out.urls) || !Text(o, "username", out.username) ||
      !Text(o, "credentialType", out.credentialType)) {
    return false;
  }
  const json::value* cred = FindFold(&o, "credential");
  if (cred == nullptr || cred->is_null()) return true;
  if (cred->is_string()) {
    out.credential = std::string(cred->get_string());
    return true;
  }
  if (!cred->is_object()) return false;
  return Text(cred->get_object(), "MACKey", out.macKey) &&
         Text(cred->get_object(), "AccessToken", out.accessToken);
}

// A null ICE member means no servers, but a null inside the array is refused, because Server
// accepts only objects.
bool Servers(const json::object& o, std::vector<IceServer>& out) {
  const json::value* v = FindFold(&o, "ICE");
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_array()) return false;
  for (const json::value& item : v->get_array()) {
    IceServer s;
    if (!Server(item, s)) return false;
    out.push_back(std::move(s));
  }
  return true;
}

}  // namespace

base::Result<Frame> decodeFrame(std::string_view text) {
  auto parsed = base::json::Parse(text);
  // "[]" and "null" parse as JSON and are refused only by the object test.
  if (!parsed.ok() || !parsed->is_object()) return base::Error(errBadFrame);
  const json::object& o = parsed->get_object();
  Frame f;
  bool ok = Text(o, "Type", f.Type) && Text(o, "ID", f.ID) && Text(o, "Login", f.Login) &&
            Text(o, "SDP", f.SDP) && Bool(o, "Valid", f.Valid) && Bool(o, "Delta", f.Delta) &&
            Servers(o, f.ICE) && Bool(o, "Trickle", f.Trickle) && Bool(o, "Done", f.Done) &&
            Int(o, "From", f.From) && Texts(FindFold(&o, "Candidates"), f.Candidates);
  if (!ok) return base::Error(errBadFrame);
  return f;
}

json::object checkFrame(std::string_view id, std::string_view login) {
  json::object o;
  o["Type"] = "check";
  o["ID"] = id;
  o["Login"] = login;
  return o;
}

// sdpJson goes in as a string value, not as a nested object, so writing the frame escapes its
// quotes and the receiver has to parse SDP a second time.
json::object answerFrame(std::string_view id, std::string_view sdpJson, const AnswerTiming& t) {
  json::object timing;
  timing["verifyMs"] = t.verifyMs;
  timing["setupMs"] = t.setupMs;
  timing["gatherMs"] = t.gatherMs;
  // An unset time leaves its key out, which keeps "no such candidate" distinct from a measured 0.
  if (t.firstCandidateMs) timing["firstCandidateMs"] = *t.firstCandidateMs;
  if (t.firstRelayMs) timing["firstRelayMs"] = *t.firstRelayMs;
  json::object o;
  o["Type"] = "answer";
  o["ID"] = id;
  o["SDP"] = sdpJson;
  o["Timing"] = std::move(timing);
  return o;
}

// Shares its Type with answerFrame; Denied, and the absence of SDP and Timing, tell the two apart.
json::object deniedFrame(std::string_view id) {
  json::object o;
  o["Type"] = "answer";
  o["ID"] = id;
  o["Denied"] = true;
  return o;
}

json::object iceCandidateFrame(std::string_view id, std::string_view login, int64_t from,
                               std::string_view candidate, int64_t elapsedMs) {
  json::object o;
  o["Type"] = "iceCandidate";
  o["ID"] = id;
  o["Login"] = login;
  o["From"] = from;
  o["Candidate"] = candidate;
  // An empty candidate marks the end of the candidates: "candidate:x" gives Done false, "" gives
  // Done true, with the Candidate key still present.
  o["Done"] = candidate.empty();
  o["Elapsed"] = elapsedMs;
  return o;
}

json::object heartbeatFrame(std::string_view name, const overview::Beat& beat) {
  json::object o;
  o["Type"] = "heartbeat";
  o["Name"] = name;
  if (beat.items) {
    json::array items;
    for (const overview::Event& e : *beat.items) items.push_back(overview::Encode(e));
    o["Items"] = std::move(items);
  } else {
    // null says that this beat carries no list, while [] is a list with nothing in it; the two
    // must not be merged. Removed follows the same rule.
    o["Items"] = nullptr;
  }
  o["Seq"] = beat.seq;
  if (beat.removed) {
    json::array removed;
    for (const std::string& id : *beat.removed) removed.push_back(json::string(id));
    o["Removed"] = std::move(removed);
  } else {
    o["Removed"] = nullptr;
  }
  return o;
}

}  // namespace zarn::transport
