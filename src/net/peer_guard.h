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
