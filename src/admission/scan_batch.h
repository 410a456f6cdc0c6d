// Group commit of the door's writes: the one place that explains it.
//
// Every answered scan must be on disk before its reply leaves (local.db runs
// with synchronous=FULL), and one fsync per scan would cap a door at a few
// hundred scans a second on a laptop disk. So scans are still decided one
// after another under stateMu, but a decision only changes memory and stages
// its rows (ledger, scan log, ticket status) on its entry in the open batch;
// the lock is then released and the reply waits until its batch is settled.
// The batch's first scan seals it as soon as no other scan is on its way (at
// most kMaxBatchHold later), then, holding the batch writer's lock and not
// stateMu, writes the batch as one transaction (each chain's tail read once,
// then carried in memory from row to row, each anchor written once) and
// commits it while the next batch is already being decided; batches are
// written and settled in the order they were sealed. Anyone else who uses
// the door's connection (a writer with its own transaction, or a read) has
// every staged batch written and settled first (the connection's pending
// writes hook, SqliteDB::settlePendingWrites), so no other data lands inside
// a batch and the chains' in-memory tail mirrors move only after a commit.
//
// A second scan of a ticket still sees the first one's effect, deciding never
// waits for a disk, and no reply ever claims what a power cut could take back.
//
// The life of a batch (kBatchLife in scan_batch.cpp is this table as data;
// debug builds check every move against it):
//
//   from        to          performed by            under
//   (none)      open        joinScanBatchLocked     stateMu
//   open        sealed      sealOpenBatchLocked     stateMu, then mu
//   sealed      committed   writeSealedBatches      writeMu, then mu
//   sealed      failed      writeSealedBatches      writeMu, then mu: its write failed, or an
//                                                     older batch failed before it was written
//   committed   settled     settleBatchesLocked     stateMu, then mu: the chains' mirrors move,
//                                                     a ticket the disk already held is refused
//   failed      taken back  takeBackLocked          stateMu, writeMu, mu
//   sealed      taken back  takeBackLocked          (sealed after the failed one, not reached
//   open        taken back  takeBackLocked            by a writer yet: it saw the lost changes)
//
// Taking back undoes in memory, newest first, every change the lost scans
// made, answers "invalid_state" where a scan changed something and records
// the losses as incidents. A settled or taken-back batch has final replies and
// wakes its scans.
//
// Who holds what. The open batch (which batch is open, its members) is
// stateMu's. The sealed batches, their stages and which batch was settled
// last are ScanBatches::mu's. The door's connection, while a batch is written
// to it, is the batch writer's (ScanBatches::writeMu, with the connection's
// WriterScope). Lock order: stateMu, writeMu, mu. A scan's entry
// (BatchedScan) is its scan's under stateMu until its batch is settled; from
// then on its waiter reads the reply without a lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/state.h"
#include "integrity/chains.h"

namespace wm {

struct BatchSignal;  // scan_batch.cpp

// One scan in a batch: what it changed in memory, as it changed it, so a lost
// batch can be taken back exactly, and the reply it waits to send.
struct BatchedScan {
  uint64_t batch = 0;  // the batch it joined; fixed at the join
  std::string code;
  std::string deviceID;
  std::string logTime;       // identifies its entry in recentLogs; empty until the entry exists
  std::string statusBefore;  // the ticket's status before this scan changed it
  bool admitted = false;     // a first admission (of an unused ticket)
  bool statusChanged = false;
  bool counted = false;  // raised its scanner's scan count
  bool lost = false;     // its batch failed and its changes were taken back
  bool leader = false;   // the batch's first scan, which commits it
  StagedRows rows;       // handed to the batch when it is sealed
  json::object reply;
  std::shared_ptr<BatchSignal> signal;  // its batch's
};

// Joins (opening when needed) the batch. Null when there is no database.
std::shared_ptr<BatchedScan> joinScanBatchLocked(GateState& st) REQUIRES(st.stateMu);

// Seals the open batch and has it and every batch sealed before it written,
// committed and settled, waiting for a writer already at work. Every member's
// reply is final afterwards. This is also what anyone else runs, through the
// connection's hook, before using the door's connection.
void closeScanBatchLocked(GateState& st) REQUIRES(st.stateMu);

// Blocks until `scan`'s batch is settled. The batch's first scan commits it
// as soon as no other scan is on its way, or after a short bound; any other
// commits it itself after the follower wait, should the first never get there.
void awaitScanBatch(GateState& st, const BatchedScan& scan) EXCLUDES(st.stateMu);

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
// done()); the first scan of a batch holds the commit back briefly while any
// is counted.
class ScanOnItsWay {
 public:
  explicit ScanOnItsWay(GateState& st);
  ~ScanOnItsWay() { done(); }
  ScanOnItsWay(const ScanOnItsWay&) = delete;
  ScanOnItsWay& operator=(const ScanOnItsWay&) = delete;
  void done();

 private:
  GateState& st_;
  bool counted_ = true;
};

// The door's connection held as the batch writer would hold it, for a writer
// that must have it alone without stateMu (preparing's roster ingest) and for
// tests that stand in for a slow disk: no batch is written meanwhile.
class BatchWriterLock {
 public:
  explicit BatchWriterLock(GateState& st);
  ~BatchWriterLock();
  void unlock();
  BatchWriterLock(const BatchWriterLock&) = delete;
  BatchWriterLock& operator=(const BatchWriterLock&) = delete;

 private:
  Mutex* mu_;
};

// How long a later scan waits for the first one to commit before it commits
// the batch itself. Set before serving; tests lengthen or shorten it.
void setScanBatchFollowerWait(GateState& st, std::chrono::milliseconds wait);

// --- For tests and benchmarks ---
// The open batch (0: none) and its member count.
uint64_t openScanBatchLocked(GateState& st) REQUIRES(st.stateMu);
size_t openScanBatchSizeLocked(GateState& st) REQUIRES(st.stateMu);
// Batches opened so far.
uint64_t scanBatchesOpenedLocked(GateState& st) REQUIRES(st.stateMu);
// Sealed batches not settled yet.
size_t sealedScanBatches(GateState& st);
// Whether a scan's batch is settled (its reply final).
bool scanBatchSettled(GateState& st, const BatchedScan& scan);
// A test's step that runs under stateMu when a batched scan has staged its
// rows and builds its reply (where an allocation can throw).
void setBeforeScanReplyForTesting(GateState& st, std::function<void()> f);
void beforeScanReplyLocked(GateState& st) REQUIRES(st.stateMu);

}  // namespace wm
