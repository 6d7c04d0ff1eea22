// The sync feed: turns each reply of a polled thread into a snapshot or a
// delta against the frame the client saw last. Per feed key it keeps a
// stream (random id, sequence number, one fingerprint per message) and
// sends only the messages that changed since the client's `afterSeq`.
//
//   syncfeed::Feed feed(clock);
//   json::Object out = feed.Frame(key, options, std::move(frame));
//   // out["syncMode"] is "snapshot" (with "messages") or "delta" (with
//   // "baseSeq" and "changes"), plus "streamId", "eventSeq", "messageCount".
//
// Memory is bounded: at most 128 streams and 32,768 message stamps in all;
// the stream seen least recently makes room. Nothing is stored on disk, so
// a restart gives every client a snapshot with a new stream id.
//
// Thread-safe: fingerprints are computed outside the one lock. Never fails:
// whatever cannot be served as a delta becomes a snapshot.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/clock.h"
#include "core/base/crypto.h"
#include "core/base/json.h"
#include "core/base/mutex.h"

namespace zarn::syncfeed {

inline constexpr int64_t kProtocolVersion = 1;
inline constexpr size_t kMaxMessages = 4096;
inline constexpr size_t kMaxStreams = 128;
inline constexpr size_t kMaxStamps = 32768;
inline constexpr auto kStreamIdle = std::chrono::seconds(600);
inline constexpr int64_t kMaxSequence = 9'007'199'254'740'991;  // 2^53 - 1
inline constexpr int64_t kMaxGap = 128;
inline constexpr size_t kMaxChanges = 512;

// A client's sequence number: an integer of any width, a double without
// fraction, or the decimal text of such a number; 0 unless it lies in
// 1 .. 2^53 - 1.
int64_t sequence(const base::json::Value* v);

// Thread-safe.
class Feed {
 public:
  explicit Feed(const base::Clock& clock = base::SystemClock()) : clock_(clock) {}
  Feed(const Feed&) = delete;
  Feed& operator=(const Feed&) = delete;

  // The frame to send: `frame` unchanged when `options` has a "cursor"
  // member or its "syncVersion" is not 1, else a new object carrying the
  // feed's members. The message objects move into the result.
  base::json::Object Frame(std::string_view key, const base::json::Object& options,
                           base::json::Object frame) ZARN_EXCLUDES(mu_);

  // For tests: sets the sequence number of the stored stream of a key.
  void setSequenceForTesting(std::string_view key, int64_t seq) ZARN_EXCLUDES(mu_);
  size_t streamsForTesting() ZARN_EXCLUDES(mu_);
  size_t slotsForTesting() ZARN_EXCLUDES(mu_);

 private:
  struct stamp {
    base::Sha256Digest hash;
    int64_t changed = 0;
  };
  struct stream {
    std::string id;
    int64_t seq = 0;
    base::TimePoint seen{};
    base::Sha256Digest meta{};
    std::vector<stamp> items;
  };
  struct observation {
    std::string id;
    int64_t seq = 0;
    bool delta = false;
    // With delta: positions whose message changed after the client's
    // sequence, at most kMaxChanges + 1 of them.
    std::vector<size_t> changed;
  };

  observation observe(const base::Sha256Digest& key, const std::string& clientId, int64_t afterSeq,
                      bool fingerprinted, std::vector<stamp> stamps, const base::Sha256Digest& meta)
      ZARN_EXCLUDES(mu_);
  void keep(const base::Sha256Digest& key, stream s) ZARN_REQUIRES(mu_);

  const base::Clock& clock_;
  base::Mutex mu_;
  std::map<base::Sha256Digest, stream> streams_ ZARN_GUARDED_BY(mu_);
  size_t slots_ ZARN_GUARDED_BY(mu_) = 0;
};

}  // namespace zarn::syncfeed
