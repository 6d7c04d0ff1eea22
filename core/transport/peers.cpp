/*
 * Keeps two mutex-guarded registries, live peers and negotiations in progress, and lets callers
 * act on one login or on all of them. An Entry owns its peer's place: ending it sends the paired
 * reports, takes the record out of the map, wakes waiters and finally disarms the close step.
 * Closing and cancelling copy the matching shared pointers under the registry's lock and call out
 * after dropping it, so a callee can come back into the registry. A record's own mutex settles the
 * race between a close already under way and the end of its entry.
 */
#include "core/transport/peers.h"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

namespace zarn::transport {

struct PeerMap::Record {
  Record(uint64_t id, std::string login, std::function<void()> close)
      : id(id), login(std::move(login)), close_fn(std::move(close)) {}
  const uint64_t id;
  const std::string login;
  // Held while the close step runs, so that release() never returns while
  // it still touches the peer.
  base::Mutex mu;
  std::function<void()> close_fn ZARN_GUARDED_BY(mu);

  // Emptying close_fn before the call makes the step run at most once. The local fn is destroyed
  // before the lock is given up, so whatever the step captured is gone too by the time retire()
  // can proceed.
  void close() ZARN_EXCLUDES(mu) {
    base::MutexLock lock(mu);
    if (!close_fn) return;
    auto fn = std::move(close_fn);
    close_fn = nullptr;
    fn();
  }
  // Taking the lock waits out a running step; a close() that comes later finds nothing to run.
  void retire() ZARN_EXCLUDES(mu) {
    base::MutexLock lock(mu);
    close_fn = nullptr;
  }
};

PeerMap::PeerMap(Connections connections, Disconnected disconnected)
    : connections_(std::move(connections)), disconnected_(std::move(disconnected)) {}

PeerMap::Entry::Entry(Entry&& other) noexcept
    : map_(std::exchange(other.map_, nullptr)),
      rec_(std::move(other.rec_)),
      opened_(std::exchange(other.opened_, false)) {}

PeerMap::Entry& PeerMap::Entry::operator=(Entry&& other) noexcept {
  if (this != &other) {
    // The place held so far must end first, or its record would stay in the map and its -1 would
    // never be sent.
    release();
    map_ = std::exchange(other.map_, nullptr);
    rec_ = std::move(other.rec_);
    opened_ = std::exchange(other.opened_, false);
  }
  return *this;
}

void PeerMap::Entry::opened() {
  if (map_ == nullptr || opened_) return;
  opened_ = true;
  if (map_->connections_) map_->connections_(1);
}

void PeerMap::Entry::release() {
  // Clearing map_ first turns a second call, or the destructor after an explicit release, into a
  // no-op.
  PeerMap* map = std::exchange(map_, nullptr);
  if (map == nullptr) return;
  if (std::exchange(opened_, false)) {
    // Both reports go out without the map's lock and while the peer is still in the map, so
    // waitGone() cannot see it gone before they are made.
    if (map->disconnected_) map->disconnected_(rec_->login);
    if (map->connections_) map->connections_(-1);
  }
  {
    base::MutexLock lock(map->mu_);
    map->peers_.erase(rec_->id);
    map->left_.Broadcast();
  }
  // A close() that copied this record before the erase may still reach it, so it is disarmed last,
  // outside the map's lock because this can wait for a running step.
  rec_->retire();
  rec_.reset();
}

PeerMap::Entry PeerMap::enter(std::string login, std::function<void()> close) {
  base::MutexLock lock(mu_);
  auto rec = std::make_shared<Record>(next_++, std::move(login), std::move(close));
  peers_.emplace(rec->id, rec);
  return Entry(this, std::move(rec));
}

void PeerMap::close(std::string_view login) {
  std::vector<std::shared_ptr<Record>> hit;
  {
    base::MutexLock lock(mu_);
    for (const auto& [id, rec] : peers_) {
      if (login.empty() || rec->login == login) hit.push_back(rec);
    }
  }
  // Outside the map's lock, so that entries of other peers can end meanwhile.
  for (const auto& rec : hit) rec->close();
}

bool PeerMap::waitGone(std::string_view login, const base::Context& ctx,
                       base::TimePoint deadline) {
  // The context's end has no hook into the condition: look at it every slice.
  constexpr auto kSlice = std::chrono::milliseconds(20);
  base::MutexLock lock(mu_);
  for (;;) {
    bool left = true;
    for (const auto& [id, rec] : peers_) {
      if (login.empty() || rec->login == login) left = false;
    }
    // Tested before the clock, so an empty result counts as success even when the deadline has
    // already passed.
    if (left) return true;
    const base::TimePoint now = base::SteadyClock::now();
    // With 50 ms left and no broadcast, the waits end at about 20, 40 and 50 ms, and the context
    // is looked at after each.
    if (ctx.Ended() || now >= deadline) return false;
    (void)left_.WaitUntil(mu_, std::min(deadline, now + kSlice));
  }
}

size_t PeerMap::size() const {
  base::MutexLock lock(mu_);
  return peers_.size();
}

bool NegotiationMap::add(const std::string& id, std::shared_ptr<TrickleSession> s) {
  if (id.size() != kOfferIdLength || !s) return false;
  base::MutexLock lock(mu_);
  return sessions_.emplace(id, std::move(s)).second;
}

std::shared_ptr<TrickleSession> NegotiationMap::find(std::string_view id) const {
  base::MutexLock lock(mu_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

void NegotiationMap::remove(const std::string& id, const TrickleSession* s) {
  base::MutexLock lock(mu_);
  auto it = sessions_.find(id);
  // Comparing the session and not just the id lets an owner whose add() was refused call this
  // without evicting the session that holds the id.
  if (it != sessions_.end() && it->second.get() == s) sessions_.erase(it);
}

void NegotiationMap::cancel(std::string_view login) {
  std::vector<std::shared_ptr<TrickleSession>> hit;
  {
    base::MutexLock lock(mu_);
    for (const auto& [id, s] : sessions_) {
      if (login.empty() || s->login == login) hit.push_back(s);
    }
  }
  // Cancelled sessions stay in the map until remove(); the copied pointers keep them alive if that
  // happens during this loop.
  for (const auto& s : hit) s->cancel();
}

size_t NegotiationMap::size() const {
  base::MutexLock lock(mu_);
  return sessions_.size();
}

}  // namespace zarn::transport
