// What one signalling connection knows of the peers it answered: the peer
// map (each peer with its login and a way to close it, and the count of
// connected peers reported to the agent) and the trickle negotiations in
// progress, keyed by the offer's 32-byte id.
//
//   auto entry = link.peers().enter(login, [pc] { pc->Close(); });
//   ...                   // the data channel opened:
//   entry.opened();       // Connections(+1), once
//   ...                   // the entry's end: Disconnected(login), Connections(-1)
//
// The pairing is structural: an entry reports -1 exactly when it reported
// +1, once, when it ends (destroyed or release()), and never otherwise.
//
// Thread-safe. No errors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/base/chan.h"
#include "core/base/context.h"
#include "core/base/mutex.h"
#include "core/transport/frame.h"

namespace zarn::transport {

inline constexpr size_t kOfferIdLength = 32;
inline constexpr size_t kTrickleQueue = 65;

class PeerMap {
 public:
  using Connections = std::function<void(int64_t)>;
  using Disconnected = std::function<void(const std::string&)>;

  // Either callback may be empty.
  PeerMap(Connections connections, Disconnected disconnected);
  PeerMap(const PeerMap&) = delete;
  PeerMap& operator=(const PeerMap&) = delete;

  struct Record;

  // One peer's place in the map; move-only.
  class Entry {
   public:
    Entry() = default;
    Entry(Entry&& other) noexcept;
    Entry& operator=(Entry&& other) noexcept;
    ~Entry() { release(); }

    // The peer's data channel opened: tells Connections +1 the first time.
    void opened();
    // Ends the entry: when it had opened, Disconnected(login) then
    // Connections(-1); then the peer leaves the map. Once this returns its
    // close step is not running and never runs. Idempotent.
    void release();
    explicit operator bool() const { return map_ != nullptr; }

   private:
    friend class PeerMap;
    Entry(PeerMap* map, std::shared_ptr<Record> rec) : map_(map), rec_(std::move(rec)) {}
    PeerMap* map_ = nullptr;
    std::shared_ptr<Record> rec_;
    bool opened_ = false;
  };

  // close runs at most once, from any thread; it must not block and must
  // not end its own entry (release waits for a close step in progress).
  // The map must outlive the entry.
  [[nodiscard]] Entry enter(std::string login, std::function<void()> close) ZARN_EXCLUDES(mu_);
  // Runs the close step of every peer of login (of every peer when login
  // is empty). The entries stay until their owners end them.
  void close(std::string_view login) ZARN_EXCLUDES(mu_);
  // Waits until no peer of login (no peer at all when empty) is in the map;
  // false when ctx ended or the deadline passed first.
  bool waitGone(std::string_view login, const base::Context& ctx, base::TimePoint deadline)
      ZARN_EXCLUDES(mu_);
  size_t size() const ZARN_EXCLUDES(mu_);

 private:
  const Connections connections_;
  const Disconnected disconnected_;
  mutable base::Mutex mu_;
  uint64_t next_ ZARN_GUARDED_BY(mu_) = 1;
  std::map<uint64_t, std::shared_ptr<Record>> peers_ ZARN_GUARDED_BY(mu_);
  base::CondVar left_;  // a peer left the map
};

// One trickle negotiation.
struct TrickleSession {
  TrickleSession(std::string login, base::CancelFunc cancel)
      : login(std::move(login)), cancel(std::move(cancel)) {}
  const std::string login;
  // Ends the negotiation's context, and with it the peer answered for it.
  const base::CancelFunc cancel;
  base::Channel<Frame> in{kTrickleQueue};         // the client's "iceBatch" frames
  base::Channel<std::string> out{kTrickleQueue};  // local candidate lines; "" ends gathering
};

class NegotiationMap {
 public:
  // False (and nothing stored) when id is not 32 bytes or already taken:
  // the first negotiation under an id stands.
  bool add(const std::string& id, std::shared_ptr<TrickleSession> s) ZARN_EXCLUDES(mu_);
  std::shared_ptr<TrickleSession> find(std::string_view id) const ZARN_EXCLUDES(mu_);
  // Removes id only while it still holds s.
  void remove(const std::string& id, const TrickleSession* s) ZARN_EXCLUDES(mu_);
  // Cancels every negotiation of login (every one when login is empty).
  void cancel(std::string_view login) ZARN_EXCLUDES(mu_);
  size_t size() const ZARN_EXCLUDES(mu_);

 private:
  mutable base::Mutex mu_;
  std::map<std::string, std::shared_ptr<TrickleSession>, std::less<>> sessions_ ZARN_GUARDED_BY(mu_);
};

}  // namespace zarn::transport
