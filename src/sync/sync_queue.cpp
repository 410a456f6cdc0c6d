// Building, coalescing and dropping sync envelopes, the hot-path flush and the
// retry route. The queue changes only under stateMu and is written whole to
// sync_queue.json after every change; a failed write keeps the queue in memory
// and the next change writes it again.
#include "sync/sync_queue.h"

#include <algorithm>
#include <map>

#include "admission/scan.h"
#include "storage/state_files.h"
#include "core/random.h"
#include "core/request.h"
#include "core/text.h"
#include "integrity/incidents.h"
#include "storage/local_db.h"

namespace wm {

namespace {

template <class T>
List<T> listOrNone(std::vector<T> v) {
  if (v.empty()) return std::nullopt;
  return List<T>(std::move(v));
}

}  // namespace

std::vector<GateSyncSummary> gateSyncSummariesLocked(const GateState& st) {
  std::map<std::string, GateSyncSummary> byGate;
  auto at = [&](const std::string& gate) -> GateSyncSummary& {
    GateSyncSummary& s = byGate[gate];
    s.Gate = gate;
    return s;
  };
  for (const std::string& g : items(st.currentEvent.Gates)) {
    const std::string name = trimSpace(g);
    if (!name.empty()) at(name);
  }
  // Exact names: a ledger entry for a gate spelled otherwise gets its own summary.
  for (const auto& [code, e] : st.usageByCode) ++at(e.Gate).UniqueAdmissions;
  for (const ScanLog& l : st.recentLogs)
    if (l.Result == kResultEntryGranted || l.Result == kResultReentryGranted) ++at(l.Gate).EntryTransitions;

  std::vector<GateSyncSummary> out;
  out.reserve(byGate.size());
  for (auto& [gate, s] : byGate) out.push_back(std::move(s));
  return out;
}

EventSyncPayload buildEventSyncPayloadLocked(const GateState& st, const std::string& reason) {
  const EventConfig& ev = st.currentEvent;
  const AppState& app = st.appState;
  EventSyncPayload p;
  p.Schema = kSyncSchema;
  p.Version = kAppVersion;
  p.Reason = reason;
  p.SentAt = formatRFC3339(st.now().local());
  p.InstanceID = app.InstanceID;
  p.InstanceName = app.InstanceName;
  p.EventID = ev.ID;
  p.EventName = ev.Name;
  p.Venue = ev.Venue;
  p.EventDate = ev.Date;
  p.WindowStart = ev.WindowStart;
  p.WindowEnd = ev.WindowEnd;
  p.EventStatus = ev.Status;
  p.MarketingPermission = ev.MarketingPermission;
  p.UniqueAdmissions = static_cast<int64_t>(st.usageByCode.size());
  for (const auto& [code, t] : st.ticketsByCode) {
    if (t.Status == kTicketEntered) ++p.InsideNow;
    if (t.Status == kTicketExited) ++p.Exited;
  }
  p.TotalScans = static_cast<int64_t>(st.recentLogs.size());
  for (const auto& [id, s] : st.scannersByID) {
    if (s.Status == kScannerApproved) ++p.ApprovedScanners;
    if (s.Status == kScannerPending) ++p.PendingScanners;
  }
  if (!st.recentLogs.empty()) p.LastActivity = st.recentLogs.back().Time;
  p.GateSummaries = listOrNone(gateSyncSummariesLocked(st));
  p.UsageEntries = listOrNone(usageLedgerSliceLocked(st));
  p.Event = ev;
  p.Tickets = listOrNone(ticketSliceLocked(st));
  // A phone's device key signs its scans; it never leaves the laptop, neither
  // to the back office nor into the queue file on disk.
  std::vector<Scanner> scanners = scannerSliceLocked(st);
  for (auto& s : scanners) s.DeviceKey.clear();
  p.Scanners = listOrNone(std::move(scanners));
  p.HeartbeatCounter = app.HeartbeatCounter;
  p.QREpoch = ev.QREpoch;
  p.IntegrityIncidents = app.IntegrityIncidents;
  p.IntegritySeq = app.IntegritySeq;
  return p;
}

void queueSyncLocked(GateState& st, const std::string& reason) {
  if (st.currentEvent.ID.empty()) return;
  // A snapshot must never count an admission that is not on disk yet: scans
  // still waiting for their group commit are settled first.
  if (st.localDB) st.localDB->conn.settlePendingWrites();
  json::value payload = toJSON(buildEventSyncPayloadLocked(st, reason));
  if (!payload.is_object()) return;

  SyncEnvelope env;
  env.ID = "sync_" + randomHex(8);
  env.Kind = kEnvelopeEventSnapshot;
  env.EventID = st.currentEvent.ID;
  env.Reason = reason;
  env.CreatedAt = st.now().local();
  env.Payload = std::move(payload);

  // The new snapshot replaces every older snapshot of its event and goes to the back.
  std::erase_if(st.syncQueue,
                [&](const SyncEnvelope& e) { return e.EventID == env.EventID && e.Kind == kEnvelopeEventSnapshot; });
  st.syncQueue.push_back(std::move(env));

  refreshSyncStateLocked(st);
  AppState& app = st.appState;
  if (!app.Account.Activated)
    app.Sync.LastStatus = "waiting for Wickmere account activation";
  else if (app.Sync.Enabled)
    app.Sync.LastStatus = "queued for website sync";
  else
    app.Sync.LastStatus = "sync queued locally";
  saveSyncQueueLocked(st).ignore();
}

void bumpEnvelopeFailureLocked(GateState& st, const std::string& id, const std::string& failureReason) {
  if (id.empty()) return;
  MutexLock lock(st.stateMu);
  auto it = std::find_if(st.syncQueue.begin(), st.syncQueue.end(), [&](const SyncEnvelope& e) { return e.ID == id; });
  if (it == st.syncQueue.end()) return;  // delivered or replaced meanwhile
  ++it->FailureCount;
  // At or beyond the limit: a queue file written by hand or by an older build
  // may already hold a higher count, and such an envelope must not stay forever.
  if (it->FailureCount >= kEnvelopeMaxFailures) {
    const std::string detail = "id=" + it->ID + " kind=" + it->Kind + " reason=" + failureReason +
                               " failures=" + std::to_string(it->FailureCount);
    st.syncQueue.erase(it);
    refreshSyncStateLocked(st);
    recordIntegrityIncidentLocked(st, "sync_envelope_dropped", detail);
  }
  saveSyncQueueLocked(st).ignore();
}

void flushHotPathDirtiesLocked(GateState& st) {
  if (st.pendingHotPathScans.exchange(0) > 0) {
    std::string reason = st.hotPathReason.load();
    queueSyncLocked(st, reason.empty() ? "scan_batch" : reason);
  }
  if (st.scannersDirty.exchange(false)) {
    // Not written: keep the mark so the next pass tries again.
    if (saveScannersLocked(st)) st.scannersDirty.store(true);
  }
}

Handler syncRetryNowHandler(GateState& st, IdleConnectionFlush& pool) {
  return [&st, &pool](HttpRequest&, HttpResponse& res) {
    pool.flush();
    st.syncWake.trySignal();  // a token already waiting is enough
    int64_t pending = 0;
    std::string state, status;
    {
      MutexLock lock(st.stateMu);
      pending = static_cast<int64_t>(st.syncQueue.size());
      state = st.appState.Operation.State;
      status = st.appState.Sync.LastStatus;
    }
    writeJSON(res, 200,
              sortedObject(json::object{{"ok", true},
                                        {"pending_envelopes", pending},
                                        {"operation_state", state},
                                        {"last_status", status},
                                        {"flushes", pool.count()}}));
  };
}

}  // namespace wm
