// See scan_batch.h. The batches live in GateState::scanBatches; this file is
// their only owner, and the only writer of the door's connection outside
// stateMu (as a SqliteDB::WriterScope under ScanBatches::writeMu).
#include "admission/scan_batch.h"

#include <algorithm>
#include <chrono>
#include <deque>

#include "admission/scan.h"
#include "core/door_counts.h"
#include "core/trace.h"
#include "integrity/chains.h"
#include "integrity/incidents.h"
#include "integrity/protected_store.h"
#include "storage/local_db.h"

namespace wm {

namespace {

using Stage = SealedBatch::Stage;

// How long a waiter holds its batch open for scans still on their way: long
// enough for a burst of phones to join, short against an fsync.
constexpr auto kMaxBatchHold = std::chrono::milliseconds(2);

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

// The committer found the ticket already in the ledger on disk: the ledger
// wins. Memory takes the admission back and the reply and the remembered log
// entry say what was written instead.
void refuseAlreadyCountedLocked(GateState& st, BatchedScan& m) REQUIRES(st.stateMu) {
  // Its log entry stays where it is and says what the disk says.
  const std::string logTime = std::exchange(m.logTime, {});
  undoMemberLocked(st, m);
  m.lost = false;
  m.logTime = logTime;
  if (auto it = memberLogLocked(st, m); it != st.recentLogs.end() && m.rows.logIfAlreadyCounted)
    *it = *m.rows.logIfAlreadyCounted;
  if (st.pendingHotPathScans.load() > 0) st.pendingHotPathScans.fetch_sub(1);
  st.scannersDirty.store(true);
  if (!m.reply.empty()) refuseReplyLocked(st, m, kResultAlreadyUsed);
}

// Makes the members' replies final and wakes their waiters, batch by batch,
// and a first scan waiting for the committer to let go of the connection.
void finish(ScanBatches& b, const std::vector<std::shared_ptr<BatchedScan>>& members) {
  {
    std::lock_guard<std::mutex> g(b.mu);
    for (const auto& m : members) m->done = true;
  }
  const BatchSignal* last = nullptr;  // members of one batch are side by side
  for (const auto& m : members) {
    if (!m->signal || m->signal.get() == last) continue;
    last = m->signal.get();
    m->signal->cv.notify_all();
  }
  b.idleCv.notify_all();
}

// Takes the open batch out of the slot: nothing joins it any more.
void sealOpenBatchLocked(GateState& st) REQUIRES(st.stateMu) {
  ScanBatches& b = st.scanBatches;
  if (b.openID == 0) return;
  auto sealed = std::make_shared<SealedBatch>();
  sealed->id = b.openID;
  sealed->members = std::exchange(b.members, {});
  sealed->db = st.localDB;
  sealed->chainKey = chainHMACKey(st);
  sealed->sealedAt = st.now();
  b.openID = 0;
  std::lock_guard<std::mutex> g(b.mu);
  b.sealed.push_back(std::move(sealed));
}

// Writes every sealed batch not written yet, oldest first, each in a
// transaction of its own. Needs no stateMu: a sealed batch is read only.
void writeSealedBatches(ScanBatches& b) {
  std::lock_guard<std::mutex> writing(b.writeMu);
  for (;;) {
    std::shared_ptr<SealedBatch> next;
    {
      std::lock_guard<std::mutex> g(b.mu);
      for (const auto& s : b.sealed) {
        if (s->stage != Stage::kSealed) continue;
        if (b.poisoned) {
          // Decided on the changes of a batch that failed: not written.
          s->stage = Stage::kFailed;
          continue;
        }
        next = s;
        break;
      }
    }
    if (!next) return;
    Error err;
    if (!next->db || !next->db->conn.isOpen()) {
      err = Error::io("local DB not open");
    } else {
      SqliteDB::WriterScope scope(next->db->conn);
      next->db->restartLogIfAsked();
      const int64_t t0 = trace::on() ? trace::nowMicros() : 0;
      err = writeSealedBatch(next->db->conn, *next);
      if (t0) trace::event("commit", next->id, static_cast<int64_t>(next->members.size()), trace::nowMicros() - t0);
    }
    std::lock_guard<std::mutex> g(b.mu);
    if (err) {
      next->stage = Stage::kFailed;
      next->failure = err.message();
      b.poisoned = true;
    } else {
      next->stage = Stage::kCommitted;
    }
  }
}

// The oldest sealed batch failed: it, every batch sealed after it and the
// open batch are taken back, newest first, and answered.
void takeBackLocked(GateState& st) REQUIRES(st.stateMu) {
  ScanBatches& b = st.scanBatches;
  // No committer is at work meanwhile, and none starts before the poison is gone.
  std::lock_guard<std::mutex> writing(b.writeMu);
  std::vector<std::shared_ptr<BatchedScan>> lost;
  std::string why;
  {
    std::lock_guard<std::mutex> g(b.mu);
    why = b.sealed.front()->failure;
    for (const auto& s : b.sealed) lost.insert(lost.end(), s->members.begin(), s->members.end());
    b.sealed.clear();
    b.poisoned = false;
  }
  lost.insert(lost.end(), b.members.begin(), b.members.end());
  b.members.clear();
  b.openID = 0;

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
  finish(b, lost);
}

// Settles the written batches in the order they were sealed: the chain
// mirrors follow a commit, a failure is taken back.
void settleBatchesLocked(GateState& st) REQUIRES(st.stateMu) {
  ScanBatches& b = st.scanBatches;
  for (;;) {
    std::shared_ptr<SealedBatch> front;
    Stage stage;
    {
      std::lock_guard<std::mutex> g(b.mu);
      if (b.sealed.empty()) return;
      front = b.sealed.front();
      stage = front->stage;
      if (stage == Stage::kSealed) return;
      if (stage == Stage::kCommitted) b.sealed.pop_front();
    }
    if (stage == Stage::kFailed) {
      takeBackLocked(st);
      return;
    }
    // The mirror never runs ahead of what is on disk.
    if (front->ledgerTailSeq > 0) {
      st.appState.UsageChainTailSeq = front->ledgerTailSeq;
      st.appState.UsageChainTailHMAC = front->ledgerTailHMAC;
    }
    if (front->scanTailSeq > 0) {
      st.appState.ScanLogChainTailSeq = front->scanTailSeq;
      st.appState.ScanLogChainTailHMAC = front->scanTailHMAC;
    }
    for (auto it = front->members.rbegin(); it != front->members.rend(); ++it)
      if ((*it)->alreadyCounted) refuseAlreadyCountedLocked(st, **it);
    // Space has come back: what the protected store missed meanwhile goes now.
    if (st.protectedSaveOwed.load()) saveProtectedState(st).ignore();
    finish(b, front->members);
  }
}

// No committer holds the connection. Never blocks, so it may be asked under mu.
bool committerIdle(ScanBatches& b) {
  if (!b.writeMu.try_lock()) return false;
  b.writeMu.unlock();
  return true;
}

bool nothingPending(GateState& st) REQUIRES(st.stateMu) {
  ScanBatches& b = st.scanBatches;
  if (b.openID != 0) return false;
  std::lock_guard<std::mutex> g(b.mu);
  return b.sealed.empty();
}

// What a scan's waiter does when its batch is still open or unwritten.
void commitScanBatch(GateState& st, uint64_t batchID) EXCLUDES(st.stateMu) {
  ScanBatches& b = st.scanBatches;
  {
    MutexLock lock(st.stateMu);
    if (b.openID == batchID) sealOpenBatchLocked(st);
  }
  writeSealedBatches(b);
  MutexLock lock(st.stateMu);
  settleBatchesLocked(st);
}

}  // namespace

ScanOnItsWay::ScanOnItsWay(GateState& st) : b_(st.scanBatches) { b_.deciding.fetch_add(1); }

void ScanOnItsWay::done() {
  if (!counted_) return;
  counted_ = false;
  if (b_.deciding.fetch_sub(1) == 1) b_.leaderCv.notify_all();
}

std::shared_ptr<BatchedScan> joinScanBatchLocked(GateState& st) {
  if (!st.localDB || !st.localDB->conn.isOpen()) return nullptr;
  SqliteDB& conn = st.localDB->conn;
  if (!conn.hasPendingWritesHook())
    conn.setPendingWritesHook([&st]() NO_THREAD_SAFETY_ANALYSIS { closeScanBatchLocked(st); });
  ScanBatches& b = st.scanBatches;
  if (b.openID == 0) {
    b.openID = b.nextID++;
    b.openSignal = std::make_shared<BatchSignal>();
  }
  auto m = std::make_shared<BatchedScan>();
  m->signal = b.openSignal;
  m->leader = b.members.empty();
  b.members.push_back(m);
  return m;
}

void closeScanBatchLocked(GateState& st) {
  if (nothingPending(st)) return;
  sealOpenBatchLocked(st);
  writeSealedBatches(st.scanBatches);
  settleBatchesLocked(st);
}

void awaitScanBatch(GateState& st, const std::shared_ptr<BatchedScan>& scan, uint64_t batchID) {
  ScanBatches& b = st.scanBatches;
  {
    std::unique_lock<std::mutex> g(b.mu);
    if (!scan->leader) {
      // The batch's first scan commits it; should it never get there (it failed
      // on its way), a later one commits it after a bounded wait.
      if (scan->signal->cv.wait_for(g, b.followerWait, [&] { return scan->done; })) return;
    } else {
      const auto deadline = std::chrono::steady_clock::now() + kMaxBatchHold;
      b.leaderCv.wait_until(g, deadline, [&] { return scan->done || b.deciding.load() == 0; });
      // While the committer writes the batch before, this one stays open and
      // takes in every scan decided meanwhile: one fsync for all of them.
      // (The committer settles under stateMu right after it lets go of the
      // connection, and settling wakes this wait.)
      b.idleCv.wait_for(g, b.followerWait, [&] { return scan->done || committerIdle(b); });
      if (scan->done) return;  // another writer committed it meanwhile
    }
  }
  for (;;) {
    commitScanBatch(st, batchID);
    std::unique_lock<std::mutex> g(b.mu);
    // Settled by now unless a committer left halfway (an exception); then again.
    if (scan->signal->cv.wait_for(g, b.followerWait, [&] { return scan->done; })) return;
  }
}

ScanBatchUnwind::~ScanBatchUnwind() {
  if (batchID_ == 0) return;
  MutexLock lock(st_.stateMu);
  if (st_.scanBatches.openID == batchID_) closeScanBatchLocked(st_);
}

}  // namespace wm
