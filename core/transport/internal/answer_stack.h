// What answering needs of the WebRTC stack, as a seam: core/rtc's peer
// connection in the product (answer_rtc.cpp), a scripted stand-in in the
// unit tests. Also the pieces of answering that the trickle file shares.
//
//   auto answerer = internal::AnswererOn(options, internal::RtcStack());
//
// Implementations are thread-safe; their events run on the stack's threads,
// may be concurrent and must not block. A stackPeer's destructor closes it
// and waits for events already running; after Close no event starts.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/rtc/config.h"
#include "core/rtc/peer_connection.h"
#include "core/transport/answer.h"
#include "core/transport/channel.h"

namespace zarn::transport::internal {

// A data channel the client announced.
class OfferedChannel : public DataChannel {
 public:
  virtual std::string label() const = 0;
  // Both run at once when the event already happened.
  virtual void OnOpen(std::function<void()> fn) = 0;
  virtual void OnClose(std::function<void()> fn) = 0;
};

struct StackEvents {
  std::function<void(std::string line)> local_candidate;  // "" once gathering is complete
  std::function<void(rtc::State)> state;
  std::function<void(std::shared_ptr<OfferedChannel>)> channel;
};

class StackPeer {
 public:
  virtual ~StackPeer() = default;
  // Full: waits for gathering (at most the config's wait) and carries the
  // candidates so far; trickle: at once, without candidates.
  virtual base::Result<rtc::LocalAnswer> Answer(const base::Context& ctx, std::string_view offer_sdp,
                                                bool trickle) = 0;
  // A remote line of the only media section; "" ends the remote candidates.
  virtual base::Status AddRemoteCandidate(std::string_view line) = 0;
  // From the start of gathering; empty until such a candidate came.
  virtual std::optional<std::chrono::microseconds> FirstCandidate() const = 0;
  virtual std::optional<std::chrono::microseconds> FirstRelayCandidate() const = 0;
  // Never waits; idempotent.
  virtual void Close() = 0;
};

using StackFactory =
    std::function<base::Result<std::unique_ptr<StackPeer>>(const rtc::Config& config, StackEvents events)>;

StackFactory RtcStack();

Answerer AnswererOn(const AnswerOptions& options, StackFactory stack);

// The trickle loop of one negotiation (runs on a thread of the answer);
// returns when both directions are finished and the channel opened, when
// the window passes or when the peer context ends.
struct ExchangeArgs {
  const base::Context& peer;
  Link& l;
  StackPeer& pc;
  const std::string& id;
  const base::CancelFunc& cancel_peer;
  const base::Event& opened;
  base::TimePoint gather_start;
  std::chrono::milliseconds window;
};
void exchange(TrickleSession& s, const ExchangeArgs& a);

// Whether a client's candidate line may go to the stack.
bool AcceptableRemoteLine(std::string_view line);

}  // namespace zarn::transport::internal
