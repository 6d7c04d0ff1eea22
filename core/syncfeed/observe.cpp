// The stream table: observe decides snapshot or delta and stores the new
// stamps; keep makes room by the least recently seen stream.
#include "core/base/random.h"
#include "core/syncfeed/feed.h"

namespace zarn::syncfeed {

// The entry for key is taken out of the table, compared slot by slot with the new stamps, and put
// back through keep only when fingerprinted. A call without a fingerprint therefore drops what was
// stored and answers from an empty stream, with a fresh id, seq 1 and no delta.
Feed::observation Feed::observe(const base::Sha256Digest& key, const std::string& clientId,
                                int64_t afterSeq, bool fingerprinted, std::vector<stamp> stamps,
                                const base::Sha256Digest& meta) {
  // Drawn before the lock: the random source may take its own.
  std::string freshId = base::RandomId26();
  base::MutexLock lock(mu_);
  const base::TimePoint now = clock_.Now();
  stream s;
  bool reuse = false;
  if (auto it = streams_.find(key); it != streams_.end()) {
    // Subtracted before the items are moved away, since slots_ is the sum of the stamps in the
    // stored streams.
    slots_ -= it->second.items.size();
    // An idle stream, or one whose seq has reached kMaxSequence, starts over under the fresh id,
    // so a client still holding the old id no longer matches.
    reuse = fingerprinted && now - it->second.seen < kStreamIdle && it->second.seq < kMaxSequence;
    if (reuse) s = std::move(it->second);
    streams_.erase(it);
  }
  if (!reuse) s.id = std::move(freshId);

  // Requiring s.seq >= afterSeq keeps the gap computed below from going negative.
  const bool matched = fingerprinted && afterSeq > 0 && s.seq >= afterSeq && s.id == clientId;
  bool changed = s.seq == 0 || s.meta != meta || s.items.size() != stamps.size();
  // With seq 4 and a new hash in slot 2, that slot is stamped 5 and seq becomes 5, so a client at
  // 4 gets index 2. A list that merely shrinks raises seq without stamping a slot.
  for (size_t i = 0; i < stamps.size(); ++i) {
    if (i < s.items.size() && s.items[i].hash == stamps[i].hash) {
      stamps[i].changed = s.items[i].changed;
    } else {
      stamps[i].changed = s.seq + 1;
      changed = true;
    }
  }
  if (changed) ++s.seq;

  observation out;
  out.id = s.id;
  out.seq = s.seq;
  out.delta = matched && s.seq - afterSeq <= kMaxGap;
  if (out.delta) {
    // The size is tested before each push, so the list can reach kMaxChanges + 1 entries.
    for (size_t i = 0; i < stamps.size() && out.changed.size() <= kMaxChanges; ++i) {
      if (stamps[i].changed > afterSeq) out.changed.push_back(i);
    }
  }
  if (fingerprinted) {
    s.meta = meta;
    s.items = std::move(stamps);
    s.seen = now;
    keep(key, std::move(s));
  }
  return out;
}

void Feed::keep(const base::Sha256Digest& key, stream s) {
  // Runs with mu_ held by observe, which has already erased key, so nothing is counted twice. An
  // oversized stream empties the table and is then stored alone.
  while (!streams_.empty() &&
         (streams_.size() >= kMaxStreams || slots_ + s.items.size() > kMaxStamps)) {
    auto oldest = streams_.begin();
    for (auto it = streams_.begin(); it != streams_.end(); ++it) {
      if (it->second.seen < oldest->second.seen) oldest = it;
    }
    slots_ -= oldest->second.items.size();
    streams_.erase(oldest);
  }
  slots_ += s.items.size();
  streams_[key] = std::move(s);
}

void Feed::setSequenceForTesting(std::string_view key, int64_t seq) {
  base::MutexLock lock(mu_);
  if (auto it = streams_.find(base::Sha256(key)); it != streams_.end()) it->second.seq = seq;
}

size_t Feed::streamsForTesting() {
  base::MutexLock lock(mu_);
  return streams_.size();
}

size_t Feed::slotsForTesting() {
  base::MutexLock lock(mu_);
  return slots_;
}

}  // namespace zarn::syncfeed
