// See scan_batch.h. The batch lives in the database connection (SqliteDB's
// batch) and in GateState::scanBatches; this file is the only owner of both.
#include "admission/scan_batch.h"

#include <algorithm>
#include <chrono>

#include "admission/scan.h"
#include "core/door_counts.h"
#include "integrity/chains.h"
#include "integrity/incidents.h"
#include "integrity/protected_store.h"
#include "storage/local_db.h"

namespace wm {

namespace {

// How long a waiter holds its batch open for scans still on their way: long
// enough for a burst of phones to join, short against an fsync.
constexpr auto kMaxBatchHold = std::chrono::milliseconds(2);

// Takes back in memory what a member of a lost batch changed, newest first,
// so memory says again what the disk says.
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
  if (!m.logTime.empty()) {
    for (auto it = st.recentLogs.rbegin(); it != st.recentLogs.rend(); ++it) {
      if (it->Time == m.logTime && it->Device == m.deviceID && it->Code == m.code) {
        st.recentLogs.erase(std::next(it).base());
        break;
      }
    }
  }
}

}  // namespace

void rewriteLostReplyLocked(GateState& st, BatchedScan& m) {
  if (!m.lost || m.reply.empty()) return;
  m.reply["usage_count"] = static_cast<int64_t>(st.usageByCode.size());
  // A decision that changed nothing stands; one whose change was taken back is
  // refused, so the phone does not show an entry the door did not record.
  if (!m.admitted && !m.statusChanged) return;
  auto t = st.ticketsByCode.find(m.code);
  auto sc = st.scannersByID.find(m.deviceID);
  m.reply["result"] = kResultInvalidState;
  m.reply["counted_this_scan"] = false;
  m.reply["ticket_status"] = t != st.ticketsByCode.end() ? t->second.Status : std::string();
  m.reply["scan_count"] = sc != st.scannersByID.end() ? sc->second.ScanCount : int64_t{0};
}

ScanOnItsWay::ScanOnItsWay(GateState& st) : b_(st.scanBatches) { b_.deciding.fetch_add(1); }

void ScanOnItsWay::done() {
  if (!counted_) return;
  counted_ = false;
  if (b_.deciding.fetch_sub(1) == 1) b_.leaderCv.notify_all();
}

std::shared_ptr<BatchedScan> joinScanBatchLocked(GateState& st) {
  if (!st.localDB || !st.localDB->conn.isOpen()) return nullptr;
  ScanBatches& b = st.scanBatches;
  // SQLite rolled the open batch back under an earlier writer: settle it as
  // failed before anything joins, or the next savepoint would commit alone.
  if (b.openID != 0 && st.localDB->conn.batchLost()) closeScanBatchLocked(st);
  if (b.openID == 0) {
    Error err = st.localDB->conn.beginBatch([&st]() NO_THREAD_SAFETY_ANALYSIS { closeScanBatchLocked(st); });
    if (err) return nullptr;
    b.openID = b.nextID++;
  }
  auto m = std::make_shared<BatchedScan>();
  m->leader = b.members.empty();
  b.members.push_back(m);
  return m;
}

void closeScanBatchLocked(GateState& st) {
  ScanBatches& b = st.scanBatches;
  if (b.openID == 0) return;
  Error err = st.localDB ? st.localDB->conn.commitBatch() : Error::io("local DB not open");
  if (err) {
    bool lostAdmission = false, lostStatus = false;
    for (auto it = b.members.rbegin(); it != b.members.rend(); ++it) {
      undoMemberLocked(st, **it);
      lostAdmission |= (*it)->admitted;
      lostStatus |= (*it)->statusChanged;
    }
    for (auto& m : b.members) rewriteLostReplyLocked(st, *m);
    st.scannersDirty.store(true);
    const std::string why = "commit scan batch: " + err.message();
    if (lostAdmission) recordIntegrityIncidentLocked(st, "local_db_usage_insert_failed", why);
    recordIntegrityIncidentLocked(st, "local_db_scan_log_insert_failed", why);
    if (lostStatus) recordIntegrityIncidentLocked(st, "local_db_ticket_update_failed", why);
  } else {
    refreshChainMirrorsLocked(st);
    // Space has come back: what the protected store missed meanwhile goes now.
    if (st.protectedSaveOwed.load()) saveProtectedState(st).ignore();
  }
  {
    std::lock_guard<std::mutex> g(b.mu);
    for (auto& m : b.members) m->done = true;
  }
  b.members.clear();
  b.openID = 0;
  b.cv.notify_all();
  b.leaderCv.notify_all();
}

void awaitScanBatch(GateState& st, const std::shared_ptr<BatchedScan>& scan, uint64_t batchID) {
  ScanBatches& b = st.scanBatches;
  std::unique_lock<std::mutex> g(b.mu);
  if (!scan->leader) {
    // The batch's first scan commits it; should it never get there (it failed
    // on its way), a later one commits it after a bounded wait.
    if (b.cv.wait_for(g, b.followerWait, [&] { return scan->done; })) return;
  } else {
    const auto deadline = std::chrono::steady_clock::now() + kMaxBatchHold;
    b.leaderCv.wait_until(g, deadline, [&] { return scan->done || b.deciding.load() == 0; });
    if (scan->done) return;  // another writer committed it meanwhile
  }
  g.unlock();
  MutexLock lock(st.stateMu);
  // Whoever closed it did so under stateMu, so it is resolved once we hold it.
  if (b.openID == batchID) closeScanBatchLocked(st);
}

ScanBatchUnwind::~ScanBatchUnwind() {
  if (batchID_ == 0) return;
  MutexLock lock(st_.stateMu);
  if (st_.scanBatches.openID == batchID_) closeScanBatchLocked(st_);
}

}  // namespace wm
