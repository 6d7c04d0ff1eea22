/*
 * Sends one request and returns the reply as text, checked for syntax but not built into values.
 * exchangeBytes writes the request, lets readValueText find the end of the reply, and passes the
 * text to wellFormed, which runs Boost's parser with a handler that keeps nothing. The impl header
 * is needed because basic_parser is instantiated here with that handler.
 */
#include "apps/desktop/raw_exchange.h"

#include <boost/json/basic_parser_impl.hpp>

namespace zarn::desktop {
namespace {

// Checks the reply's syntax without building it: the page parses it again.
struct syntaxOnly {
  // The largest size_t lifts the parser's own size limits; the reply is already bounded by
  // kReplyLimit.
  static constexpr size_t max_object_size = size_t(-1);
  static constexpr size_t max_array_size = size_t(-1);
  static constexpr size_t max_key_size = size_t(-1);
  static constexpr size_t max_string_size = size_t(-1);
  // Returning true tells the parser to go on. None of the handlers stores its argument, so the
  // check needs no memory for the values.
  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_object_begin(boost::system::error_code&) { return true; }
  bool on_object_end(size_t, boost::system::error_code&) { return true; }
  bool on_array_begin(boost::system::error_code&) { return true; }
  bool on_array_end(size_t, boost::system::error_code&) { return true; }
  bool on_key_part(std::string_view, size_t, boost::system::error_code&) { return true; }
  bool on_key(std::string_view, size_t, boost::system::error_code&) { return true; }
  bool on_string_part(std::string_view, size_t, boost::system::error_code&) { return true; }
  bool on_string(std::string_view, size_t, boost::system::error_code&) { return true; }
  bool on_number_part(std::string_view, boost::system::error_code&) { return true; }
  bool on_int64(int64_t, std::string_view, boost::system::error_code&) { return true; }
  bool on_uint64(uint64_t, std::string_view, boost::system::error_code&) { return true; }
  bool on_double(double, std::string_view, boost::system::error_code&) { return true; }
  bool on_bool(bool, boost::system::error_code&) { return true; }
  bool on_null(boost::system::error_code&) { return true; }
  bool on_comment_part(std::string_view, boost::system::error_code&) { return true; }
  bool on_comment(std::string_view, boost::system::error_code&) { return true; }
};

bool wellFormed(std::string_view text) {
  boost::json::parse_options opts;
  // The same depth limit as the scanner in readValueText, so both draw the line at the same
  // nesting.
  opts.max_depth = json::kMaxDepth;
  // Invalid UTF-8 is let through, and the bytes are returned as they came.
  opts.allow_invalid_utf8 = true;
  boost::json::basic_parser<syntaxOnly> p(opts);
  boost::system::error_code ec;
  // The false says that no more text follows, which lets a bare number end here and makes a
  // cut-off value an error.
  p.write_some(false, text.data(), text.size(), ec);
  return !ec && p.done();
}

}  // namespace

base::Result<std::string> exchangeBytes(Conn conn, std::string_view op, const json::Object* params,
                                        std::chrono::milliseconds limit) {
  // A point in time, not a limit for each step: writing and reading share it.
  conn->SetDeadline(base::SteadyClock::now() + limit);
  json::Object empty;
  // Without params the version is worked out from an empty object, which gives 1, while the
  // request itself carries null.
  int64_t version = requestVersion(op, params != nullptr ? *params : empty);
  base::Result<std::string> out = std::string();
  if (auto st = conn->Write(encodeRequest(version, op, params)); !st.ok()) {
    out = st.error();
  } else {
    out = readValueText(*conn, kReplyLimit);
    // A malformed text is replaced by the error, so the caller does not get a partial reply.
    if (out.ok() && !wellFormed(*out)) out = json::kErrJsonSyntax;
  }
  conn->Close();
  return out;
}

}  // namespace zarn::desktop
