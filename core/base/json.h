// JSON: Boost.JSON values inside, lenient readers, a strict parser, the
// exact source text of one member, and our own compact writer.
//
//   ZARN_ASSIGN_OR_RETURN(json::Object msg, json::ParseObject(line));
//   std::string method = json::str(&msg, "method");          // "" when absent or not a text
//   int64_t at = json::millis(json::Find(&msg, "createdAt"));  // seconds become ms
//   auto id = json::RawToken(line, {"id"}, true);             // "9007199254740993" kept exact
//   std::string stored = json::Canonical(record);             // sorted keys, digest form
//
// Readers: a missing (null pointer), null or mistyped value reads as empty
// text, 0, false, an empty list or no object.
//
// Parsing accepts exactly one value (whitespace around it allowed), nested
// at most kMaxDepth deep. Doubles are read correctly rounded; a number too
// large for a double is refused, one too small reads as 0. Invalid UTF-8 in
// strings and keys becomes U+FFFD and an unpaired surrogate escape becomes
// U+FFFD, so a sloppy peer cannot end a connection with one bad character.
//
// Writing is compact; "<", ">", "&" are escaped unless escape_html is off,
// U+2028/U+2029 always; members keep insertion order unless sort_keys (byte
// order of keys, recursively); integers are exact; doubles are the shortest
// text that reads back the same, in exponent form only below 1e-6 or from
// 1e21; NaN and infinities, which JSON cannot hold, are written as null.
// Never use boost::json::serialize for text that leaves the process.
//
// Pure functions; thread-safe. Parse, ParseObject and RawToken fail with
// kErrJsonSyntax.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace zarn::base::json {

using Value = boost::json::value;
using Object = boost::json::object;
using Array = boost::json::array;

inline constexpr Sentinel kErrJsonSyntax{"json: malformed text"};
inline constexpr size_t kMaxDepth = 512;

// Value readers.
std::string str(const Value* v);
const Object* object(const Value* v);
const Array& list(const Value* v);  // a static empty array when not an array
// Integers as they are (uint64 above INT64_MAX clamps to INT64_MAX); doubles
// truncated toward zero and clamped to the int64 range, NaN as 0.
int64_t number(const Value* v);
// The double rule of number(): toward zero, clamped, NaN as 0.
int64_t TruncateToInt64(double d);
bool flag(const Value* v);
// number(v), times 1000 when it lies in [1, 99'999'999'999] (a time given
// in seconds); other values unchanged.
int64_t millis(const Value* v);

// s when it has at most n bytes; else s up to the first character boundary
// at or after byte n followed by "…"; s whole when no character starts at or
// after byte n.
std::string abbrev(std::string_view s, size_t n);

// Member lookup; null when o is null (or v not an object) or the key is absent.
const Value* Find(const Object* o, std::string_view key);
const Value* Find(const Value* v, std::string_view key);
// ASCII case-insensitive key match; the first match in member order.
const Value* FindFold(const Object* o, std::string_view key);
const Value* FindFold(const Value* v, std::string_view key);

// Readers of a member: str(o, "k") == str(Find(o, "k")), and so on.
std::string str(const Object* o, std::string_view key);
const Object* object(const Object* o, std::string_view key);
const Array& list(const Object* o, std::string_view key);
int64_t number(const Object* o, std::string_view key);
bool flag(const Object* o, std::string_view key);
int64_t millis(const Object* o, std::string_view key);
std::string str(const Value* v, std::string_view key);
const Object* object(const Value* v, std::string_view key);
const Array& list(const Value* v, std::string_view key);
int64_t number(const Value* v, std::string_view key);
bool flag(const Value* v, std::string_view key);
int64_t millis(const Value* v, std::string_view key);

// Parsing.
Result<Value> Parse(std::string_view text);
Result<Object> ParseObject(std::string_view text);  // the value must be an object

// The exact source text of the value at a member path, byte for byte as
// written (numbers keep their digits, strings their escapes). Members match
// case-insensitively when fold is true. The member chosen is the one Find or
// FindFold picks on the parsed value (for repeated keys the last one's
// value). nullopt when a member is absent or a step is not an object. The
// whole text must parse as Parse would accept it.
Result<std::optional<std::string>> RawToken(std::string_view text, std::initializer_list<std::string_view> path,
                                            bool fold);

// Writing.
struct WriteOptions {
  bool escape_html = true;
  bool sort_keys = false;
};
std::string Write(const Value& v, WriteOptions opts = {});
std::string Write(const Object& o, WriteOptions opts = {});
std::string Write(const Array& a, WriteOptions opts = {});
// The digest and stored encoding: sorted keys, HTML characters escaped.
std::string Canonical(const Value& v);
std::string Canonical(const Object& o);

}  // namespace zarn::base::json
