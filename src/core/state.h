// The one state object of a gate device: every process-wide table, the lock
// that guards them, and the few values that are set once at start-up or are
// atomic. It is passed explicitly to every handler and operation; there is no
// global instance, so a test can run as many independent devices as it likes.
//
// A function whose name ends in `Locked` expects `stateMu` held by its caller.
// The few other locks guard the group commit (admission/scan_batch.h) and the
// writes of single files that happen after stateMu is released; each is taken
// after stateMu when both are held (ACQUIRED_AFTER, checked by
// scripts/lockcheck), and none of their holders ever waits for stateMu.
// docs/design.md lists every thread with the locks it takes.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "core/records.h"
#include "core/thread_annotations.h"
#include "core/timeutil.h"

#ifndef WICKMERE_DEFAULT_CLOUD_BASE_URL
#define WICKMERE_DEFAULT_CLOUD_BASE_URL "https://backoffice.wickmere.example"
#endif

namespace wm {

// The back office used when neither app_state.json nor config.json names one
// (a build setting).
inline constexpr const char* kDefaultCloudBaseURL = WICKMERE_DEFAULT_CLOUD_BASE_URL;

struct LocalDB;      // storage/local_db.h
class ScanBatches;  // admission/scan_batch.h: the door's group commit

// A part of the state whose type lives on a floor above this one: made there
// on first use (from whichever thread comes first, once) and gone with the state.
template <class T>
class PartFromAbove {
 public:
  template <class Make>
  T& get(Make&& make) {
    std::call_once(made_, [&] { part_ = make(); });
    return *part_;
  }

 private:
  std::once_flag made_;
  std::shared_ptr<T> part_;
};

// A text shared between the scan path and the sync loop without the state lock.
class AtomicText {
 public:
  void store(std::string v) {
    std::lock_guard<std::mutex> g(mu_);
    v_ = std::move(v);
  }
  std::string exchange(std::string v) {
    std::lock_guard<std::mutex> g(mu_);
    std::swap(v, v_);
    return v;
  }
  std::string load() const {
    std::lock_guard<std::mutex> g(mu_);
    return v_;
  }

 private:
  mutable std::mutex mu_;
  std::string v_;
};

// A wake-up queue of capacity 1: a signal sent while one is pending is dropped.
class WakeQueue {
 public:
  // Returns false when a wake-up was already pending.
  bool trySignal() {
    std::lock_guard<std::mutex> g(mu_);
    if (pending_) return false;
    pending_ = true;
    cv_.notify_one();
    return true;
  }
  // Waits up to `ns` nanoseconds; true when woken by a signal (which is consumed).
  bool waitFor(int64_t ns) {
    std::unique_lock<std::mutex> g(mu_);
    cv_.wait_for(g, std::chrono::nanoseconds(ns), [&] { return pending_; });
    const bool woke = pending_;
    pending_ = false;
    return woke;
  }
  bool pending() const {
    std::lock_guard<std::mutex> g(mu_);
    return pending_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
};

// Running totals of the door (core/door_counts.h).
struct DoorCounts {
  int64_t entered = 0, unused = 0, exited = 0, blocked = 0, other = 0;  // tickets by status
  std::vector<std::pair<std::string, int64_t>> admittedByGate;          // first admissions, exact gate text
};

// The upper bound of recentLogs.
inline constexpr size_t kRecentLogsCap = 5000;

// app_state.json and the protected store as staged for their writer: the
// newest bytes of each with the version they were staged as (0: none waiting).
struct StagedStore {
  uint64_t lastVersion = 0;  // the last version given out, to either file
  std::string appState, store;
  uint64_t appStateVersion = 0, storeVersion = 0;
};

// The newest version of each of those files on disk, and why the last write
// of each that failed did so.
struct StoreWrites {
  uint64_t appState = 0, store = 0;
  Error appStateError, storeError;
};

struct GateState {
  GateState();
  ~GateState();
  GateState(const GateState&) = delete;
  GateState& operator=(const GateState&) = delete;

  // --- Set once at start-up, read-only afterwards ---
  std::string appDir;                    // every file of the program lives here
  Time processStartedAt;                 // reported as uptime
  std::vector<std::string> localIPs;     // LAN addresses, "127.0.0.1" always among them
  Clock clock = systemNow;               // tests move time through this instead of sleeping
  std::string defaultCloudBaseURL;       // build setting; see kDefaultCloudBaseURL
  std::string hostName;                  // empty: ask the platform
  std::string quitAuthToken;             // made at start-up; empty when randomness failed
  std::function<void(int)> exitProcess;  // ends the process; tests replace it

  Time now() const { return clock(); }

  // --- Guarded by stateMu ---
  mutable Mutex stateMu;
  AppState appState GUARDED_BY(stateMu);
  EventConfig currentEvent GUARDED_BY(stateMu);
  std::unordered_map<std::string, Ticket> ticketsByCode GUARDED_BY(stateMu);
  std::unordered_map<std::string, Scanner> scannersByID GUARDED_BY(stateMu);
  std::unordered_map<std::string, UsageLedgerEntry> usageByCode GUARDED_BY(stateMu);
  std::deque<ScanLog> recentLogs GUARDED_BY(stateMu);  // oldest first, at most kRecentLogsCap
  std::vector<SyncEnvelope> syncQueue GUARDED_BY(stateMu);
  uint64_t syncQueueVersion GUARDED_BY(stateMu) = 0;  // one more at every image taken for the file
  uint64_t eventVersion GUARDED_BY(stateMu) = 0;      // the same for event.json
  // By manifest name: the newest image whose manifest became the file's
  // anchor; a writer finishing later with an older image leaves the anchor.
  std::map<std::string, uint64_t> settledManifestVersions GUARDED_BY(stateMu);
  // Changes the back office is owed a snapshot for, counted; and the event
  // whose mark, the one that outlives a crash, is on disk (empty: none; it is
  // removed once a snapshot taken after the last change is in the queue file).
  uint64_t owedMarks GUARDED_BY(stateMu) = 0;
  std::string owedMarkOnDisk GUARDED_BY(stateMu);
  // The marks a snapshot in the queue file covers: a pass may have taken the
  // picture of a change but not written it yet, and only the file outlives a crash.
  uint64_t owedMarksInQueueFile GUARDED_BY(stateMu) = 0;
  uint64_t owedMarkRemovals GUARDED_BY(stateMu) = 0;  // one more at every removal of the mark's file
  uint64_t snapshotBuilds GUARDED_BY(stateMu) = 0;    // pictures of the event taken for the back office
  // The newest picture queued for the back office (its build and event): a
  // picture of that event finished later but taken earlier is dropped.
  uint64_t latestSnapshotBuild GUARDED_BY(stateMu) = 0;
  std::string latestSnapshotEvent GUARDED_BY(stateMu);
  std::map<std::string, PairingCodeEntry> pairingCodes GUARDED_BY(stateMu);
  std::map<std::string, std::vector<Time>> registerAttempts GUARDED_BY(stateMu);
  Time scannersSavedAt GUARDED_BY(stateMu);  // the last image of scanners.json taken to be written
  std::shared_ptr<LocalDB> localDB GUARDED_BY(stateMu);
  // How the database is closed when the state goes, set by whoever opened it
  // (the database's type lives above this floor).
  // Called with stateMu held.
  void (*closeLocalDB)(GateState&) = nullptr;
  Time lastBrowserPing GUARDED_BY(stateMu);
  std::string logHMACKey GUARDED_BY(stateMu);            // machine-level log key (raw bytes)
  std::string certFingerprintCache GUARDED_BY(stateMu);  // empty: not computed yet
  DoorCounts doorCounts GUARDED_BY(stateMu);
  bool doorCountsValid GUARDED_BY(stateMu) = false;
  // The door's group commit: its open batch is stateMu's, the rest has locks
  // of its own (admission/scan_batch.h says which guards what).
  PartFromAbove<ScanBatches> scanBatches;

  // --- Atomic, no lock ---
  std::atomic<bool> setupMode{true};
  // The last save of the protected store failed (a full disk): what it held,
  // incidents above all, lives only in memory until a save succeeds.
  std::atomic<bool> protectedSaveOwed{false};
  std::atomic<int64_t> pendingHotPathScans{0};
  AtomicText hotPathReason;
  // A scanner registered or decided, or a ticket blocked or restored: the next
  // sync pass owes the back office a snapshot (with the reason in hotPathReason).
  std::atomic<bool> snapshotOwed{false};
  std::atomic<bool> scannersDirty{false};
  WakeQueue syncWake;

  // --- Only ever tried: one sync delivery at a time (the loop's or the end route's) ---
  std::mutex syncRunMu;

  // Writes of sync_queue.json, which may happen after stateMu is released: the
  // newest image taken wins, an older one finishing late is not written.
  // Taken after stateMu when both are held.
  Mutex syncQueueFileMu ACQUIRED_AFTER(stateMu);
  uint64_t syncQueueWritten GUARDED_BY(syncQueueFileMu) = 0;

  // The same for scanners.json, whose heartbeat writes come every few seconds.
  uint64_t scannersVersion GUARDED_BY(stateMu) = 0;
  Mutex scannersFileMu ACQUIRED_AFTER(stateMu);
  uint64_t scannersWritten GUARDED_BY(scannersFileMu) = 0;

  // app_state.json and the protected store: staged under stateMu, written by
  // whoever comes next to storeFileMu, newest image first and only (see
  // stageProtectedStateLocked). Taken after stateMu; stagedStoreMu after both.
  Mutex storeFileMu ACQUIRED_AFTER(stateMu);
  StoreWrites storeWrites GUARDED_BY(storeFileMu);
  Mutex stagedStoreMu ACQUIRED_AFTER(stateMu, storeFileMu);
  StagedStore stagedStore GUARDED_BY(stagedStoreMu);
};

}  // namespace wm
