// What a venue network's worst phone can cost the scanner port: a bounded
// number of connections and handshakes per peer and in all, a bounded queue of
// requests waiting for a handler, and log lines about refusals and failed
// handshakes that are counted per peer instead of written one by one.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace wm {

class Logger;

// The unit a peer is counted by: its IPv4 address, or the /64 of an IPv6
// address (one phone may take any number of addresses inside its /64).
std::string peerKeyOf(const boost::asio::ip::address& addr);

// Open slots per peer and in all. A slot is given back when the last copy of
// its handle goes away.
class SlotTable {
 public:
  SlotTable(size_t total, size_t perPeer) : total_(total), perPeer_(perPeer) {}
  // Null when the peer or the table is full; 0 as a limit means none.
  std::shared_ptr<void> tryTake(const std::string& peer);
  size_t inUse() const;
  size_t inUseBy(const std::string& peer) const;

 private:
  void give(const std::string& peer);

  const size_t total_;
  const size_t perPeer_;
  mutable std::mutex mu_;
  size_t used_ = 0;
  std::unordered_map<std::string, size_t> byPeer_;
};

class ConnectionTable;

// One open connection's place in a ConnectionTable. Given back when the last
// copy of its handle goes away.
class ConnectionSlot {
 public:
  // A request has been read and is not answered yet: the connection is not
  // idle, and no newcomer may take its place meanwhile.
  void busy();
  // Its answer is written; it is idle again, and it has served a request.
  void idle();
  // How the table drops this connection to make room; called once, from the
  // accepting thread, never with the table's lock held.
  void onEvict(std::function<void()> close);
  const std::string& peer() const { return peer_; }

 private:
  friend class ConnectionTable;
  ConnectionSlot(ConnectionTable* table, std::string peer) : table_(table), peer_(std::move(peer)) {}

  ConnectionTable* table_;
  const std::string peer_;
  // Guarded by the table's lock.
  std::function<void()> close_;
  bool inFlight_ = false;
  bool served_ = false;
  bool evicted_ = false;
  bool listed_ = false;
  std::list<ConnectionSlot*>::iterator pos_;
};

// The open connections of a server, per peer and in all. When the table is
// full a newcomer takes the place of an idle connection (no request in
// flight): first those that never completed a request, then the others,
// oldest idle first. So connections held open and silent can keep nobody
// out, while a connection in the middle of a request is never cut.
class ConnectionTable {
 public:
  ConnectionTable(size_t total, size_t perPeer) : total_(total), perPeer_(perPeer) {}
  struct Taken {
    std::shared_ptr<ConnectionSlot> slot;  // null when refused
    std::string evictedPeer;               // the peer that gave way, if one did
  };
  // Refused when the peer is at its own limit, or when the table is full of
  // connections that are all busy. 0 as a limit means none.
  Taken tryTake(const std::string& peer);
  size_t inUse() const;
  size_t inUseBy(const std::string& peer) const;

 private:
  friend class ConnectionSlot;
  void release(ConnectionSlot* s);
  void unlistLocked(ConnectionSlot* s);
  // A place given back: the table's count and its peer's.
  void releaseCountLocked(const std::string& peer);

  const size_t total_;
  const size_t perPeer_;
  mutable std::mutex mu_;
  size_t used_ = 0;
  std::unordered_map<std::string, size_t> byPeer_;
  std::list<ConnectionSlot*> fresh_;   // idle, never served a request; oldest first
  std::list<ConnectionSlot*> served_;  // idle after serving; longest idle first
};

// A rate per peer for one kind of request (a token bucket per peer). Over
// the rate, the request is not served: it is held a moment and then refused,
// so a peer that sends as fast as it can is slowed by its own connections
// and costs the others little, and still gets an answer to every request.
class PeerPacer {
 public:
  using Clock = std::chrono::steady_clock;
  PeerPacer(double perSecond, double burst, size_t maxPeers = 4096)
      : perSecond_(perSecond), burst_(burst), maxPeers_(maxPeers) {}
  // True when the peer may be served now; spends one token if so.
  bool admit(const std::string& peer);
  void setClock(std::function<Clock::time_point()> now) { now_ = std::move(now); }

 private:
  struct Bucket {
    double tokens;
    Clock::time_point at;
  };
  const double perSecond_;
  const double burst_;
  const size_t maxPeers_;
  std::function<Clock::time_point()> now_ = [] { return Clock::now(); };
  std::mutex mu_;
  std::unordered_map<std::string, Bucket> buckets_;
};

// Requests between their arrival and the end of their handler.
class RequestQueue {
 public:
  explicit RequestQueue(size_t limit) : limit_(limit) {}
  bool tryEnter() {
    if (limit_ == 0) return true;
    size_t now = inFlight_.fetch_add(1) + 1;
    if (now <= limit_) return true;
    inFlight_.fetch_sub(1);
    return false;
  }
  void leave() {
    if (limit_ != 0) inFlight_.fetch_sub(1);
  }

 private:
  const size_t limit_;
  std::atomic<size_t> inFlight_{0};
};

// One line for the first event of a kind from a peer, then a count: further
// events of that kind from that peer are only counted, and the count is
// written when the window has passed (noticed at the next event of any kind,
// or at flush()); a quiet window forgets the peer. A flood of failed
// handshakes is one line a minute.
class PeerEventLog {
 public:
  using Clock = std::chrono::steady_clock;
  explicit PeerEventLog(Logger* log, std::chrono::seconds window = std::chrono::seconds(60), size_t maxPeers = 4096)
      : log_(log), window_(window), maxPeers_(maxPeers) {}
  ~PeerEventLog() { flush(); }
  PeerEventLog(const PeerEventLog&) = delete;
  PeerEventLog& operator=(const PeerEventLog&) = delete;

  void note(std::string_view what, const std::string& peer, std::string_view detail = {});
  // Writes every count still waiting.
  void flush();
  // For tests: the time the log runs on.
  void setClock(std::function<Clock::time_point()> now) { now_ = std::move(now); }

 private:
  struct Entry {
    Clock::time_point windowStart;
    uint64_t more = 0;  // counted since the line that opened the window
    std::string lastDetail;
  };
  // Both with mu_ held.
  void writeCountUnderMu(const std::pair<std::string, std::string>& key, const Entry& e);
  void sweepUnderMu(Clock::time_point now);

  Logger* log_;
  const std::chrono::seconds window_;
  const size_t maxPeers_;
  std::function<Clock::time_point()> now_ = [] { return Clock::now(); };
  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, Entry> entries_;  // (what, peer)
  Clock::time_point lastSweep_{};
};

}  // namespace wm
