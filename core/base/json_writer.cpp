// The compact writer. Not boost::json::serialize: that writes doubles as
// "1E0", keeps invalid UTF-8 and knows neither HTML escaping nor sorting.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "core/base/json.h"
#include "core/base/utf8.h"

namespace zarn::base::json {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
// Exponent form outside [1e-6, 1e21), like Go's encoding/json.
constexpr double kPlainFrom = 1e-6;
constexpr double kPlainBelow = 1e21;
// From here on every double is an integer wider than 53 bits.
constexpr double kExactBelow = 1e16;

// Appends the text of one value to a caller's string, which must outlive the writer. Value
// dispatches on the kind and recurses through Array, Object and Member, so stack depth follows the
// nesting of the input.
class Writer {
 public:
  Writer(WriteOptions opts, std::string& out) : opts_(opts), out_(out) {}

  void Value(const json::Value& v) {
    switch (v.kind()) {
      case boost::json::kind::null: out_ += "null"; break;
      case boost::json::kind::bool_: out_ += v.get_bool() ? "true" : "false"; break;
      case boost::json::kind::int64: Integer(v.get_int64()); break;
      case boost::json::kind::uint64: Integer(v.get_uint64()); break;
      case boost::json::kind::double_: Double(v.get_double()); break;
      case boost::json::kind::string: String(std::string_view(v.get_string().data(), v.get_string().size())); break;
      case boost::json::kind::array: Array(v.get_array()); break;
      case boost::json::kind::object: Object(v.get_object()); break;
    }
  }

  void Array(const json::Array& a) {
    out_.push_back('[');
    bool first = true;
    for (const auto& e : a) {
      if (!first) out_.push_back(',');
      first = false;
      Value(e);
    }
    out_.push_back(']');
  }

  void Object(const json::Object& o) {
    out_.push_back('{');
    if (!opts_.sort_keys) {
      bool first = true;
      for (const auto& kv : o) Member(kv, first);
    } else {
      // Sorting pointers leaves the const object untouched and copies no members. Keys compare as
      // unsigned bytes: "B" (0x42) comes before "a" (0x61). Nested objects are sorted in turn when
      // Member reaches them through Value.
      std::vector<const boost::json::key_value_pair*> members;
      members.reserve(o.size());
      for (const auto& kv : o) members.push_back(&kv);
      std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) { return a->key() < b->key(); });
      bool first = true;
      for (const auto* kv : members) Member(*kv, first);
    }
    out_.push_back('}');
  }

  // Copies s in runs: plain bytes only move i on, and flush appends what lies between run and i
  // before a replacement is written. After each replacement run must equal i, or bytes would be
  // repeated or lost.
  void String(std::string_view s) {
    out_.push_back('"');
    size_t run = 0;  // start of bytes still to copy unchanged
    const auto flush = [&](size_t i) { out_.append(s.substr(run, i - run)); };
    for (size_t i = 0; i < s.size();) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (c >= 0x80) {
        const size_t n = Utf8SequenceLength(s, i);
        if (n == 0) {
          flush(i);
          out_.append(kReplacement);
          // Only the one bad byte is consumed and scanning resumes right behind it, so a cut-off
          // sequence such as E2 80 gives two replacement characters.
          run = ++i;
        } else if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
          // U+2028/U+2029 end lines in JavaScript source.
          flush(i);
          out_.append(s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029");
          run = i += 3;
        } else {
          i += n;
        }
        continue;
      }
      const char* esc = nullptr;
      switch (c) {
        case '"': esc = "\\\""; break;
        case '\\': esc = "\\\\"; break;
        case '\n': esc = "\\n"; break;
        case '\r': esc = "\\r"; break;
        case '\t': esc = "\\t"; break;
        case '\b': esc = "\\b"; break;
        case '\f': esc = "\\f"; break;
        case '<': esc = opts_.escape_html ? "\\u003c" : nullptr; break;
        case '>': esc = opts_.escape_html ? "\\u003e" : nullptr; break;
        case '&': esc = opts_.escape_html ? "\\u0026" : nullptr; break;
        default: break;
      }
      // '<', '>' and '&' pass here too when escape_html is off, as esc is then null. So does DEL
      // (0x7F), which JSON allows unescaped.
      if (esc == nullptr && c >= 0x20) {
        ++i;
        continue;
      }
      flush(i);
      if (esc != nullptr) {
        out_.append(esc);
      } else {
        const char u[] = {'\\', 'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 0xF]};
        out_.append(u, sizeof u);
      }
      run = ++i;
    }
    flush(s.size());
    out_.push_back('"');
  }

 private:
  // The members of one object share first: the first call clears it and later calls put the comma
  // in front. Keys go through String, so they are escaped like values.
  void Member(const boost::json::key_value_pair& kv, bool& first) {
    if (!first) out_.push_back(',');
    first = false;
    String(std::string_view(kv.key().data(), kv.key().size()));
    out_.push_back(':');
    Value(kv.value());
  }

  template <class Int>
  void Integer(Int n) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, n);
    out_.append(buf, r.ptr);
  }

  void Double(double d) {
    if (!std::isfinite(d)) {
      out_ += "null";  // JSON has no text for it
      return;
    }
    char buf[64];
    const double a = std::fabs(d);
    // Zero is kept out by hand, since it is below kPlainFrom but must print as 0, or as -0 with
    // its sign.
    if (a != 0 && (a < kPlainFrom || a >= kPlainBelow)) {
      const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
      size_t n = static_cast<size_t>(r.ptr - buf);
      // "1e-07" -> "1e-7", as Go writes it.
      if (n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
        // to_chars pads the exponent to two digits. In "1e-07" n is 5, so the test reads buf[1] to
        // buf[3]; "1e-100" has no 'e' at n - 4 and stays. Positive exponents here start at 21 and
        // need no trimming.
        buf[n - 2] = buf[n - 1];
        --n;
      }
      out_.append(buf, n);
    } else if (a >= kExactBelow) {
      // Fixed form prints every digit of the binary value here; Go writes
      // the shortest digits followed by zeros.
      const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
      std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
      const size_t e = sci.find('e');
      int exponent = 0;
      const char* from = sci.data() + e + 1;
      // from_chars rejects a leading plus sign, and exponent would then stay 0.
      if (*from == '+') ++from;
      std::from_chars(from, sci.data() + sci.size(), exponent);
      std::string digits;
      for (char ch : sci.substr(0, e)) {
        if (ch == '-' || (ch >= '0' && ch <= '9')) digits.push_back(ch);
      }
      const size_t sign = digits.front() == '-' ? 1 : 0;
      // 1.2345678901234568e+20 leaves 17 digits with exponent 20, so wanted is 21 and four zeros
      // follow; a minus sign makes it 22. The shortest form has at most 17 digits and the exponent
      // is at least 16, so there are never digits to cut.
      const size_t wanted = static_cast<size_t>(exponent) + 1 + sign;
      if (digits.size() < wanted) digits.append(wanted - digits.size(), '0');
      out_ += digits;
    } else {
      const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
      out_.append(buf, r.ptr);
    }
  }

  const WriteOptions opts_;
  std::string& out_;
};

}  // namespace

std::string Write(const Value& v, WriteOptions opts) {
  std::string out;
  Writer(opts, out).Value(v);
  return out;
}

std::string Write(const Object& o, WriteOptions opts) {
  std::string out;
  Writer(opts, out).Object(o);
  return out;
}

std::string Write(const Array& a, WriteOptions opts) {
  std::string out;
  Writer(opts, out).Array(a);
  return out;
}

// Both options on: HTML characters are escaped, and objects with the same members give the same
// text whatever their insertion order.
std::string Canonical(const Value& v) { return Write(v, WriteOptions{true, true}); }

std::string Canonical(const Object& o) { return Write(o, WriteOptions{true, true}); }

}  // namespace zarn::base::json
