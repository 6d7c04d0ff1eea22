// Parsing on boost::json::basic_parser with our own handler: Boost 1.81
// rounds some doubles wrongly and keeps invalid UTF-8, so numbers are read
// again with std::from_chars and strings repaired here.
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>
#include <charconv>
#include <exception>
#include <optional>

#include "core/base/json.h"
#include "core/base/json_internal.h"
#include "core/base/utf8.h"

namespace zarn::base::json {
namespace {

namespace bj = boost::json;

// Boost's own error codes stop here: every failure in this unit carries kErrJsonSyntax, so callers
// can test for one sentinel.
Error SyntaxError(std::string what) { return Error("json: " + what, &kErrJsonSyntax, std::nullopt); }

// Correctly rounded; refuses values beyond the double range and reads
// values below it as a signed zero.
bool ReadDouble(std::string_view t, double& out) {
  // from_chars reports the same range error for too large and too small and leaves out untouched,
  // so the text itself must decide which it was.
  const auto r = std::from_chars(t.data(), t.data() + t.size(), out);
  if (r.ec == std::errc() && r.ptr == t.data() + t.size()) return true;
  if (r.ec != std::errc::result_out_of_range) return false;
  // The decimal exponent of the first significant digit tells overflow
  // from underflow (JSON allows no leading zeros before other digits).
  size_t i = t[0] == '-' ? 1 : 0;
  // int_begin lies past any minus sign, so t[int_begin] is the first digit and '0' there means the
  // whole integer part is zero.
  const size_t int_begin = i;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
  bool found = t[int_begin] != '0';
  // lead is the power of ten of the first significant digit: "123e5" starts with lead 2, "0.00123"
  // ends with -3 because its first nonzero digit is the third after the point.
  int64_t lead = static_cast<int64_t>(i - int_begin) - 1;
  if (i < t.size() && t[i] == '.') {
    // The condition steps over the point before the first test. The loop goes on after the digit
    // is found because i must reach the exponent.
    for (int64_t k = 1; ++i < t.size() && t[i] >= '0' && t[i] <= '9'; ++k) {
      if (!found && t[i] != '0') {
        found = true;
        lead = -k;
      }
    }
  }
  int64_t exp = 0;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool neg = i < t.size() && t[i] == '-';
    if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
    // The cap keeps an exponent of many digits from overflowing int64; a billion is far beyond the
    // double range either way.
    for (; i < t.size(); ++i) exp = std::min<int64_t>(exp * 10 + (t[i] - '0'), 1'000'000'000);
    if (neg) exp = -exp;
  }
  // 1e-400 gives 0 - 400, a negative sum, and becomes zero; 1e400 gives 400 and is refused. Here
  // the value is known to be out of range, so the sign of the sum is enough.
  if (!found || lead + exp < 0) {
    out = t[0] == '-' ? -0.0 : 0.0;
    return true;
  }
  return false;
}

// Receives the parser's events and stacks values in st, where a container takes its finished
// elements off the top. With build off nothing is stacked, but doubles are still range-checked so
// that validation refuses what parsing refuses. With repair on, strings and keys are gathered
// whole in text_ before they reach the stack.
class Handler {
 public:
  static constexpr size_t max_object_size = Object::max_size();
  static constexpr size_t max_array_size = Array::max_size();
  static constexpr size_t max_key_size = bj::string::max_size();
  static constexpr size_t max_string_size = bj::string::max_size();

  Handler(bool build, bool repair) : build_(build), repair_(repair) {}

  bj::value_stack st;

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_object_begin(bj::error_code&) { return true; }
  bool on_object_end(size_t n, bj::error_code&) {
    // n counts the members; the stack replaces that many key and value pairs with one object.
    if (build_) st.push_object(n);
    return true;
  }
  bool on_array_begin(bj::error_code&) { return true; }
  bool on_array_end(size_t n, bj::error_code&) {
    if (build_) st.push_array(n);
    return true;
  }
  bool on_key_part(bj::string_view s, size_t, bj::error_code&) { return Part(s); }
  bool on_key(bj::string_view s, size_t, bj::error_code&) {
    if (!build_) return true;
    if (!repair_) {
      // Completes the key from s and whatever characters Part already put on the stack.
      st.push_key(s);
    } else {
      text_.append(s.data(), s.size());
      st.push_key(Repaired());
    }
    return true;
  }
  bool on_string_part(bj::string_view s, size_t, bj::error_code&) { return Part(s); }
  bool on_string(bj::string_view s, size_t, bj::error_code&) {
    if (!build_) return true;
    if (!repair_) {
      st.push_string(s);
    } else {
      text_.append(s.data(), s.size());
      st.push_string(Repaired());
    }
    return true;
  }
  bool on_number_part(bj::string_view s, bj::error_code&) {
    // Kept even when not building, since on_double needs the full text to judge the range.
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(int64_t i, bj::string_view, bj::error_code&) {
    // Digits left over from a split integer would otherwise be put in front of the next double.
    number_.clear();
    if (build_) st.push_int64(i);
    return true;
  }
  bool on_uint64(uint64_t u, bj::string_view, bj::error_code&) {
    number_.clear();
    if (build_) st.push_uint64(u);
    return true;
  }
  // The parser's own double is ignored and the value is read again from the source text, joined
  // with earlier parts if the number came in pieces.
  bool on_double(double, bj::string_view s, bj::error_code& ec) {
    std::string_view text(s.data(), s.size());
    if (!number_.empty()) {
      number_.append(s.data(), s.size());
      text = number_;
    }
    double d = 0;
    const bool ok = ReadDouble(text, d);
    number_.clear();
    if (!ok) {
      // Returning false stops the parser, and ec is what Run turns into the error message.
      ec = bj::error::exponent_overflow;
      return false;
    }
    if (build_) st.push_double(d);
    return true;
  }
  bool on_bool(bool b, bj::error_code&) {
    if (build_) st.push_bool(b);
    return true;
  }
  bool on_null(bj::error_code&) {
    if (build_) st.push_null();
    return true;
  }
  // Comments are not enabled in the parse options, so these two exist only because the parser
  // template requires them.
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

 private:
  bool Part(bj::string_view s) {
    if (!build_) return true;
    if (repair_) {
      text_.append(s.data(), s.size());  // a part may end inside a character
    } else {
      st.push_chars(s);
    }
    return true;
  }
  bj::string_view Repaired() {
    // The result views repaired_, so it holds only until the next call; the stack copies it at
    // once.
    repaired_ = SanitizeUtf8(text_);
    text_.clear();
    return bj::string_view(repaired_.data(), repaired_.size());
  }

  const bool build_;
  const bool repair_;
  std::string number_;
  std::string text_;
  std::string repaired_;
};

Result<Value> Run(std::string_view text, bool build) {
  bj::parse_options opt;
  opt.max_depth = kMaxDepth;
  opt.allow_invalid_utf8 = true;  // repaired in the handler instead
  try {
    // One check of the whole text decides on repair, so valid input avoids the extra buffering.
    bj::basic_parser<Handler> p(opt, build, !ValidUtf8(text));
    // A value_stack must be reset before its first push; release then hands over the single
    // finished value.
    if (build) p.handler().st.reset();
    bj::error_code ec;
    // false means no more input follows, so a text that ends inside a value is an error and not a
    // pause.
    const size_t n = p.write_some(false, text.data(), text.size(), ec);
    if (ec) return SyntaxError(ec.message() + " at byte " + std::to_string(n));
    if (n != text.size()) return SyntaxError("unexpected text after the value at byte " + std::to_string(n));
    if (!build) return Value();
    return p.handler().st.release();
  } catch (const std::exception& e) {
    return SyntaxError(e.what());
  }
}

// Tries the text unchanged first, so only a refused text is searched for unpaired surrogates. If
// the second run fails too, the first error is returned, which describes the text as the caller
// gave it.
Result<Value> ParseOrRepair(std::string_view text, bool build) {
  Result<Value> r = Run(text, build);
  if (r.ok()) return r;
  if (std::optional<std::string> fixed = internal::ReplaceLoneSurrogates(text)) {
    Result<Value> again = Run(*fixed, build);
    if (again.ok()) return again;
  }
  return r;
}

}  // namespace

Result<Value> Parse(std::string_view text) { return ParseOrRepair(text, true); }

Result<Object> ParseObject(std::string_view text) {
  ZARN_ASSIGN_OR_RETURN(Value v, Parse(text));
  if (!v.is_object()) return SyntaxError("the value is not an object");
  return std::move(v.get_object());
}

namespace internal {

Status Validate(std::string_view text) {
  // Runs the same two attempts as Parse, so both accept the same texts; only the value is left
  // out.
  Result<Value> r = ParseOrRepair(text, false);
  if (!r.ok()) return r.error();
  return Ok();
}

}  // namespace internal
}  // namespace zarn::base::json
