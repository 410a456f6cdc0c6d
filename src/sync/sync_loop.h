// The background loop that keeps the back-office link alive: each pass
// notices a network change, turns the scan marks into a snapshot, delivers
// queued envelopes one at a time (oldest first, at most 16), refreshes the
// account link and retries a pending operation end, then sleeps 45 s, or
// 3 s while envelopes wait or an end is pending, unless the retry route wakes
// it. stateMu is held only to read inputs and to apply answers, never across
// a call, a payload decode or the wait. `syncRunMu` lets one delivery run at
// a time (the loop's or the end route's); it is only ever tried.
//
// Every delivery raises HeartbeatCounter and saves it before the request
// leaves, so the counter the back office sees only grows, across restarts too.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cloud/cloud_client.h"
#include "core/state.h"
#include "integrity/machine_identity.h"
#include "platform/platform.h"
#include "sync/sync_queue.h"

namespace wm {

inline constexpr int kSyncDeliveriesPerPass = 16;
inline constexpr const char* kStatusSyncing = "syncing with Wickmere website";
inline constexpr const char* kStatusNetworkChanged = "Network changed, retrying sync\u2026";
inline constexpr const char* kPendingSyncPrefix = "pending website sync: ";

// The laptop's IPv4 addresses (an IPv4-mapped IPv6 address as its IPv4 form)
// other than loopback and link-local, sorted and joined with ","; empty when
// the interfaces cannot be listed.
std::string localAddrFingerprint();
std::string addrFingerprintOf(const std::optional<std::vector<platform::NetInterface>>& ifaces);

// One delivery attempt for the oldest envelope; returns at once when another
// attempt runs, sync is not enabled, there is no credential or nothing waits.
void trySyncOnce(GateState& st) EXCLUDES(st.stateMu);
// Up to `maxDeliveries` attempts, stopping when the queue is empty, the
// deadline has passed or an attempt made no progress (it failed, was skipped
// because another delivery runs, or new envelopes arrived); returns how many
// attempts were made.
int drainSyncQueue(GateState& st, int maxDeliveries,
                   std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max())
    EXCLUDES(st.stateMu);

// A failed delivery as the operator sees it: LastError, the pending status line.
void recordSyncFailure(GateState& st, const std::string& text) EXCLUDES(st.stateMu);
// An integrity-lock refusal locks the machine; anything else is recorded.
void classifySyncFailure(GateState& st, const CloudStatus& failure) EXCLUDES(st.stateMu);

// The object POSTed for one attempt: every key of the kind present, members
// the stored payload left out sent as their empty value (null for lists), the
// counter of this attempt in place of the payload's own.
json::object syncRequestObject(const EventSyncPayload& p, const MachineIdentity& id, int64_t heartbeatCounter);
json::object syncRequestObject(const ScanEventSyncPayload& p, const MachineIdentity& id, int64_t heartbeatCounter);

struct SyncLoopOptions {
  std::function<std::string()> fingerprint = localAddrFingerprint;
  std::function<void()> refreshAccount;   // the account refresh; its result is ignored
  std::function<void()> retryPendingEnd;  // the pending-end retry
  std::chrono::milliseconds idleWait{45'000};
  std::chrono::milliseconds busyWait{3'000};
};

class SyncLoop {
 public:
  SyncLoop(GateState& st, IdleConnectionFlush& pool, SyncLoopOptions opt);
  ~SyncLoop();  // stops the loop
  SyncLoop(const SyncLoop&) = delete;
  SyncLoop& operator=(const SyncLoop&) = delete;

  // Starts the loop's thread: one pass at once, then one after every wait.
  void start();
  // Ends the wait at once and joins after the pass under way (a delivery in
  // flight finishes within the client's 12 s limit).
  void stop();

  // One pass without its wait; returns the wait that would follow. For the
  // loop itself and for tests that drive passes one by one.
  std::chrono::milliseconds runPass() EXCLUDES(st_.stateMu);
  int64_t passes() const { return passes_.load(); }

 private:
  void run();

  GateState& st_;
  IdleConnectionFlush& pool_;
  SyncLoopOptions opt_;
  std::string lastFingerprint_;  // the loop's thread only
  std::atomic<bool> stopping_{false};
  std::atomic<int64_t> passes_{0};
  std::thread thread_;
};

}  // namespace wm
