/*
 * Reads plaintext SCTP packets and keeps account of the text bytes the other side has not
 * acknowledged yet. Outbound queues the TSN and size of each new text chunk; Inbound pops the
 * entries a SACK covers and adds their bytes to a running total. Only chunks newer than the last
 * one seen are appended, so the queue stays in TSN order and Inbound need look only at its front.
 */
#include "core/rtc/internal/sctp_ledger.h"

#include <vector>

namespace zarn::rtc::internal {
namespace {

constexpr size_t kCommonHeader = 12;
constexpr uint8_t kData = 0;
constexpr uint8_t kSack = 3;
constexpr size_t kDataHeader = 16;

uint32_t Read32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// TSNs wrap: a is after b in serial number arithmetic.
bool After(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }

struct Chunk {
  uint8_t type;
  const uint8_t* at;
  size_t length;
};

// The whole chunks of a packet (a cut one ends the list).
std::vector<Chunk> Chunks(const uint8_t* packet, size_t size) {
  std::vector<Chunk> out;
  size_t at = kCommonHeader;
  while (at + 4 <= size) {
    const uint8_t* chunk = packet + at;
    size_t length = (size_t{chunk[2]} << 8) | chunk[3];
    if (length < 4 || at + length > size) break;
    out.push_back({chunk[0], chunk, length});
    // The length field leaves out the padding to four bytes: after a chunk of 17 the next starts
    // at 20.
    at += (length + 3) & ~size_t{3};
  }
  return out;
}

}  // namespace

void SctpLedger::Outbound(const uint8_t* packet, size_t size) {
  const std::vector<Chunk> chunks = Chunks(packet, size);
  base::MutexLock lock(mu_);
  for (const Chunk& c : chunks) {
    if (c.type != kData || c.length <= kDataHeader) continue;
    const uint32_t tsn = Read32(c.at + 4);
    // Before the first chunk there is no TSN to compare with, hence any_. After 0xFFFFFFFF, TSN 0
    // counts as new: the difference is 1.
    if (any_ && !After(tsn, last_tsn_)) continue;  // sent before
    // Chunks that are not text move the mark too.
    any_ = true;
    last_tsn_ = tsn;
    if (Read32(c.at + 12) != kPpidString) continue;
    owed_.emplace_back(tsn, static_cast<uint32_t>(c.length - kDataHeader));
  }
}

uint64_t SctpLedger::Inbound(const uint8_t* packet, size_t size) {
  const std::vector<Chunk> chunks = Chunks(packet, size);
  base::MutexLock lock(mu_);
  uint64_t retired = 0;
  for (const Chunk& c : chunks) {
    if (c.type != kSack || c.length < 8) continue;
    const uint32_t cumulative = Read32(c.at + 4);
    while (!owed_.empty() && !After(owed_.front().first, cumulative)) {
      retired += owed_.front().second;
      owed_.pop_front();
    }
  }
  acked_ += retired;
  return retired;
}

uint64_t SctpLedger::acked() const {
  base::MutexLock lock(mu_);
  return acked_;
}

bool SctpLedger::watching() const {
  base::MutexLock lock(mu_);
  return any_;
}

}  // namespace zarn::rtc::internal
