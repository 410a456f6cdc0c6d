// The lifecycle moves and their effects (see operation_lifecycle.h). A move
// the table refuses leaves every field as it was, so callers may offer any
// trigger at any time without checking the state first.
#include "cloud/operation_lifecycle.h"

#include <atomic>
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
  // A machine locked already still tries its queue, and each attempt says
  // "syncing" first: the refusal puts the lock back as what it shows.
  if (st.appState.Operation.State == kOpLocked) st.appState.Sync.LastStatus = kStatusLocked;
  saveAppState(st).ignore();  // LastError, also when the machine was locked already
  return true;
}

namespace {

std::atomic<int> recoveryStopForTesting{0};

// True when a test asked the recovery to end after `step`, as a process
// killed right there would.
bool stopsAfter(int step) { return recoveryStopForTesting.load() == step; }

// The operation's rows in one transaction, so a stop finds them all or none;
// a table that cannot be emptied that way is emptied on its own.
void wipeOperationRowsLocked(GateState& st) REQUIRES(st.stateMu) {
  if (!st.localDB) return;
  static constexpr const char* kWipe[] = {"DELETE FROM tickets", "DELETE FROM usage_ledger", "DELETE FROM scan_log",
                                          "DELETE FROM integrity_anchors"};
  SqliteDB& db = st.localDB->conn;
  {
    Transaction tx(db);
    bool whole = !tx.beginError();
    for (const char* sql : kWipe)
      if (whole && db.exec(sql)) whole = false;
    if (whole && !tx.commit()) return;
  }
  for (const char* sql : kWipe) db.exec(sql).ignore();
}

}  // namespace

void stopRecoveryForTesting(int afterStep) { recoveryStopForTesting.store(afterStep); }

void applyRemoteRecoveryLocked(GateState& st, int64_t seq) {
  // Scans still waiting for their commit are settled against the tables they
  // belong to before those tables go.
  if (st.localDB) st.localDB->conn.settlePendingWrites();

  // A stop may come between any two steps, and the next start must not read
  // the half-wiped operation as tampering. So the store first stops claiming
  // anything of the files and the chains (an anchor that claims nothing never
  // finds a file missing or a ledger emptied) and learns that a recovery is
  // under way, which the next start then finishes; only then the rows and the
  // files go. Without that save nothing is wiped: the old operation stays
  // whole on disk and the next account refresh tries again.
  AppState& app = st.appState;
  const AppState before = app;
  app.LedgerManifestHMAC.clear();
  app.TicketsManifestHMAC.clear();
  app.QueueManifestHMAC.clear();
  app.EventManifestHMAC.clear();
  app.ScannersManifestHMAC.clear();
  app.ArchiveManifestHMACs.clear();
  app.AnnouncedManifests.clear();
  app.UsageChainTailSeq = 0;
  app.UsageChainTailHMAC.clear();
  app.ScanLogChainTailSeq = 0;
  app.ScanLogChainTailHMAC.clear();
  app.Account.RecoveryPendingSeq = seq;
  if (saveAppState(st)) {
    app = before;
    return;
  }
  if (stopsAfter(1)) return;

  st.currentEvent = EventConfig{};
  st.ticketsByCode.clear();
  st.usageByCode.clear();
  invalidateDoorCountsLocked(st);
  st.scannersByID.clear();
  st.recentLogs.clear();
  st.syncQueue.clear();
  st.pendingHotPathScans.store(0);
  st.scannersDirty.store(false);

  wipeOperationRowsLocked(st);
  if (stopsAfter(2)) return;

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
  // Writes of the old files still under way settle as forgotten.
  forgetFileManifestWritesLocked(st);
  if (stopsAfter(3)) return;

  app.HeartbeatCounter = 0;
  app.LastScanSeq = 0;
  app.IntegritySeq = 0;
  app.LastScanChainHMAC.clear();
  app.KeyPEMManifestHMAC.clear();
  app.IntegrityIncidents = std::nullopt;

  moveLocked(st, LifecycleTrigger::remoteRecovery);
  app.Operation = OperationLifecycle{};
  app.Account.RecoveryAckSeq = seq;
  app.Account.RecoveryPendingSeq = 0;
  app.Sync.PendingCount = 0;
  app.Sync.LastSuccess = Time{};
  app.Sync.LastStatus = kStatusRecovered;

  recomputeManifestAnchorsLocked(st, false);
  saveAppState(st).ignore();
}

void finishInterruptedRecoveryLocked(GateState& st) {
  const int64_t pending = st.appState.Account.RecoveryPendingSeq;
  if (pending <= st.appState.Account.RecoveryAckSeq) {
    st.appState.Account.RecoveryPendingSeq = 0;
    return;
  }
  ensureLocalDBOpenLocked(st).ignore();  // without the database the rest is still wiped
  applyRemoteRecoveryLocked(st, pending);
}

}  // namespace wm
