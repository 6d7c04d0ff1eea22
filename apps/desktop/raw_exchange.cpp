#include "apps/desktop/raw_exchange.h"

#include <algorithm>

#include <boost/json/stream_parser.hpp>

namespace zarn::desktop {
namespace {

constexpr size_t kChunk = 64 * 1024;

// Reads one JSON value's text; the parser only finds where it ends.
base::Result<std::string> readText(sys::LocalConn& conn, size_t limit) {
  boost::json::parse_options opts;
  opts.max_depth = json::kMaxDepth;
  opts.allow_invalid_utf8 = true;
  boost::json::stream_parser p({}, opts);
  std::string text;
  std::string buf(kChunk, '\0');
  while (!p.done()) {
    if (text.size() >= limit) return json::kErrJsonSyntax;
    ZARN_ASSIGN_OR_RETURN(size_t n, conn.Read(buf.data(), std::min(kChunk, limit - text.size())));
    boost::system::error_code ec;
    if (n == 0) {
      p.finish(ec);
      if (ec || !p.done()) return json::kErrJsonSyntax;
      break;
    }
    size_t used = p.write_some(buf.data(), n, ec);
    if (ec) return json::kErrJsonSyntax;
    text.append(buf.data(), used);
  }
  // The line feed after the value is the pipe's framing, not the reply.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

base::Result<std::string> exchangeBytes(Conn conn, std::string_view op, const json::Object* params,
                                        std::chrono::milliseconds limit) {
  conn->SetDeadline(base::SteadyClock::now() + limit);
  json::Object empty;
  int64_t version = requestVersion(op, params != nullptr ? *params : empty);
  base::Result<std::string> out = std::string();
  if (auto st = conn->Write(encodeRequest(version, op, params)); !st.ok()) {
    out = st.error();
  } else {
    out = readText(*conn, kReplyLimit);
  }
  conn->Close();
  return out;
}

}  // namespace zarn::desktop
