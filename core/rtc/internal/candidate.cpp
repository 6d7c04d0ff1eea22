/*
 * Reads ICE candidate lines by position: CandidateTypeOf skips six fields to reach the type, while
 * IsRemoteCandidateLine checks only the prefix and forbidden bytes. The first tolerates a leading
 * "a=", the second refuses it.
 */
#include "core/rtc/internal/candidate.h"

namespace zarn::rtc::internal {
namespace {

constexpr std::string_view kPrefix = "candidate:";

// The next space-separated token of line from pos on; pos moves past it.
std::string_view NextToken(std::string_view line, size_t& pos) {
  while (pos < line.size() && line[pos] == ' ') ++pos;
  size_t start = pos;
  while (pos < line.size() && line[pos] != ' ') ++pos;
  // At the end of the line start equals line.size(), which substr allows, so the result is an
  // empty token; callers take that as a missing field.
  return line.substr(start, pos - start);
}

}  // namespace

CandidateType CandidateTypeOf(std::string_view line) {
  if (line.substr(0, 2) == "a=") line.remove_prefix(2);
  if (line.substr(0, kPrefix.size()) != kPrefix) return CandidateType::kUnknown;
  size_t pos = kPrefix.size();
  // foundation, component, transport, priority, address, port, then "typ".
  for (int i = 0; i < 6; ++i) {
    if (NextToken(line, pos).empty()) return CandidateType::kUnknown;
  }
  if (NextToken(line, pos) != "typ") return CandidateType::kUnknown;
  std::string_view type = NextToken(line, pos);
  if (type == "host") return CandidateType::kHost;
  if (type == "srflx") return CandidateType::kServerReflexive;
  if (type == "prflx") return CandidateType::kPeerReflexive;
  if (type == "relay") return CandidateType::kRelay;
  return CandidateType::kUnknown;
}

bool IsRemoteCandidateLine(std::string_view line) {
  if (line.empty()) return true;
  if (line.substr(0, kPrefix.size()) != kPrefix || line.size() == kPrefix.size()) return false;
  // The explicit length 3 keeps the leading NUL in the search set; built from the bare literal,
  // the view would be empty and match nothing.
  return line.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

}  // namespace zarn::rtc::internal
