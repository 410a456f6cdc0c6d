// See scan_batch.h. The batches live in GateState::scanBatches; this file is
// their only owner, and the only writer of the door's connection outside
// stateMu (as a SqliteDB::WriterScope under ScanBatches::writeMu).
#include "admission/scan_batch.h"

#include <algorithm>
#include <cassert>
#include <deque>
#include <vector>

#include "admission/scan.h"
#include "core/door_counts.h"
#include "core/trace.h"
#include "integrity/incidents.h"
#include "integrity/protected_store.h"
#include "storage/local_db.h"

namespace wm {

// The scans of one batch wait on its own signal: a settled batch wakes its
// members only, not every scan of the batches behind it (which would find
// their own not done and sleep again, two context switches each for nothing).
struct BatchSignal {
  CondVar cv;
};

namespace {

enum class BatchStage : uint8_t { kOpen, kSealed, kCommitted, kFailed, kSettled, kTakenBack };

struct BatchMove {
  BatchStage from, to;
  const char* by;
};

// The table of scan_batch.h.
constexpr BatchMove kBatchLife[] = {
    {BatchStage::kOpen, BatchStage::kSealed, "sealOpenBatchLocked"},
    {BatchStage::kSealed, BatchStage::kCommitted, "writeSealedBatches"},
    {BatchStage::kSealed, BatchStage::kFailed, "writeSealedBatches"},
    {BatchStage::kCommitted, BatchStage::kSettled, "settleBatchesLocked"},
    {BatchStage::kFailed, BatchStage::kTakenBack, "takeBackLocked"},
    {BatchStage::kSealed, BatchStage::kTakenBack, "takeBackLocked"},
    {BatchStage::kOpen, BatchStage::kTakenBack, "takeBackLocked"},
};

constexpr bool inBatchLife(BatchStage from, BatchStage to) {
  for (const BatchMove& m : kBatchLife)
    if (m.from == from && m.to == to) return true;
  return false;
}

// How long a waiter holds its batch open for scans still on their way: long
// enough for a burst of phones to join, short against an fsync.
constexpr auto kMaxBatchHold = std::chrono::milliseconds(2);

// A batch taken out of the open slot: no scan joins it any more. Everything
// here is fixed at the seal; what changes after it is its Sealed entry's.
struct SealedBatch {
  uint64_t id = 0;
  std::vector<std::shared_ptr<BatchedScan>> members;  // stateMu's, like any scan's entry
  std::shared_ptr<BatchSignal> signal;
  std::vector<StagedRows> rows;  // the members' rows, in member order: the writer's to read
  std::shared_ptr<LocalDB> db;   // the connection it was decided against
  std::string chainKey;          // raw; empty when the device has none
  Time sealedAt;
};

}  // namespace

class ScanBatches {
 public:
  // --- The open batch: stateMu's, reached through openLocked only ---
  struct Open {
    uint64_t id = 0;  // 0: no batch open
    uint64_t nextID = 1;
    std::vector<std::shared_ptr<BatchedScan>> members;
    std::shared_ptr<BatchSignal> signal;
  };
  Open& openLocked(GateState& st) REQUIRES(st.stateMu) {
    st.stateMu.assertHeld();
    return open_;
  }

  // --- The batches on their way to the disk ---
  // One sealed batch from its seal until it is settled or taken back.
  struct Sealed {
    std::shared_ptr<const SealedBatch> batch;
    BatchStage stage = BatchStage::kSealed;
    std::string failure;
    BatchWritten written;  // once committed
  };

  // Held by whoever writes to the door's connection on the batches' behalf.
  Mutex writeMu;
  Mutex mu ACQUIRED_AFTER(writeMu);
  std::deque<Sealed> sealed GUARDED_BY(mu);  // oldest first, until settled
  // A batch failed and is not taken back yet: the scans decided after it saw
  // its changes, so nothing more is written until they are all taken back.
  bool poisoned GUARDED_BY(mu) = false;
  // Batches settle in the order they were opened: every batch up to this one
  // has final replies.
  uint64_t settledThrough GUARDED_BY(mu) = 0;
  CondVar idleCv;    // a batch was settled: the writer may be idle
  CondVar leaderCv;  // no scan is on its way any more

  std::atomic<int> deciding{0};  // scans on their way to a batch (ScanOnItsWay)

  // --- Set before serving ---
  std::chrono::milliseconds followerWait{250};
  std::function<void()> beforeReplyForTesting;

 private:
  Open open_;
};

namespace {

ScanBatches& batchesOf(GateState& st) {
  return st.scanBatches.get([] { return std::make_shared<ScanBatches>(); });
}

void moveTo(ScanBatches::Sealed& s, BatchStage to) {
  assert(inBatchLife(s.stage, to) && "a move the batch's life does not have");
  s.stage = to;
}

// The member's entry in recentLogs (the newest match), or end().
std::deque<ScanLog>::iterator memberLogLocked(GateState& st, const BatchedScan& m) REQUIRES(st.stateMu) {
  if (m.logTime.empty()) return st.recentLogs.end();
  for (auto it = st.recentLogs.rbegin(); it != st.recentLogs.rend(); ++it)
    if (it->Time == m.logTime && it->Device == m.deviceID && it->Code == m.code) return std::next(it).base();
  return st.recentLogs.end();
}

// The member's reply says it changed nothing, with what memory now holds.
void refuseReplyLocked(GateState& st, BatchedScan& m, const char* result) REQUIRES(st.stateMu) {
  auto t = st.ticketsByCode.find(m.code);
  auto sc = st.scannersByID.find(m.deviceID);
  m.reply["result"] = result;
  m.reply["counted_this_scan"] = false;
  m.reply["ticket_status"] = t != st.ticketsByCode.end() ? t->second.Status : std::string();
  m.reply["scan_count"] = sc != st.scannersByID.end() ? sc->second.ScanCount : int64_t{0};
  m.reply["usage_count"] = static_cast<int64_t>(st.usageByCode.size());
}

// Takes back in memory what a member of a lost batch changed, so memory says
// again what the disk says. Called newest first.
void undoMemberLocked(GateState& st, BatchedScan& m) REQUIRES(st.stateMu) {
  m.lost = true;
  auto t = st.ticketsByCode.find(m.code);
  if (m.statusChanged && t != st.ticketsByCode.end()) setTicketStatusLocked(st, t->second, m.statusBefore);
  if (m.admitted) {
    if (auto u = st.usageByCode.find(m.code); u != st.usageByCode.end()) {
      noteAdmissionLocked(st, u->second.Gate, -1);
      st.usageByCode.erase(u);
    }
  }
  if (m.counted) {
    if (auto sc = st.scannersByID.find(m.deviceID); sc != st.scannersByID.end() && sc->second.ScanCount > 0)
      --sc->second.ScanCount;
  }
  if (auto it = memberLogLocked(st, m); it != st.recentLogs.end()) st.recentLogs.erase(it);
}

// A decision that changed nothing stands; one whose change was taken back is
// refused, so the phone does not show an entry the door did not record.
void rewriteLostReplyLocked(GateState& st, BatchedScan& m) REQUIRES(st.stateMu) {
  if (!m.lost || m.reply.empty()) return;
  m.reply["usage_count"] = static_cast<int64_t>(st.usageByCode.size());
  if (!m.admitted && !m.statusChanged) return;
  refuseReplyLocked(st, m, kResultInvalidState);
}

// The writer found the ticket already in the ledger on disk: the ledger
// wins. Memory takes the admission back and the reply and the remembered log
// entry say what was written instead.
void refuseAlreadyCountedLocked(GateState& st, BatchedScan& m, const StagedRows& rows) REQUIRES(st.stateMu) {
  // Its log entry stays where it is and says what the disk says.
  const std::string logTime = std::exchange(m.logTime, {});
  undoMemberLocked(st, m);
  m.lost = false;
  m.logTime = logTime;
  if (auto it = memberLogLocked(st, m); it != st.recentLogs.end() && rows.logIfAlreadyCounted)
    *it = *rows.logIfAlreadyCounted;
  if (st.pendingHotPathScans.load() > 0) st.pendingHotPathScans.fetch_sub(1);
  st.scannersDirty.store(true);
  if (!m.reply.empty()) refuseReplyLocked(st, m, kResultAlreadyUsed);
}

// Makes the replies of every batch up to `through` final and wakes their
// waiters, and a first scan waiting for the writer to let go of the connection.
void finish(ScanBatches& b, uint64_t through, const std::vector<std::shared_ptr<BatchSignal>>& signals) {
  {
    MutexLock g(b.mu);
    b.settledThrough = std::max(b.settledThrough, through);
  }
  for (const auto& s : signals)
    if (s) s->cv.notify_all();
  b.idleCv.notify_all();
}

// Takes the open batch out of the slot: nothing joins it any more.
void sealOpenBatchLocked(GateState& st) REQUIRES(st.stateMu) {
  ScanBatches& b = batchesOf(st);
  ScanBatches::Open& open = b.openLocked(st);
  if (open.id == 0) return;
  auto sealed = std::make_shared<SealedBatch>();
  sealed->id = std::exchange(open.id, 0);
  sealed->members = std::exchange(open.members, {});
  sealed->signal = open.signal;
  sealed->rows.reserve(sealed->members.size());
  for (const auto& m : sealed->members) sealed->rows.push_back(std::move(m->rows));
  sealed->db = st.localDB;
  sealed->chainKey = chainHMACKey(st);
  sealed->sealedAt = st.now();
  static_assert(inBatchLife(BatchStage::kOpen, BatchStage::kSealed));
  ScanBatches::Sealed entry;
  entry.batch = std::move(sealed);
  MutexLock g(b.mu);
  b.sealed.push_back(std::move(entry));
}

// Writes every sealed batch not written yet, oldest first, each in a
// transaction of its own. Needs no stateMu: what it reads of a sealed batch
// was fixed at the seal.
void writeSealedBatches(ScanBatches& b) {
  MutexLock writing(b.writeMu);
  for (;;) {
    std::shared_ptr<const SealedBatch> next;
    {
      MutexLock g(b.mu);
      for (auto& s : b.sealed) {
        if (s.stage != BatchStage::kSealed) continue;
        if (b.poisoned) {
          // Decided on the changes of a batch that failed: not written.
          moveTo(s, BatchStage::kFailed);
          continue;
        }
        next = s.batch;
        break;
      }
    }
    if (!next) return;
    Error err;
    BatchWritten written;
    if (!next->db || !next->db->conn.isOpen()) {
      err = Error::io("local DB not open");
    } else {
      SqliteDB::WriterScope scope(next->db->conn);
      next->db->restartLogIfAsked();
      const int64_t t0 = trace::on() ? trace::nowMicros() : 0;
      err = writeStagedRows(next->db->conn, next->chainKey, next->sealedAt, next->rows, written);
      if (t0) trace::event("commit", next->id, static_cast<int64_t>(next->rows.size()), trace::nowMicros() - t0);
    }
    MutexLock g(b.mu);
    auto it = std::find_if(b.sealed.begin(), b.sealed.end(), [&](const auto& s) { return s.batch == next; });
    // Only the writer, which holds writeMu, moves a sealed batch or takes one away.
    assert(it != b.sealed.end());
    if (err) {
      moveTo(*it, BatchStage::kFailed);
      it->failure = err.message();
      b.poisoned = true;
    } else {
      moveTo(*it, BatchStage::kCommitted);
      it->written = std::move(written);
    }
  }
}

// The oldest sealed batch failed: it, every batch sealed after it and the
// open batch are taken back, newest first, and answered.
void takeBackLocked(GateState& st) REQUIRES(st.stateMu) {
  ScanBatches& b = batchesOf(st);
  ScanBatches::Open& open = b.openLocked(st);
  // No writer is at work meanwhile, and none starts before the poison is gone.
  MutexLock writing(b.writeMu);
  std::vector<std::shared_ptr<BatchedScan>> lost;
  std::vector<std::shared_ptr<BatchSignal>> signals;
  std::string why;
  uint64_t through = 0;
  {
    MutexLock g(b.mu);
    why = b.sealed.front().failure;
    for (auto& s : b.sealed) {
      moveTo(s, BatchStage::kTakenBack);
      lost.insert(lost.end(), s.batch->members.begin(), s.batch->members.end());
      signals.push_back(s.batch->signal);
      through = s.batch->id;
    }
    b.sealed.clear();
    b.poisoned = false;
  }
  if (open.id != 0) {
    static_assert(inBatchLife(BatchStage::kOpen, BatchStage::kTakenBack));
    lost.insert(lost.end(), open.members.begin(), open.members.end());
    signals.push_back(open.signal);
    through = open.id;
  }
  open.members.clear();
  open.id = 0;

  bool lostAdmission = false, lostStatus = false;
  for (auto it = lost.rbegin(); it != lost.rend(); ++it) {
    undoMemberLocked(st, **it);
    lostAdmission |= (*it)->admitted;
    lostStatus |= (*it)->statusChanged;
  }
  for (auto& m : lost) rewriteLostReplyLocked(st, *m);
  st.scannersDirty.store(true);
  why = "commit scan batch: " + why;
  if (lostAdmission) recordIntegrityIncidentLocked(st, "local_db_usage_insert_failed", why);
  recordIntegrityIncidentLocked(st, "local_db_scan_log_insert_failed", why);
  if (lostStatus) recordIntegrityIncidentLocked(st, "local_db_ticket_update_failed", why);
  finish(b, through, signals);
}

// Settles the written batches in the order they were sealed: the chain
// mirrors follow a commit, a failure is taken back.
void settleBatchesLocked(GateState& st) REQUIRES(st.stateMu) {
  ScanBatches& b = batchesOf(st);
  for (;;) {
    ScanBatches::Sealed front;
    {
      MutexLock g(b.mu);
      if (b.sealed.empty()) return;
      const BatchStage stage = b.sealed.front().stage;
      if (stage == BatchStage::kSealed) return;
      if (stage == BatchStage::kFailed) break;
      moveTo(b.sealed.front(), BatchStage::kSettled);
      front = std::move(b.sealed.front());
      b.sealed.pop_front();
    }
    const SealedBatch& batch = *front.batch;
    const BatchWritten& w = front.written;
    // The mirror never runs ahead of what is on disk.
    if (w.ledgerTailSeq > 0) {
      st.appState.UsageChainTailSeq = w.ledgerTailSeq;
      st.appState.UsageChainTailHMAC = w.ledgerTailHMAC;
    }
    if (w.scanTailSeq > 0) {
      st.appState.ScanLogChainTailSeq = w.scanTailSeq;
      st.appState.ScanLogChainTailHMAC = w.scanTailHMAC;
    }
    for (size_t i = batch.members.size(); i-- > 0;)
      if (i < w.alreadyCounted.size() && w.alreadyCounted[i])
        refuseAlreadyCountedLocked(st, *batch.members[i], batch.rows[i]);
    // Space has come back: what the protected store missed meanwhile goes now.
    // Memory holds the incidents either way, and the flag keeps the save owed.
    if (st.protectedSaveOwed.load()) saveProtectedState(st).ignore();
    finish(b, batch.id, {batch.signal});
  }
  takeBackLocked(st);
}

// No writer holds the connection. Never blocks, so it may be asked under mu.
bool writerIdle(ScanBatches& b) {
  if (!b.writeMu.try_lock()) return false;
  b.writeMu.unlock();
  return true;
}

bool nothingPendingLocked(GateState& st) REQUIRES(st.stateMu) {
  ScanBatches& b = batchesOf(st);
  if (b.openLocked(st).id != 0) return false;
  MutexLock g(b.mu);
  return b.sealed.empty();
}

// What a scan's waiter does when its batch is still open or unwritten.
void commitScanBatch(GateState& st, uint64_t batchID) EXCLUDES(st.stateMu) {
  ScanBatches& b = batchesOf(st);
  {
    MutexLock lock(st.stateMu);
    if (b.openLocked(st).id == batchID) sealOpenBatchLocked(st);
  }
  writeSealedBatches(b);
  MutexLock lock(st.stateMu);
  settleBatchesLocked(st);
}

}  // namespace

ScanOnItsWay::ScanOnItsWay(GateState& st) : st_(st) { batchesOf(st_).deciding.fetch_add(1); }

void ScanOnItsWay::done() {
  if (!counted_) return;
  counted_ = false;
  ScanBatches& b = batchesOf(st_);
  if (b.deciding.fetch_sub(1) == 1) b.leaderCv.notify_all();
}

std::shared_ptr<BatchedScan> joinScanBatchLocked(GateState& st) {
  if (!st.localDB || !st.localDB->conn.isOpen()) return nullptr;
  SqliteDB& conn = st.localDB->conn;
  if (!conn.hasPendingWritesHook())
    conn.setPendingWritesHook([&st] {
      // Whoever uses the connection holds stateMu: it is how they reach it.
      st.stateMu.assertHeld();
      closeScanBatchLocked(st);
    });
  ScanBatches::Open& open = batchesOf(st).openLocked(st);
  if (open.id == 0) {
    open.id = open.nextID++;
    open.signal = std::make_shared<BatchSignal>();
  }
  auto m = std::make_shared<BatchedScan>();
  m->batch = open.id;
  m->signal = open.signal;
  m->leader = open.members.empty();
  open.members.push_back(m);
  return m;
}

void closeScanBatchLocked(GateState& st) {
  if (nothingPendingLocked(st)) return;
  sealOpenBatchLocked(st);
  writeSealedBatches(batchesOf(st));
  settleBatchesLocked(st);
}

void awaitScanBatch(GateState& st, const BatchedScan& scan) {
  ScanBatches& b = batchesOf(st);
  const uint64_t id = scan.batch;
  {
    MutexLock g(b.mu);
    auto settled = [&]() REQUIRES(b.mu) { return b.settledThrough >= id; };
    if (!scan.leader) {
      // The batch's first scan commits it; should it never get there (it failed
      // on its way), a later one commits it after a bounded wait.
      if (scan.signal->cv.waitFor(b.mu, b.followerWait, settled)) return;
    } else {
      b.leaderCv.waitFor(b.mu, kMaxBatchHold,
                         [&]() REQUIRES(b.mu) { return settled() || b.deciding.load() == 0; });
      // While the writer writes the batch before, this one stays open and
      // takes in every scan decided meanwhile: one fsync for all of them.
      // (The writer settles under stateMu right after it lets go of the
      // connection, and settling wakes this wait.)
      b.idleCv.waitFor(b.mu, b.followerWait, [&]() REQUIRES(b.mu) { return settled() || writerIdle(b); });
      if (settled()) return;  // another writer committed it meanwhile
    }
  }
  for (;;) {
    commitScanBatch(st, id);
    MutexLock g(b.mu);
    // Settled by now unless a writer left halfway (an exception); then again.
    if (scan.signal->cv.waitFor(b.mu, b.followerWait, [&]() REQUIRES(b.mu) { return b.settledThrough >= id; }))
      return;
  }
}

ScanBatchUnwind::~ScanBatchUnwind() {
  if (batchID_ == 0) return;
  MutexLock lock(st_.stateMu);
  if (batchesOf(st_).openLocked(st_).id == batchID_) closeScanBatchLocked(st_);
}

// The lock's holder is the caller's scope, which the analysis cannot name here.
BatchWriterLock::BatchWriterLock(GateState& st) NO_THREAD_SAFETY_ANALYSIS : mu_(&batchesOf(st).writeMu) {
  mu_->lock();
}
BatchWriterLock::~BatchWriterLock() NO_THREAD_SAFETY_ANALYSIS {
  if (mu_) mu_->unlock();
}
void BatchWriterLock::unlock() NO_THREAD_SAFETY_ANALYSIS { std::exchange(mu_, nullptr)->unlock(); }

void setScanBatchFollowerWait(GateState& st, std::chrono::milliseconds wait) { batchesOf(st).followerWait = wait; }

uint64_t openScanBatchLocked(GateState& st) { return batchesOf(st).openLocked(st).id; }
size_t openScanBatchSizeLocked(GateState& st) { return batchesOf(st).openLocked(st).members.size(); }
uint64_t scanBatchesOpenedLocked(GateState& st) { return batchesOf(st).openLocked(st).nextID - 1; }

size_t sealedScanBatches(GateState& st) {
  ScanBatches& b = batchesOf(st);
  MutexLock g(b.mu);
  return b.sealed.size();
}

bool scanBatchSettled(GateState& st, const BatchedScan& scan) {
  ScanBatches& b = batchesOf(st);
  MutexLock g(b.mu);
  return b.settledThrough >= scan.batch;
}

void setBeforeScanReplyForTesting(GateState& st, std::function<void()> f) {
  batchesOf(st).beforeReplyForTesting = std::move(f);
}
void beforeScanReplyLocked(GateState& st) {
  if (auto& f = batchesOf(st).beforeReplyForTesting) f();
}

}  // namespace wm
