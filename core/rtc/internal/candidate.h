// ICE candidate lines ("candidate:<foundation> <component> <transport>
// <priority> <address> <port> typ <type> ..."): their type, and whether a
// remote line may be handed to the stack.
//
// Pure functions. Thread-safe.
#pragma once

#include <string_view>

namespace zarn::rtc::internal {

enum class CandidateType { kUnknown, kHost, kServerReflexive, kPeerReflexive, kRelay };

CandidateType CandidateTypeOf(std::string_view line);

// "" (the end of the candidates) or "candidate:..." without NUL, CR or LF.
bool IsRemoteCandidateLine(std::string_view line);

}  // namespace zarn::rtc::internal
