/*
 * Puts per-peer and overall limits on a server: peerKeyOf groups addresses into peers, two tables
 * count open slots, a token bucket paces requests per peer, and an event log folds repeated events
 * into one count line. Each class guards its state with its own mutex. ConnectionSlot methods lock
 * the owning ConnectionTable's mutex, because slots and table share the idle lists. Both tables
 * hand out shared_ptr handles whose deleter gives the place back, so release happens when the last
 * copy is destroyed.
 */
#include "net/peer_guard.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "core/runtime_log.h"

namespace wm {

std::string peerKeyOf(const boost::asio::ip::address& addr) {
  if (addr.is_v4()) return addr.to_string();
  const auto v6 = addr.to_v6();
  if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
  auto bytes = v6.to_bytes();
  // Keeps bytes 0 to 7 (the first 64 bits) and zeroes the rest, so 2001:db8:1:2:aa::1 gives
  // "2001:db8:1:2::/64".
  for (size_t i = 8; i < bytes.size(); ++i) bytes[i] = 0;
  return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

std::shared_ptr<void> SlotTable::tryTake(const std::string& peer) {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (total_ != 0 && used_ >= total_) return nullptr;
    // operator[] may create an entry at 0, but only when perPeer_ is nonzero can the check below
    // refuse, and then the entry already held a count, so a refusal never leaves a zero entry.
    size_t& mine = byPeer_[peer];
    if (perPeer_ != 0 && mine >= perPeer_) return nullptr;
    ++mine;
    ++used_;
  }
  // The handle carries no object: only its deleter matters.
  return std::shared_ptr<void>(static_cast<void*>(this), [this, peer](void*) { give(peer); });
}

// An entry is erased when its count reaches zero, so byPeer_ holds only peers with open slots.
void SlotTable::give(const std::string& peer) {
  std::lock_guard<std::mutex> g(mu_);
  --used_;
  auto it = byPeer_.find(peer);
  if (it != byPeer_.end() && --it->second == 0) byPeer_.erase(it);
}

size_t SlotTable::inUse() const {
  std::lock_guard<std::mutex> g(mu_);
  return used_;
}

size_t SlotTable::inUseBy(const std::string& peer) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = byPeer_.find(peer);
  return it == byPeer_.end() ? 0 : it->second;
}

// Taking the slot off both idle lists keeps it out of eviction while a request is in flight; an
// evicted slot is already off the lists and out of the counts.
void ConnectionSlot::busy() {
  std::lock_guard<std::mutex> g(table_->mu_);
  if (evicted_) return;
  table_->unlistLocked(this);
  inFlight_ = true;
}

void ConnectionSlot::idle() {
  std::lock_guard<std::mutex> g(table_->mu_);
  if (evicted_) return;
  inFlight_ = false;
  served_ = true;
  table_->unlistLocked(this);
  // Appending at the tail keeps served_ ordered longest-idle first, which is the order eviction
  // reads it in.
  pos_ = table_->served_.insert(table_->served_.end(), this);
  listed_ = true;
}

void ConnectionSlot::onEvict(std::function<void()> close) {
  std::lock_guard<std::mutex> g(table_->mu_);
  close_ = std::move(close);
}

// pos_ is an iterator into the list that served_ names, and listed_ keeps it from being erased
// twice.
void ConnectionTable::unlistLocked(ConnectionSlot* s) {
  if (!s->listed_) return;
  (s->served_ ? served_ : fresh_).erase(s->pos_);
  s->listed_ = false;
}

void ConnectionTable::releaseCountLocked(const std::string& peer) {
  --used_;
  auto it = byPeer_.find(peer);
  if (it != byPeer_.end() && --it->second == 0) byPeer_.erase(it);
}

ConnectionTable::Taken ConnectionTable::tryTake(const std::string& peer) {
  Taken out;
  std::function<void()> closeVictim;
  {
    std::lock_guard<std::mutex> g(mu_);
    auto mine = byPeer_.find(peer);
    // find, not operator[], so a refused peer adds no map entry.
    if (perPeer_ != 0 && mine != byPeer_.end() && mine->second >= perPeer_) return out;
    if (total_ != 0 && used_ >= total_) {
      // Busy slots are in neither list, so an empty list here means every connection has a request
      // in flight, and the newcomer is refused.
      std::list<ConnectionSlot*>& from = fresh_.empty() ? served_ : fresh_;
      if (from.empty()) return out;
      ConnectionSlot* victim = from.front();
      unlistLocked(victim);
      victim->evicted_ = true;
      closeVictim = std::move(victim->close_);
      out.evictedPeer = victim->peer_;
      releaseCountLocked(victim->peer_);
    }
    ++byPeer_[peer];
    ++used_;
    out.slot = std::shared_ptr<ConnectionSlot>(new ConnectionSlot(this, peer),
                                               [this](ConnectionSlot* s) { release(s); });
    out.slot->pos_ = fresh_.insert(fresh_.end(), out.slot.get());
    out.slot->listed_ = true;
  }
  // The victim's close runs only after the lock is dropped, as onEvict promises.
  if (closeVictim) closeVictim();
  return out;
}

void ConnectionTable::release(ConnectionSlot* s) {
  {
    std::lock_guard<std::mutex> g(mu_);
    // An evicted slot's counts were already given back when it was chosen, so only the delete
    // remains.
    if (!s->evicted_) {
      unlistLocked(s);
      releaseCountLocked(s->peer_);
    }
  }
  delete s;
}

size_t ConnectionTable::inUse() const {
  std::lock_guard<std::mutex> g(mu_);
  return used_;
}

size_t ConnectionTable::inUseBy(const std::string& peer) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = byPeer_.find(peer);
  return it == byPeer_.end() ? 0 : it->second;
}

bool PeerPacer::admit(const std::string& peer) {
  std::lock_guard<std::mutex> g(mu_);
  const auto now = now_();
  // Adds the elapsed seconds times the rate, capped at burst: with rate 2, burst 5, 0.4 tokens and
  // 0.5 s gone, it gives 1.4, and an admit leaves 0.4.
  auto refill = [&](Bucket& b) {
    const double secs = std::chrono::duration<double>(now - b.at).count();
    b.tokens = std::min(burst_, b.tokens + secs * perSecond_);
    b.at = now;
  };
  auto it = buckets_.find(peer);
  if (it == buckets_.end()) {
    if (buckets_.size() >= maxPeers_) {
      // A full bucket says nothing a new one would not: those peers go.
      for (auto b = buckets_.begin(); b != buckets_.end();) {
        refill(b->second);
        b = b->second.tokens >= burst_ ? buckets_.erase(b) : std::next(b);
      }
    }
    // Still full of peers that are all busy: the newcomer is served, uncounted.
    if (buckets_.size() >= maxPeers_) return true;
    // A new peer starts with a full bucket, so with burst 5 its first request leaves 4.
    it = buckets_.emplace(peer, Bucket{burst_, now}).first;
  }
  Bucket& b = it->second;
  refill(b);
  if (b.tokens < 1.0) return false;
  b.tokens -= 1.0;
  return true;
}

void PeerEventLog::writeCountUnderMu(const std::pair<std::string, std::string>& key, const Entry& e) {
  if (!log_ || e.more == 0) return;
  if (e.lastDetail.empty())
    log_->printf("http: %s from %s: %llu more in the last %lld s", key.first.c_str(), key.second.c_str(),
                 static_cast<unsigned long long>(e.more), static_cast<long long>(window_.count()));
  else
    log_->printf("http: %s from %s: %llu more in the last %lld s (last: %s)", key.first.c_str(), key.second.c_str(),
                 static_cast<unsigned long long>(e.more), static_cast<long long>(window_.count()),
                 e.lastDetail.c_str());
}

// An entry whose window is still open stays; an expired one with a count writes it and starts a
// new window; a quiet one is erased, so that peer's next event writes a fresh first line.
void PeerEventLog::sweepUnderMu(Clock::time_point now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    Entry& e = it->second;
    if (now - e.windowStart < window_) {
      ++it;
    } else if (e.more > 0) {
      // Still going on: one count line, and the next window counts on.
      writeCountUnderMu(it->first, e);
      e.more = 0;
      e.windowStart = now;
      ++it;
    } else {
      it = entries_.erase(it);
    }
  }
  lastSweep_ = now;
}

void PeerEventLog::note(std::string_view what, const std::string& peer, std::string_view detail) {
  std::lock_guard<std::mutex> g(mu_);
  const auto now = now_();
  // Sweeps at most once a second, so windows close only as events arrive.
  if (now - lastSweep_ >= std::chrono::seconds(1)) sweepUnderMu(now);
  std::pair<std::string, std::string> key{std::string(what), peer};
  auto it = entries_.find(key);
  if (it == entries_.end() && entries_.size() >= maxPeers_) {
    // Too many peers at once (a spoofing flood): they share one count.
    key.second = "other peers";
    it = entries_.find(key);
  }
  if (it != entries_.end()) {
    ++it->second.more;
    it->second.lastDetail = std::string(detail);
    return;
  }
  // The first event of a key writes its own line and opens a window with a count of zero.
  entries_.emplace(key, Entry{now, 0, {}});
  if (log_) {
    if (detail.empty())
      log_->printf("http: %s from %s", key.first.c_str(), key.second.c_str());
    else
      log_->printf("http: %s from %s: %.*s", key.first.c_str(), key.second.c_str(), static_cast<int>(detail.size()),
                   detail.data());
  }
}

void PeerEventLog::flush() {
  std::lock_guard<std::mutex> g(mu_);
  // Clearing after writing means every key writes a full first line again at its next event.
  for (const auto& [key, e] : entries_) writeCountUnderMu(key, e);
  entries_.clear();
}

}  // namespace wm
