/*
 * Collects trace marks in a fixed global table and turns them into median times per kind of
 * request. Record fills the table and TraceReply serialises a stretch of it, while TraceNext and
 * TraceSince fetch that stretch through the caller's pipe call. An index taken with TraceNext
 * before the measured requests keeps earlier marks out of the later TraceSince. PrintTimeline
 * works only on the fetched copy and touches no shared state. The table neither wraps nor resets,
 * so marks beyond its capacity are dropped.
 */
#include "bench/remote_timeline.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>

namespace zarn::e2e {

namespace {

// Each mark with its steady time, in order.
struct TraceEntry {
  std::atomic<int64_t> ns{0};
  // Only the pointer is kept, so the text must outlive the table, as a string literal does. Null
  // means the slot is not filled yet.
  std::atomic<const char*> mark{nullptr};
};
constexpr size_t kTraceSize = 1 << 17;
TraceEntry g_trace[kTraceSize];
std::atomic<size_t> g_traceNext{0};

}  // namespace

void Record(const char* mark) {
  // Each caller claims a slot of its own, so threads need no lock. The counter keeps growing once
  // the table is full, which is why TraceReply clamps it.
  size_t i = g_traceNext.fetch_add(1);
  if (i >= kTraceSize) return;
  g_trace[i].ns.store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count());
  // Stored after the time: a reader that sees the mark also sees its time.
  g_trace[i].mark.store(mark);
}

bj::value TraceReply(size_t from) {
  size_t next = std::min(g_traceNext.load(), kTraceSize);
  bj::array marks;
  for (size_t i = from; i < next; ++i) {
    const char* m = g_trace[i].mark.load();
    // A slot claimed but not yet filled goes out with an empty mark, which keeps the list aligned
    // with the indices.
    marks.push_back(bj::array{g_trace[i].ns.load(), m ? m : ""});
  }
  return bj::object{{"next", next}, {"marks", std::move(marks)}};
}

size_t TraceNext(const PipeCall& call) {
  auto r = call("thread", bj::object{{"threadId", "trace"}, {"traceFrom", 0}}, nullptr);
  // A failed call gives 0, so a following TraceSince reads from the table's start.
  return r ? static_cast<size_t>(r->at("next").to_number<int64_t>()) : 0;
}

Trace TraceSince(const PipeCall& call, size_t from) {
  Trace out;
  auto r = call("thread", bj::object{{"threadId", "trace"}, {"traceFrom", from}}, nullptr);
  if (!r) return out;
  for (const auto& m : r->at("marks").as_array()) {
    out.emplace_back(m.as_array()[0].to_number<double>() / 1000.0, std::string(m.as_array()[1].as_string()));
  }
  return out;
}

void PrintTimeline(const Trace& trace) {
  struct Kind {
    std::map<std::string, std::vector<double>> at;
    std::map<std::string, int> patterns;            // packets per round, "6,8,10"
    std::vector<std::vector<double>> roundAt, roundN;  // per round: first packet out, packets
    int n = 0;
  };
  std::map<std::string, Kind> kinds;
  for (size_t i = 0; i < trace.size();) {
    const std::string& first = trace[i].second;
    if (first != "host.assembled" && first != "pipe.accepted") {
      ++i;
      continue;
    }
    size_t j = i + 1;
    while (j < trace.size() && trace[j].second != "host.assembled" && trace[j].second != "pipe.accepted") ++j;
    std::map<std::string, int> seen;
    std::vector<std::pair<std::string, double>> got;
    // SCTP's rounds: bursts of packets out, each opened by acknowledgements
    // after a pause of a round trip (on loopback several hundred µs).
    std::vector<std::pair<double, int>> rounds;
    // Far enough back that the first packet opens a round, so rounds.back() exists below.
    double lastOut = -1e9;
    for (size_t k = i; k < j; ++k) {
      const std::string& mark = trace[k].second;
      double us = trace[k].first - trace[i].first;
      if (mark == "sctp.out") {
        // The gap is measured from the previous packet, not the round's start: packets at 10, 40,
        // 300 and 320 µs give two rounds of two, the pattern "2,2".
        if (us - lastOut > 150) rounds.emplace_back(us, 0);
        lastOut = us;
        ++rounds.back().second;
        continue;
      }
      if (mark.rfind("sctp.", 0) == 0 || mark.rfind("net.", 0) == 0) continue;
      std::string name = mark;
      int n = ++seen[name];
      // The first occurrence keeps its plain name, the second becomes "name#2".
      if (n > 1) name += "#" + std::to_string(n);
      got.emplace_back(name, us);
    }
    // The thread read calls the engine; so does the timeline's own fetch,
    // which ends the cut. The echo's reply is one piece.
    std::string kind = first == "pipe.accepted"
                           ? (seen.count("agent.engine") && j < trace.size() ? "pipe read" : "pipe other")
                           : (seen["host.piece_sent"] > 1 ? "remote read" : "remote echo");
    Kind& kd = kinds[kind];
    ++kd.n;
    // The last acknowledgement may come after the next request (a pipe
    // read) began: the first one before the next remote request counts.
    if (first == "host.assembled") {
      for (size_t k = i + 1; k < trace.size() && trace[k].second != "host.assembled"; ++k) {
        if (trace[k].second == "host.drained") {
          // One found before j is already in got from the loop above.
          if (k >= j) got.emplace_back("host.drained", trace[k].first - trace[i].first);
          break;
        }
      }
    }
    for (auto& [name, us] : got) {
      // In a pipe cut this mark belongs to the remote request before it.
      if (name.rfind("host.drained", 0) == 0 && first != "host.assembled") continue;
      kd.at[name].push_back(us);
    }
    std::string pattern;
    for (size_t r = 0; r < rounds.size(); ++r) {
      pattern += (r ? "," : "") + std::to_string(rounds[r].second);
      // Requests differ in their number of rounds, so the median of a late round covers only those
      // that got that far.
      if (kd.roundAt.size() <= r) kd.roundAt.resize(r + 1), kd.roundN.resize(r + 1);
      kd.roundAt[r].push_back(rounds[r].first);
      kd.roundN[r].push_back(rounds[r].second);
    }
    ++kd.patterns[pattern];
    i = j;
  }
  // "pipe other" is gathered but not printed.
  for (const char* kind : {"remote read", "pipe read", "remote echo"}) {
    auto it = kinds.find(kind);
    if (it == kinds.end()) continue;
    Kind& kd = it->second;
    std::vector<std::pair<double, std::string>> rows;
    for (auto& [name, v] : kd.at) rows.emplace_back(StatsOf(v).median, name);
    std::sort(rows.begin(), rows.end());
    std::printf("  host timeline, %s (%d), median µs from the start:", kind, kd.n);
    for (auto& [us, name] : rows) std::printf(" %s %.0f", name.c_str(), us);
    std::printf("\n");
    if (kd.roundAt.empty()) continue;
    std::printf("    SCTP rounds (first packet out at µs: packets), median:");
    for (size_t r = 0; r < kd.roundAt.size(); ++r) {
      std::printf(" %.0f: %.0f", StatsOf(kd.roundAt[r]).median, StatsOf(kd.roundN[r]).median);
    }
    std::printf("; packets per round, most often:");
    int most = 0;
    std::string common;
    for (auto& [pat, n] : kd.patterns) {
      // On a tie the pattern that sorts first as text stays.
      if (n > most) most = n, common = pat;
    }
    std::printf(" %s (%d of %d)\n", common.c_str(), most, kd.n);
  }
}

}  // namespace zarn::e2e
