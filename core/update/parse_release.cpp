// The declaration is read as a stream of JSON tokens so that repeated,
// unknown or mistyped members are refused instead of being merged away as a
// parsed object would.
#include <boost/json/basic_parser_impl.hpp>
#include <optional>

#include "core/update/errors.h"
#include "core/update/internal/feed.h"

namespace zarn::update {
namespace {

using boost::json::error_code;
using boost::json::string_view;

// Handler that the parser calls in document order. on_key sets current, the value callback that
// follows fills the matching member of rel and sets current back to kNone, and any callback that
// returns false with ec set stops the parse.
struct Reader {
  static constexpr std::size_t max_object_size = 16;
  static constexpr std::size_t max_array_size = 0;
  // No text inside a document is longer than the document, so these two limits cannot be reached
  // once parseRelease has checked the total size.
  static constexpr std::size_t max_key_size = kMaxDocumentBytes;
  static constexpr std::size_t max_string_size = kMaxDocumentBytes;

  // The values double as bit numbers in seen, kVersion being bit 1 and kSignature bit 7. A new
  // member must be added to named(), to integer() or stringField(), and to kAllSeen.
  enum class Field { kNone, kVersion, kPlatform, kURL, kSize, kSHA256, kExpiresAt, kSignature };

  Release rel;
  int depth = 0;
  bool done = false;
  unsigned seen = 0;
  Field current = Field::kNone;
  // Collects the pieces of a name or a string value, which the parser may deliver in several
  // parts. Names and values share it, so each must leave it empty for the next.
  std::string text;

  bool refuse(error_code& ec) {
    ec = boost::json::error::syntax;  // any code: the caller only sees a refusal
    return false;
  }

  static Field named(std::string_view k) {
    if (k == "version") return Field::kVersion;
    if (k == "platform") return Field::kPlatform;
    if (k == "url") return Field::kURL;
    if (k == "size") return Field::kSize;
    if (k == "sha256") return Field::kSHA256;
    if (k == "expiresAt") return Field::kExpiresAt;
    if (k == "signature") return Field::kSignature;
    return Field::kNone;
  }
  static bool integer(Field f) { return f == Field::kSize || f == Field::kExpiresAt; }

  // Null for the integer members and for kNone, which is how the string callbacks refuse a text
  // such as "size":"5".
  std::string* stringField() {
    switch (current) {
      case Field::kVersion: return &rel.Version;
      case Field::kPlatform: return &rel.Platform;
      case Field::kURL: return &rel.URL;
      case Field::kSHA256: return &rel.SHA256;
      case Field::kSignature: return &rel.Signature;
      default: return nullptr;
    }
  }
  // A member value may stand only where a member name was just read.
  bool inValue() const { return depth == 1 && current != Field::kNone; }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_array_begin(error_code& ec) { return refuse(ec); }
  bool on_array_end(std::size_t, error_code& ec) { return refuse(ec); }
  bool on_object_begin(error_code& ec) {
    // Depth is already 1 inside the declaration, so an object as a member's value, as in
    // {"size":{}}, is refused here.
    if (depth != 0 || done) return refuse(ec);
    depth = 1;
    return true;
  }
  bool on_object_end(std::size_t, error_code&) {
    depth = 0;
    done = true;
    return true;
  }
  bool on_key_part(string_view s, std::size_t, error_code&) {
    text.append(s.data(), s.size());
    return true;
  }
  bool on_key(string_view s, std::size_t, error_code& ec) {
    text.append(s.data(), s.size());
    Field f = named(text);
    text.clear();
    // For "version" the bit is 1 << 1 = 2; a second "version" finds it set and is refused. An
    // unknown name is refused before its bit 0 can be recorded.
    unsigned bit = 1u << static_cast<unsigned>(f);
    if (f == Field::kNone || (seen & bit) != 0) return refuse(ec);
    seen |= bit;
    current = f;
    return true;
  }
  bool on_string_part(string_view s, std::size_t, error_code& ec) {
    if (!inValue() || stringField() == nullptr) return refuse(ec);
    text.append(s.data(), s.size());
    return true;
  }
  bool on_string(string_view s, std::size_t, error_code& ec) {
    std::string* f = inValue() ? stringField() : nullptr;
    if (f == nullptr) return refuse(ec);
    text.append(s.data(), s.size());
    *f = std::move(text);
    // A moved-from string has an unspecified value, so it is emptied before the next name is
    // appended.
    text.clear();
    current = Field::kNone;
    return true;
  }
  // Digits are ignored here because the finished value arrives in on_int64, on_uint64 or
  // on_double.
  bool on_number_part(string_view, error_code&) { return true; }
  bool on_int64(int64_t v, string_view, error_code& ec) {
    if (!inValue() || !integer(current)) return refuse(ec);
    (current == Field::kSize ? rel.Size : rel.ExpiresAt) = v;
    current = Field::kNone;
    return true;
  }
  // Above the signed range, or with a fraction or an exponent.
  bool on_uint64(uint64_t, string_view, error_code& ec) { return refuse(ec); }
  bool on_double(double, string_view, error_code& ec) { return refuse(ec); }
  bool on_bool(bool, error_code& ec) { return refuse(ec); }
  bool on_null(error_code& ec) {
    if (!inValue()) return refuse(ec);
    current = Field::kNone;  // the field stays empty; later checks refuse it
    return true;
  }
  bool on_comment_part(string_view, error_code& ec) { return refuse(ec); }
  bool on_comment(string_view, error_code& ec) { return refuse(ec); }
};

constexpr unsigned kAllSeen = 0xFEu;  // the seven fields, bits 1 to 7

}  // namespace

base::Result<Release> parseRelease(std::string_view doc) {
  if (doc.empty() || doc.size() > kMaxDocumentBytes) return kErrDeclaration;
  boost::json::basic_parser<Reader> p(boost::json::parse_options{});
  error_code ec;
  // False says that no more input follows, so an unfinished document is an error. The count
  // returned tells where the unread rest begins.
  size_t used = p.write_some(false, doc.data(), doc.size(), ec);
  // A missing member shows in seen: without "size", bit 4, it ends as 0xEE instead of 0xFE.
  if (ec || !p.done() || !p.handler().done || p.handler().seen != kAllSeen) return kErrDeclaration;
  // The parser stops after one complete value without judging what follows, so a second value or
  // stray text is caught here; only JSON whitespace may remain.
  if (doc.substr(used).find_first_not_of(" \t\r\n") != std::string_view::npos) return kErrDeclaration;
  return std::move(p.handler().rel);
}

}  // namespace zarn::update
