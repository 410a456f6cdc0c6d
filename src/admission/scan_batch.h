// Group commit of the door's writes. A scan is decided under stateMu and its
// rows (ledger, scan log, ticket status) are staged on its entry in the open
// batch; the lock is then released and the reply waits until the batch is on
// disk. The batch's first scan seals it once no other scan is on its way (or
// after a short bound), writes and commits it without stateMu while the next
// batch is being decided, and settles it under stateMu, so one fsync serves
// every scan that arrived meanwhile, deciding never waits for a disk, and no
// reply ever claims what a power cut could take back.
#pragma once

#include <memory>

#include "core/state.h"

namespace wm {

// Joins (opening when needed) the batch. Null when there is no database.
std::shared_ptr<BatchedScan> joinScanBatchLocked(GateState& st) REQUIRES(st.stateMu);

// Seals the open batch and has it and every batch sealed before it written,
// committed and settled, waiting for a committer already at work. When a
// batch fails, every change made by its members and by every scan decided
// after it (they saw its changes) is taken back in memory, newest first; the
// reply of a member whose change was taken back turns into "invalid_state"
// (the door did not record it), the others stand, and the losses are
// recorded as incidents. Every member's reply is final afterwards. This is
// also what anyone else runs before using the door's connection.
void closeScanBatchLocked(GateState& st) REQUIRES(st.stateMu);

// Blocks until `scan`'s batch is settled. The batch's first scan commits it
// as soon as no other scan is on its way, or after a short bound; any other
// commits it itself after ScanBatches::followerWait. Called without stateMu.
void awaitScanBatch(GateState& st, const std::shared_ptr<BatchedScan>& scan, uint64_t batchID) EXCLUDES(st.stateMu);

// Commits the batch a scan joined should the scan leave (an exception) before
// awaiting it, so the batch never stays open without its committer. Declared
// outside the scan's lock scope; runs without stateMu held.
class ScanBatchUnwind {
 public:
  explicit ScanBatchUnwind(GateState& st) : st_(st) {}
  ~ScanBatchUnwind();
  ScanBatchUnwind(const ScanBatchUnwind&) = delete;
  ScanBatchUnwind& operator=(const ScanBatchUnwind&) = delete;
  void arm(uint64_t batchID) { batchID_ = batchID; }
  void disarm() { batchID_ = 0; }

 private:
  GateState& st_;
  uint64_t batchID_ = 0;
};

// Counts a scan as on its way to a batch for as long as it lives (or until
// done()); a waiter holds the commit back briefly while any is counted.
class ScanOnItsWay {
 public:
  explicit ScanOnItsWay(GateState& st);
  ~ScanOnItsWay() { done(); }
  ScanOnItsWay(const ScanOnItsWay&) = delete;
  ScanOnItsWay& operator=(const ScanOnItsWay&) = delete;
  void done();

 private:
  ScanBatches& b_;
  bool counted_ = true;
};

}  // namespace wm
