// Group commit of the door's writes. A scan is decided under stateMu as
// before, and its rows (ledger, scan log, ticket status) go into the one open
// batch transaction of local.db; the lock is then released and the reply
// waits until the batch is on disk. The batch's first scan commits it for
// everybody once no other scan is on its way (or after a short bound), so one
// fsync serves every scan that arrived meanwhile, and no reply ever claims
// what a power cut could take back.
#pragma once

#include <memory>

#include "core/state.h"

namespace wm {

// Joins (opening when needed) the batch. Null when there is no database or
// the batch cannot begin: the scan's writes then commit on their own.
std::shared_ptr<BatchedScan> joinScanBatchLocked(GateState& st) REQUIRES(st.stateMu);

// Commits the open batch. On failure (SQLite may also have rolled it back
// already) every change its members made is taken back in memory, newest
// first; the reply of a member whose change was taken back turns into
// "invalid_state" (the door did not record it), the others stand, and the
// losses are recorded as incidents. Every member's reply is final afterwards.
void closeScanBatchLocked(GateState& st) REQUIRES(st.stateMu);

// Applies the loss of its batch to a member's reply built after the loss.
void rewriteLostReplyLocked(GateState& st, BatchedScan& m) REQUIRES(st.stateMu);

// Blocks until `scan`'s batch is resolved. The batch's first scan commits it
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
