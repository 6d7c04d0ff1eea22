// Frame: reads the options and the frame, fingerprints outside the lock and
// builds the snapshot or delta from what observe decided.
#include "core/syncfeed/feed.h"

#include <cmath>

namespace zarn::syncfeed {
namespace json = base::json;
namespace {

// The members the feed owns; a frame's own members of these names are dropped.
constexpr std::string_view kOwned[] = {"baseSeq",  "changes",  "messageCount", "streamId",
                                       "syncMode", "eventSeq", "messages"};

bool owned(std::string_view key) {
  for (std::string_view k : kOwned) {
    if (k == key) return true;
  }
  return false;
}

base::Sha256Digest fingerprintOf(const json::Value& v) {
  base::Sha256Hasher h;
  h.Update(json::Canonical(v));
  h.Update("\n");
  return h.Finish();
}

// Hashes the frame's members other than the messages, in the same form as the overload for a
// single message.
base::Sha256Digest fingerprintOf(const json::Object& o) {
  base::Sha256Hasher h;
  h.Update(json::Canonical(o));
  h.Update("\n");
  return h.Finish();
}

// The range is tested before the cast, because converting a double that does not fit int64_t is
// undefined. 7.5 fails the trunc test and gives 0.
int64_t fromDouble(double d) {
  if (!std::isfinite(d) || d < 1 || d > static_cast<double>(kMaxSequence) || std::trunc(d) != d)
    return 0;
  return static_cast<int64_t>(d);
}

}  // namespace

int64_t sequence(const json::Value* v) {
  if (v == nullptr) return 0;
  switch (v->kind()) {
    case boost::json::kind::int64: {
      int64_t n = v->get_int64();
      return n >= 1 && n <= kMaxSequence ? n : 0;
    }
    case boost::json::kind::uint64: {
      uint64_t n = v->get_uint64();
      // Compares as unsigned, so a value above the int64_t range is refused before the cast.
      return n >= 1 && n <= static_cast<uint64_t>(kMaxSequence) ? static_cast<int64_t>(n) : 0;
    }
    case boost::json::kind::double_:
      return fromDouble(v->get_double());
    case boost::json::kind::string: {
      // A number carried as its text; only number syntax counts.
      const auto& s = v->get_string();
      if (s.empty() || s.size() > 64) return 0;
      auto parsed = json::Parse(std::string_view(s.data(), s.size()));
      // Refusing a parsed string also bounds the recursion to one level: text that itself holds a
      // quoted "12" gives 0.
      if (!parsed.ok() || parsed->is_string() || !parsed->is_number()) return 0;
      return sequence(&*parsed);
    }
    default:
      return 0;
  }
}

json::Object Feed::Frame(std::string_view key, const json::Object& options, json::Object frame) {
  // Presence alone counts, so a null cursor also returns the frame untouched.
  if (options.contains("cursor")) return frame;
  if (sequence(json::Find(&options, "syncVersion")) != kProtocolVersion) return frame;

  json::Object out;
  // A snapshot adds five members and drops the old messages, so four more than before.
  out.reserve(frame.size() + 4);
  json::Value messages;  // null: missing
  for (auto& kv : frame) {
    if (kv.key() == "messages") {
      messages = std::move(kv.value());
    } else if (!owned(kv.key())) {
      out.emplace(kv.key(), std::move(kv.value()));
    }
  }

  bool valid = false;
  size_t count = 0;
  if (messages.is_null()) {
    valid = true;
    messages = json::Array();
  } else if (messages.is_array()) {
    const json::Array& list = messages.get_array();
    // The count is taken before the limit check, so a frame of 4,097 messages still reports 4097
    // although it is not valid.
    count = list.size();
    valid = count <= kMaxMessages;
    for (size_t i = 0; valid && i < count; ++i) valid = list[i].is_object();
  }

  bool fingerprinted = false;
  std::vector<stamp> stamps;
  base::Sha256Digest meta{};
  if (valid && !key.empty()) {
    // Must run before the feed adds its own members to out: a hash that covered eventSeq would
    // differ after each step.
    meta = fingerprintOf(out);
    const json::Array& list = messages.get_array();
    stamps.reserve(list.size());
    for (const auto& m : list) stamps.push_back(stamp{fingerprintOf(m), 0});
    fingerprinted = true;
  }

  const json::Value* idValue = json::Find(&options, "streamId");
  // An id that is not a string becomes empty instead of an error.
  std::string clientId = idValue != nullptr && idValue->is_string() ? json::str(idValue) : "";
  const int64_t afterSeq = sequence(json::Find(&options, "afterSeq"));

  observation seen =
      observe(base::Sha256(key), clientId, afterSeq, fingerprinted, std::move(stamps), meta);
  out["streamId"] = seen.id;
  out["eventSeq"] = seen.seq;
  out["messageCount"] = static_cast<int64_t>(count);

  // The list may hold kMaxChanges + 1 positions, so 513 means too many and falls through to the
  // snapshot.
  if (seen.delta && seen.changed.size() <= kMaxChanges) {
    json::Array& list = messages.get_array();
    json::Array changes;
    changes.reserve(seen.changed.size());
    for (size_t i : seen.changed) {
      // Moving empties these entries of the list, which is fine because this branch returns
      // without sending messages.
      changes.push_back(
          json::Object{{"index", static_cast<int64_t>(i)}, {"message", std::move(list[i])}});
    }
    out["syncMode"] = "delta";
    out["baseSeq"] = afterSeq;
    out["changes"] = std::move(changes);
    return out;
  }
  // Also reached by frames that were not valid, whose messages go out as they came.
  out["syncMode"] = "snapshot";
  out["messages"] = std::move(messages);
  return out;
}

}  // namespace zarn::syncfeed
