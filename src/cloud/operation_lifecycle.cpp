// The lifecycle moves and their effects (see operation_lifecycle.h). A move
// the table refuses leaves every field as it was, so callers may offer any
// trigger at any time without checking the state first.
#include "cloud/operation_lifecycle.h"

#include <filesystem>

#include "cloud/cloud_client.h"
#include "storage/state_files.h"
#include "core/door_counts.h"
#include "core/lifecycle.h"
#include "core/text.h"
#include "integrity/manifests.h"
#include "storage/archive.h"
#include "storage/files.h"
#include "storage/local_db.h"

namespace wm {

namespace {

// Moves the state when the table allows it; true when it moved.
bool moveLocked(GateState& st, LifecycleTrigger trigger, std::string_view target = {}) REQUIRES(st.stateMu) {
  auto next = lifecycleNext(st.appState.Operation.State, trigger, target);
  if (!next) return false;
  st.appState.Operation.State = std::move(*next);
  return true;
}

}  // namespace

void applyKeyActivationLifecycleLocked(GateState& st, const std::string& operationID, const std::string& reported) {
  if (!moveLocked(st, LifecycleTrigger::keyActivated, trimSpace(reported))) return;
  OperationLifecycle& op = st.appState.Operation;
  op.OperationID = operationID;
  op.PreparedAt = Time{};
}

bool startOperationLifecycleLocked(GateState& st, const std::string& operationID, const std::string& bundleState) {
  const bool active = bundleState == kOpActive;
  if (!lifecycleNext(st.appState.Operation.State, LifecycleTrigger::bundleApplied, active ? kOpActive : kOpPrepared))
    return false;
  const Time now = st.now();
  OperationLifecycle fresh;
  fresh.OperationID = operationID;
  fresh.State = active ? kOpActive : kOpPrepared;
  fresh.PreparedAt = now;
  if (active) fresh.ActivatedAt = now;
  st.appState.Operation = std::move(fresh);
  return true;
}

bool lockFromFetchLocked(GateState& st) {
  if (!moveLocked(st, LifecycleTrigger::fetchReportedLock)) return false;
  st.appState.Operation.LockedAt = st.now();
  saveAppState(st).ignore();  // the lock holds in memory; the next save writes it
  return true;
}

void freezeOperationLocallyLocked(GateState& st, const std::string& reason) {
  OperationLifecycle& op = st.appState.Operation;
  if (op.State.empty()) return;
  moveLocked(st, LifecycleTrigger::endRequested);
  if (op.EndedAt.isZero()) op.EndedAt = st.now();
  const std::string r = trimSpace(reason);
  if (!r.empty()) op.ClientEndReason = r;
  if (!st.currentEvent.ID.empty() && st.currentEvent.Status != "completed") {
    st.currentEvent.Status = "completed";
    saveEventLocked(st).ignore();  // memory is the truth; the next event write carries it
  }
}

bool closeOperationLocked(GateState& st, bool viaSync) {
  if (!moveLocked(st, viaSync ? LifecycleTrigger::syncAnsweredClosed : LifecycleTrigger::endAnsweredClosed))
    return false;
  AppState& app = st.appState;
  if (app.Operation.ClosedAt.isZero() || !viaSync) app.Operation.ClosedAt = st.now();
  app.Operation.SyncAccepted = true;
  app.Sync.LastStatus = kStatusClosed;
  // Without the archive file the closed operation is still whole in local.db
  // until the next preparation; closing must not wait for the disk.
  archiveCurrentEventLocked(st, viaSync ? kArchiveOperationClosedViaSync : kArchiveOperationClosed).ignore();
  saveAppState(st).ignore();
  return true;
}

void finaliseIntegrityLockLocked(GateState& st) {
  if (!moveLocked(st, LifecycleTrigger::lockReported)) return;
  st.appState.Operation.LockedAt = st.now();
  st.appState.Sync.LastStatus = kStatusLocked;
  saveAppState(st).ignore();
}

bool lockOnIntegrityRefusalLocked(GateState& st, const std::string& errorText) {
  if (!isIntegrityLockMessage(errorText)) return false;
  st.appState.Account.LastError = errorText;
  finaliseIntegrityLockLocked(st);
  saveAppState(st).ignore();  // LastError, also when the machine was locked already
  return true;
}

void applyRemoteRecoveryLocked(GateState& st, int64_t seq) {
  // Scans still waiting for their commit are settled against the tables they
  // belong to before those tables go.
  if (st.localDB) st.localDB->conn.settlePendingWrites();

  st.currentEvent = EventConfig{};
  st.ticketsByCode.clear();
  st.usageByCode.clear();
  invalidateDoorCountsLocked(st);
  st.scannersByID.clear();
  st.recentLogs.clear();
  st.syncQueue.clear();
  st.pendingHotPathScans.store(0);
  st.scannersDirty.store(false);

  // An image of either file taken before this and still being written must
  // not bring the file back once it is gone.
  {
    MutexLock file(st.scannersFileMu);
    st.scannersWritten = ++st.scannersVersion;
  }
  {
    MutexLock file(st.syncQueueFileMu);
    st.syncQueueWritten = ++st.syncQueueVersion;
  }
  std::error_code ignored;
  for (const char* name :
       {"event.json", "tickets.json", "usage_ledger.json", "sync_queue.json", "scan_log.jsonl", "scanners.json"})
    std::filesystem::remove(joinPath(st.appDir, name), ignored);
  std::filesystem::remove_all(joinPath(st.appDir, kEventArchiveDir), ignored);

  if (st.localDB) {
    SqliteDB& db = st.localDB->conn;
    for (const char* sql :
         {"DELETE FROM tickets", "DELETE FROM usage_ledger", "DELETE FROM scan_log", "DELETE FROM integrity_anchors"})
      db.exec(sql).ignore();
  }

  AppState& app = st.appState;
  app.HeartbeatCounter = 0;
  app.LastScanSeq = 0;
  app.IntegritySeq = 0;
  app.UsageChainTailSeq = 0;
  app.ScanLogChainTailSeq = 0;
  app.LastScanChainHMAC.clear();
  app.UsageChainTailHMAC.clear();
  app.ScanLogChainTailHMAC.clear();
  app.LedgerManifestHMAC.clear();
  app.TicketsManifestHMAC.clear();
  app.QueueManifestHMAC.clear();
  app.EventManifestHMAC.clear();
  app.ScannersManifestHMAC.clear();
  app.KeyPEMManifestHMAC.clear();
  app.ArchiveManifestHMACs.clear();
  app.IntegrityIncidents = std::nullopt;

  moveLocked(st, LifecycleTrigger::remoteRecovery);
  app.Operation = OperationLifecycle{};
  app.Account.RecoveryAckSeq = seq;
  app.Sync.PendingCount = 0;
  app.Sync.LastSuccess = Time{};
  app.Sync.LastStatus = kStatusRecovered;

  recomputeManifestAnchorsLocked(st, false);
  saveAppState(st).ignore();
}

}  // namespace wm
