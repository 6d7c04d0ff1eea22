// Lenient readers and member lookup.
#include <cmath>
#include <limits>

#include "core/base/json.h"
#include "core/base/utf8.h"

namespace zarn::base::json {
namespace {

constexpr int64_t kSecondsUpTo = 99'999'999'999;  // larger values are already ms
constexpr std::string_view kEllipsis = "…";

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Folds only A to Z and ignores the locale; bytes outside ASCII must match exactly.
bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

}  // namespace

// A null pointer, another JSON kind and an empty string all give an empty result, so callers
// cannot tell them apart.
std::string str(const Value* v) {
  if (v == nullptr || !v->is_string()) return {};
  const auto& s = v->get_string();
  return std::string(s.data(), s.size());
}

const Object* object(const Value* v) { return v != nullptr ? v->if_object() : nullptr; }

const Array& list(const Value* v) {
  static const Array* const kEmpty = new Array();  // never destroyed: returned by reference
  if (v != nullptr && v->is_array()) return v->get_array();
  return *kEmpty;
}

// Converts toward zero, so -1.9 becomes -1. The range checks come first because casting a NaN or
// an out-of-range double to an integer is undefined behaviour.
int64_t TruncateToInt64(double d) {
  // 2^63 is exact as a double; everything at or above it clamps. -2^63 is
  // representable, so only values below it clamp downward.
  constexpr double kTwo63 = 9223372036854775808.0;
  if (std::isnan(d)) return 0;
  if (d >= kTwo63) return std::numeric_limits<int64_t>::max();
  if (d < -kTwo63) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

// Accepts the three numeric kinds the parser can produce. Anything else gives 0, including a
// string such as "12" and a bool.
int64_t number(const Value* v) {
  if (v == nullptr) return 0;
  switch (v->kind()) {
    case boost::json::kind::int64:
      return v->get_int64();
    case boost::json::kind::uint64: {
      const uint64_t u = v->get_uint64();
      constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
      // Clamps instead of casting, since a value above the int64 maximum would turn negative.
      return u > kMax ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(u);
    }
    case boost::json::kind::double_:
      return TruncateToInt64(v->get_double());
    default:
      return 0;
  }
}

bool flag(const Value* v) { return v != nullptr && v->is_bool() && v->get_bool(); }

int64_t millis(const Value* v) {
  const int64_t n = number(v);
  // 1700000000 is taken as seconds and becomes 1700000000000, while 100000000000 is returned as it
  // is. Zero and negative values pass unchanged. The largest product is 99999999999000, far from
  // overflow.
  return n >= 1 && n <= kSecondsUpTo ? n * 1000 : n;
}

// The limit n counts bytes and excludes the ellipsis, which adds three: "abcdef" with n = 3 gives
// "abc…", six bytes long.
std::string abbrev(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  const size_t cut = Utf8BoundaryAtOrAfter(s, n);
  // With the cut at the end nothing would be left out, so the text is returned without an
  // ellipsis.
  if (cut >= s.size()) return std::string(s);
  std::string out(s.substr(0, cut));
  out.append(kEllipsis);
  return out;
}

// The returned pointer refers into the object and is valid only as long as that member stays in
// place.
const Value* Find(const Object* o, std::string_view key) {
  return o != nullptr ? o->if_contains(boost::json::string_view(key.data(), key.size())) : nullptr;
}

const Value* Find(const Value* v, std::string_view key) { return Find(object(v), key); }

// Scans the members in order and returns the first match. An exact match has no priority: if "ID"
// comes before "id", looking up "id" returns the value of "ID".
const Value* FindFold(const Object* o, std::string_view key) {
  if (o == nullptr) return nullptr;
  for (const auto& kv : *o) {
    if (EqualFoldAscii(std::string_view(kv.key().data(), kv.key().size()), key)) return &kv.value();
  }
  return nullptr;
}

const Value* FindFold(const Value* v, std::string_view key) { return FindFold(object(v), key); }

// These overloads chain a lookup with a reader. A null container, a container that is not an
// object, a missing key and a value of the wrong kind all end in the reader's default, so nested
// lookups need no checks in between: number(v, key) on an array finds no object, then no member,
// and returns 0.
std::string str(const Object* o, std::string_view key) { return str(Find(o, key)); }
const Object* object(const Object* o, std::string_view key) { return object(Find(o, key)); }
const Array& list(const Object* o, std::string_view key) { return list(Find(o, key)); }
int64_t number(const Object* o, std::string_view key) { return number(Find(o, key)); }
bool flag(const Object* o, std::string_view key) { return flag(Find(o, key)); }
int64_t millis(const Object* o, std::string_view key) { return millis(Find(o, key)); }
std::string str(const Value* v, std::string_view key) { return str(Find(v, key)); }
const Object* object(const Value* v, std::string_view key) { return object(Find(v, key)); }
const Array& list(const Value* v, std::string_view key) { return list(Find(v, key)); }
int64_t number(const Value* v, std::string_view key) { return number(Find(v, key)); }
bool flag(const Value* v, std::string_view key) { return flag(Find(v, key)); }
int64_t millis(const Value* v, std::string_view key) { return millis(Find(v, key)); }

}  // namespace zarn::base::json
