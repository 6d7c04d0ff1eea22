// The candidate exchange of one trickle negotiation.
#include <set>
#include <string>

#include "core/base/chan.h"
#include "core/transport/internal/answer_stack.h"
#include "core/transport/link.h"
#include "core/transport/stage.h"

namespace zarn::transport::internal {

// Runs the two-way candidate exchange of one trickle negotiation on the calling thread. The loop
// waits for whichever comes first, a client batch or a local line, and passes it to the stack or
// to the link. A broken limit, a refused line or a failed send cancels the peer, while the end of
// the window just stops the exchange. However the loop ends, exchange then removes the negotiation
// from the link.
bool AcceptableRemoteLine(std::string_view line) {
  // The explicit length 3 keeps the NUL in the set; as a plain C string the set would end before
  // its first character.
  return line.size() <= kMaxCandidateLine && line.rfind("candidate:", 0) == 0 &&
         line.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

namespace {

class ExchangeLoop {
 public:
  ExchangeLoop(TrickleSession& s, const ExchangeArgs& a) : s_(s), a_(a) {}

  void run() {
    const base::Clock& clock = a_.l.clock();
    const base::TimePoint until = clock.Now() + a_.window;
    while (!(local_done_ && remote_done_)) {
      std::optional<Frame> batch;
      std::optional<std::string> line;
      base::RecvCase<Frame> in(s_.in, &batch, nullptr);
      base::RecvCase<std::string> out(s_.out, &line, nullptr);
      int which = base::Select(a_.peer, {&in, &out}, until, clock);
      if (which < 0) return;  // the window or the peer's end: nothing is cancelled
      bool ok = which == 0 ? (batch && apply(*batch)) : (line && sendLocal(*line));
      if (!ok) {
        a_.cancel_peer();
        return;
      }
    }
    // Both sides are done, but the negotiation stays registered until the channel opens, the
    // window closes or the peer ends.
    base::EventCase open(a_.opened);
    (void)base::Select(a_.peer, {&open}, until, clock);
  }

 private:
  bool sendLocal(const std::string& line) {
    if (!line.empty() && (sent_ >= kMaxLocalLines || line.size() > kMaxCandidateLine)) return false;
    int64_t elapsed = WholeMillis(a_.gather_start, base::SteadyClock::now());  // the stack's time
    if (!a_.l.send(iceCandidateFrame(a_.id, s_.login, static_cast<int64_t>(sent_), line, elapsed)).ok()) {
      return false;
    }
    if (line.empty()) {
      local_done_ = true;
    } else {
      ++sent_;
    }
    return true;
  }

  bool apply(const Frame& batch) {
    // From must equal the number of lines taken so far, repeats included: after a batch of {A, A}
    // the next one starts at 2. The count limit is checked for the whole batch before any line is
    // added.
    if (batch.From != static_cast<int64_t>(received_) ||
        received_ + batch.Candidates.size() > kMaxRemoteLines) {
      return false;
    }
    for (const std::string& line : batch.Candidates) {
      // Bytes are counted before the line is added, repeats too. A batch that fails midway leaves
      // its earlier lines with the stack, but the peer is cancelled anyway.
      bytes_ += line.size();
      if (bytes_ > kMaxRemoteBytes || !AcceptableRemoteLine(line)) return false;
      // A repeated line is counted but not added twice.
      if (added_.insert(line).second && !a_.pc.AddRemoteCandidate(line).ok()) return false;
      ++received_;
    }
    if (batch.Done) {
      if (!a_.pc.AddRemoteCandidate("").ok()) return false;
      remote_done_ = true;
    }
    return true;
  }

  TrickleSession& s_;
  const ExchangeArgs& a_;
  size_t sent_ = 0;
  size_t received_ = 0;
  size_t bytes_ = 0;
  std::set<std::string> added_;
  bool local_done_ = false;
  bool remote_done_ = false;
};

}  // namespace

void exchange(TrickleSession& s, const ExchangeArgs& a) {
  ExchangeLoop(s, a).run();
  a.l.negotiations().remove(a.id, &s);
}

}  // namespace zarn::transport::internal
