// What the SCTP association really still holds for the other side. The
// channel's buffered amount only counts what has not reached the SCTP stack
// yet; the stack itself keeps up to about a megabyte more in its send
// buffer, which a reply queued behind it must wait for all the same. The
// ledger reads the plaintext SCTP packets between webrtcbin's SCTP elements
// and DTLS: text bytes in new DATA chunks going out, and the cumulative
// acknowledgement of each SACK coming in.
//
//   ledger.Outbound(packet, size);               // sctpenc's output
//   uint64_t newly = ledger.Inbound(packet, size);  // sctpdec's input
//   uint64_t unacked = sent_by_us - ledger.acked();
//
// Thread-safe: a leaf lock, never held while calling out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>

#include "core/base/mutex.h"

namespace zarn::rtc::internal {

// The payload protocol id of a WebRTC text message.
inline constexpr uint32_t kPpidString = 51;

class SctpLedger {
 public:
  // One outbound SCTP packet: each DATA chunk of text with a TSN not seen
  // before is owed until acknowledged (retransmissions repeat a TSN).
  void Outbound(const uint8_t* packet, size_t size) ZARN_EXCLUDES(mu_);
  // One inbound SCTP packet: a SACK retires the chunks up to its cumulative
  // TSN. Returns the text bytes it retired.
  uint64_t Inbound(const uint8_t* packet, size_t size) ZARN_EXCLUDES(mu_);
  // Text bytes of DATA chunks acknowledged so far.
  uint64_t acked() const ZARN_EXCLUDES(mu_);
  // Some DATA chunk went by: the ledger sees the association's packets.
  bool watching() const ZARN_EXCLUDES(mu_);

 private:
  mutable base::Mutex mu_;
  bool any_ ZARN_GUARDED_BY(mu_) = false;
  uint32_t last_tsn_ ZARN_GUARDED_BY(mu_) = 0;
  std::deque<std::pair<uint32_t, uint32_t>> owed_ ZARN_GUARDED_BY(mu_);  // (TSN, text bytes)
  uint64_t acked_ ZARN_GUARDED_BY(mu_) = 0;
};

}  // namespace zarn::rtc::internal
