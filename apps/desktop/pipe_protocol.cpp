/*
 * Turns requests and replies into single JSON lines and back, and reads one JSON value off a
 * connection. readValueText pulls chunks and hands them to valueEnd, which judges only where the
 * value stops; readValue then parses that text, and decodeRequest or decodeReply checks the types
 * and fills the record. No state outlives a call, since the scanner is a local of readValueText.
 */
#include "apps/desktop/pipe_protocol.h"

#include <algorithm>

#include "apps/desktop/errors.h"

namespace zarn::desktop {
namespace {

constexpr size_t kChunk = 64 * 1024;

// Finds where one JSON value ends in a byte stream without parsing it:
// brackets outside strings, string escapes, and the delimiter after a bare
// scalar. Json::Parse checks the value itself afterwards.
class valueEnd {
 public:
  // Consumes bytes up to the end of the value; the count taken.
  size_t feed(const char* p, size_t n) {
    // Progress is kept in the members, so a value, a string or an escape may be split between two
    // calls at any byte. For {"a":1}{ depth_ goes to 1 and back to 0, and feed returns 7, leaving
    // the second brace out of the count.
    for (size_t i = 0; i < n; ++i) {
      char c = p[i];
      if (state_ == kBefore) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
        if (c == '{' || c == '[') {
          state_ = kNested;
          depth_ = 1;
        } else if (c == '"') {
          state_ = kString;
        } else if (c == '}' || c == ']' || c == ',' || c == ':') {
          state_ = kFailed;
          return i + 1;
        } else {
          state_ = kScalar;
        }
        continue;
      }
      if (state_ == kScalar) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '{' || c == '[' || c == '"') {
          // The delimiter is not part of the scalar: 12 and a line feed give 2. If the delimiter
          // is the first byte of a later chunk, the count is 0 and the scan is still done.
          state_ = kDone;
          return i;
        }
        continue;
      }
      // kString marks a string that is the whole value, inString_ one inside brackets; the closing
      // quote ends the scan only for the first.
      if (inString_ || state_ == kString) {
        if (escape_) {
          escape_ = false;
        } else if (c == '\\') {
          // The byte after a backslash is passed over unread, so an escaped quote does not close
          // the string.
          escape_ = true;
        } else if (c == '"') {
          inString_ = false;
          if (state_ == kString) {
            state_ = kDone;
            return i + 1;
          }
        }
        continue;
      }
      if (c == '"') {
        inString_ = true;
      } else if (c == '{' || c == '[') {
        if (++depth_ > json::kMaxDepth) {
          state_ = kFailed;
          return i + 1;
        }
      } else if (c == '}' || c == ']') {
        // The kinds of bracket are not compared, so {] counts as closed too; the parser that gets
        // the text rejects it.
        if (--depth_ == 0) {
          state_ = kDone;
          return i + 1;
        }
      }
    }
    return n;
  }
  bool done() const { return state_ == kDone; }
  bool failed() const { return state_ == kFailed; }

 private:
  enum State { kBefore, kNested, kString, kScalar, kDone, kFailed };
  State state_ = kBefore;
  size_t depth_ = 0;
  bool inString_ = false;
  bool escape_ = false;
};

bool nonNull(const json::Object& o, std::string_view key) {
  const json::Value* v = json::Find(&o, key);
  return v != nullptr && !v->is_null();
}

}  // namespace

int64_t requestVersion(std::string_view op, const json::Object& params) {
  if (op == "send" && (nonNull(params, "nativeQueue") || nonNull(params, "nativeQueueStart"))) return 2;
  return 1;
}

std::string encodeRequest(int64_t version, std::string_view op, const json::Object* params) {
  json::Object o;
  o["Version"] = version;
  o["Op"] = op;
  if (params != nullptr) {
    o["Params"] = *params;
  } else {
    // The key is written even without params, as null, which decodeRequest reads as an empty
    // object.
    o["Params"] = nullptr;
  }
  return json::Write(o) + "\n";
}

std::string encodeReply(const reply& r) {
  json::Object o;
  // Only null counts as empty: false, 0 and "" are written.
  if (r.data && !r.data->is_null()) o["data"] = *r.data;
  if (!r.error.empty()) o["error"] = r.error;
  if (r.sessionIPC != 0) o["sessionIPC"] = r.sessionIPC;
  return json::Write(o) + "\n";
}

std::optional<request> decodeRequest(const json::Value& v) {
  request out;
  // A bare null keeps the defaults, so serve answers its Version 0 as incompatible instead of
  // closing without a reply.
  if (v.is_null()) return out;
  const json::Object* o = v.if_object();
  if (o == nullptr) return std::nullopt;
  if (const json::Value* ver = json::FindFold(o, "Version"); ver != nullptr && !ver->is_null()) {
    if (ver->is_int64()) {
      out.Version = ver->get_int64();
    } else if (ver->is_uint64()) {
      out.Version = INT64_MAX;  // too large for any version: refused as incompatible
    } else {
      return std::nullopt;
    }
  }
  if (const json::Value* op = json::FindFold(o, "Op"); op != nullptr && !op->is_null()) {
    if (!op->is_string()) return std::nullopt;
    out.Op = std::string(op->get_string());
  }
  if (const json::Value* p = json::FindFold(o, "Params"); p != nullptr && !p->is_null()) {
    if (!p->is_object()) return std::nullopt;
    out.Params = p->get_object();
  }
  return out;
}

base::Result<reply> decodeReply(const json::Value& v) {
  const json::Object* o = v.if_object();
  if (o == nullptr) return errReplyUndecodable;
  reply r;
  // Keys must match exactly here, unlike in requests.
  if (const json::Value* d = json::Find(o, "data"); d != nullptr && !d->is_null()) r.data = *d;
  if (const json::Value* e = json::Find(o, "error"); e != nullptr && !e->is_null()) {
    if (!e->is_string()) return errReplyUndecodable;
    r.error = std::string(e->get_string());
  }
  if (const json::Value* s = json::Find(o, "sessionIPC"); s != nullptr && !s->is_null()) {
    if (!s->is_int64()) return errReplyUndecodable;
    r.sessionIPC = s->get_int64();
  }
  return r;
}

base::Result<std::string> readValueText(sys::LocalConn& conn, size_t limit) {
  valueEnd scan;
  std::string text;
  std::string buf(kChunk, '\0');
  for (;;) {
    // Trips once limit bytes are in and the value is still open. An object of exactly limit bytes
    // passes, because done() is tested before the loop comes back here.
    if (text.size() >= limit) return json::kErrJsonSyntax;
    // With a limit of 100,000 the first read asks for 65,536 bytes and, if that is filled, the
    // next for 34,464.
    size_t want = std::min(kChunk, limit - text.size());
    ZARN_ASSIGN_OR_RETURN(size_t n, conn.Read(buf.data(), want));
    if (n == 0) break;  // a bare number ends with the stream
    size_t used = scan.feed(buf.data(), n);
    text.append(buf.data(), used);
    if (scan.done()) break;
    if (scan.failed()) return json::kErrJsonSyntax;
  }
  return text;
}

base::Result<json::Value> readValue(sys::LocalConn& conn, size_t limit) {
  ZARN_ASSIGN_OR_RETURN(std::string text, readValueText(conn, limit));
  // The full, strict reading (numbers exact, bad UTF-8 repaired) is json's.
  return json::Parse(text);
}

}  // namespace zarn::desktop
