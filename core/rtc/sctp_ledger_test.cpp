// The SCTP ledger on hand-made packets: text DATA chunks owed until a SACK
// covers them, retransmissions counted once, TSNs that wrap, and packets
// that are cut short.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "core/rtc/internal/sctp_ledger.h"

namespace zarn::rtc::internal {
namespace {

using Bytes = std::vector<uint8_t>;

void Put32(Bytes& b, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(v >> shift));
}

Bytes Header() { return Bytes(12, 0); }

// A DATA chunk of n payload bytes, padded to four.
void Data(Bytes& b, uint32_t tsn, uint32_t ppid, size_t n) {
  const size_t length = 16 + n;
  b.insert(b.end(), {0, 3, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)});
  Put32(b, tsn);
  b.insert(b.end(), {0, 1, 0, 0});
  Put32(b, ppid);
  b.insert(b.end(), n, 'x');
  while (b.size() % 4 != 0) b.push_back(0);
}

void Sack(Bytes& b, uint32_t cumulative) {
  b.insert(b.end(), {3, 0, 0, 16});
  Put32(b, cumulative);
  Put32(b, 1 << 20);  // receiver window
  b.insert(b.end(), {0, 0, 0, 0});  // no gap blocks, no duplicates
}

Bytes Packet(const std::function<void(Bytes&)>& chunks) {
  Bytes b = Header();
  chunks(b);
  return b;
}

uint64_t In(SctpLedger& l, const Bytes& b) { return l.Inbound(b.data(), b.size()); }
void Out(SctpLedger& l, const Bytes& b) { l.Outbound(b.data(), b.size()); }

TEST(SctpLedger, TextIsOwedUntilTheCumulativeAckCoversIt) {
  struct Case {
    const char* name;
    uint32_t first_tsn;
  };
  for (Case c : {Case{"plain", 1000}, Case{"wrapping", 0xFFFFFFFE}}) {
    SCOPED_TRACE(c.name);
    SctpLedger l;
    EXPECT_FALSE(l.watching());
    const uint32_t t = c.first_tsn;
    // Two fragments of one message in one packet, a control message, then
    // a third chunk alone.
    Out(l, Packet([&](Bytes& b) {
          Data(b, t, kPpidString, 1200);
          Data(b, t + 1, kPpidString, 801);
        }));
    Out(l, Packet([&](Bytes& b) { Data(b, t + 2, 50, 12); }));
    Out(l, Packet([&](Bytes& b) { Data(b, t + 3, kPpidString, 500); }));
    EXPECT_TRUE(l.watching());
    // A retransmission of the first packet is not owed twice.
    Out(l, Packet([&](Bytes& b) {
          Data(b, t, kPpidString, 1200);
          Data(b, t + 1, kPpidString, 801);
        }));

    EXPECT_EQ(In(l, Packet([&](Bytes& b) { Sack(b, t - 1); })), 0u);
    EXPECT_EQ(In(l, Packet([&](Bytes& b) { Sack(b, t); })), 1200u);
    EXPECT_EQ(In(l, Packet([&](Bytes& b) { Sack(b, t + 2); })), 801u);
    EXPECT_EQ(In(l, Packet([&](Bytes& b) { Sack(b, t + 2); })), 0u);  // a repeated SACK
    EXPECT_EQ(In(l, Packet([&](Bytes& b) { Sack(b, t + 3); })), 500u);
    EXPECT_EQ(l.acked(), 2501u);
  }
}

TEST(SctpLedger, CutShortOrForeignPacketsChangeNothing) {
  SctpLedger l;
  Bytes data = Packet([](Bytes& b) { Data(b, 7, kPpidString, 100); });
  Bytes cut(data.begin(), data.begin() + 40);  // the chunk's length runs past the end
  Out(l, cut);
  Out(l, Bytes(5, 0));
  EXPECT_FALSE(l.watching());
  Out(l, data);
  Bytes sack = Packet([](Bytes& b) { Sack(b, 7); });
  EXPECT_EQ(In(l, Bytes(sack.begin(), sack.begin() + 18)), 0u);
  EXPECT_EQ(In(l, data), 0u);  // a DATA chunk coming in acknowledges nothing
  EXPECT_EQ(In(l, sack), 100u);
}

}  // namespace
}  // namespace zarn::rtc::internal
