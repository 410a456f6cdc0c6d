// See scan_batch.h. The batch lives in the database connection (SqliteDB's
// batch) and in GateState::scanBatches; this file is the only owner of both.
#include "admission/scan_batch.h"

#include <algorithm>
#include <chrono>

#include "admission/scan.h"
#include "core/door_counts.h"
#include "integrity/chains.h"
#include "integrity/incidents.h"
#include "storage/local_db.h"

namespace wm {

namespace {

// How long a waiter holds its batch open for scans still on their way: long
// enough for a burst of phones to join, short against an fsync.
constexpr auto kMaxBatchHold = std::chrono::milliseconds(2);

// Undoes a lost first admission in memory and says so in its reply.
void undoAdmissionLocked(GateState& st, BatchedScan& m) REQUIRES(st.stateMu) {
  auto t = st.ticketsByCode.find(m.code);
  // Only an unused ticket is ever admitted, so that is what it was before.
  if (t != st.ticketsByCode.end()) setTicketStatusLocked(st, t->second, kTicketUnused);
  if (auto u = st.usageByCode.find(m.code); u != st.usageByCode.end()) {
    noteAdmissionLocked(st, u->second.Gate, -1);
    st.usageByCode.erase(u);
  }
  int64_t scanCount = 0;
  auto sc = st.scannersByID.find(m.deviceID);
  if (sc != st.scannersByID.end()) {
    if (sc->second.ScanCount > 0) --sc->second.ScanCount;
    scanCount = sc->second.ScanCount;
  }
  // Its log entry claims an admission that never reached the disk.
  for (auto it = st.recentLogs.rbegin(); it != st.recentLogs.rend(); ++it) {
    if (it->Time == m.logTime && it->Device == m.deviceID && it->Code == m.code) {
      st.recentLogs.erase(std::next(it).base());
      break;
    }
  }
  m.reply["result"] = kResultInvalidState;
  m.reply["counted_this_scan"] = false;
  m.reply["ticket_status"] = kTicketUnused;
  m.reply["scan_count"] = scanCount;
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
  ScanBatches& b = st.scanBatches;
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
      BatchedScan& m = **it;
      if (m.admitted) {
        undoAdmissionLocked(st, m);
        lostAdmission = true;
      } else if (m.statusChanged) {
        lostStatus = true;
      }
    }
    const auto usage = static_cast<int64_t>(st.usageByCode.size());
    for (auto& m : b.members) m->reply["usage_count"] = usage;
    const std::string why = "commit scan batch: " + err.message();
    if (lostAdmission) recordIntegrityIncidentLocked(st, "local_db_usage_insert_failed", why);
    recordIntegrityIncidentLocked(st, "local_db_scan_log_insert_failed", why);
    if (lostStatus) recordIntegrityIncidentLocked(st, "local_db_ticket_update_failed", why);
  } else {
    refreshChainMirrorsLocked(st);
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
    // Only the batch's first scan commits it; the others sleep until it has.
    b.cv.wait(g, [&] { return scan->done; });
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + kMaxBatchHold;
  b.leaderCv.wait_until(g, deadline, [&] { return scan->done || b.deciding.load() == 0; });
  if (scan->done) return;  // another writer committed it meanwhile
  g.unlock();
  {
    MutexLock lock(st.stateMu);
    if (b.openID == batchID) closeScanBatchLocked(st);
  }
  // Whoever closed it did so under stateMu, so it is resolved by now.
}

}  // namespace wm
