// Building, coalescing and dropping sync envelopes, the hot-path flush and the
// retry route. The queue changes only under stateMu. sync_queue.json is
// rewritten whole after a change: by the rare savers under the lock, and by
// the sync pass and the hot-path flush from a numbered image taken under the
// lock and written after it (an older image finishing late is not written).
// A failed write keeps the queue in memory and the next change writes it again.
#include "sync/sync_queue.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <utility>

#include "admission/scan.h"
#include "storage/state_files.h"
#include "core/door_counts.h"
#include "core/random.h"
#include "core/request.h"
#include "core/text.h"
#include "integrity/incidents.h"
#include "storage/files.h"
#include "storage/local_db.h"

namespace wm {

namespace {

template <class T>
List<T> listOrNone(std::vector<T> v) {
  if (v.empty()) return std::nullopt;
  return List<T>(std::move(v));
}

}  // namespace

namespace {

// The summaries with the first admissions per gate either counted from the
// ledger or taken from the door's running totals.
std::vector<GateSyncSummary> gateSummariesLocked(const GateState& st, const DoorCounts* counts) REQUIRES(st.stateMu) {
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
  if (counts) {
    for (const auto& [gate, n] : counts->admittedByGate)
      if (n != 0) at(gate).UniqueAdmissions += n;
  } else {
    for (const auto& [code, e] : st.usageByCode) ++at(e.Gate).UniqueAdmissions;
  }
  for (const ScanLog& l : st.recentLogs)
    if (l.Result == kResultEntryGranted || l.Result == kResultReentryGranted) ++at(l.Gate).EntryTransitions;

  std::vector<GateSyncSummary> out;
  out.reserve(byGate.size());
  for (auto& [gate, s] : byGate) out.push_back(std::move(s));
  return out;
}

}  // namespace

std::vector<GateSyncSummary> gateSyncSummariesLocked(const GateState& st) { return gateSummariesLocked(st, nullptr); }

namespace {

// Everything of the snapshot but the roster and the usage entries. With the
// door's running totals, nothing of the size of the roster is walked.
EventSyncPayload payloadWithoutRosterLocked(const GateState& st, const std::string& reason,
                                            const DoorCounts* counts = nullptr) REQUIRES(st.stateMu) {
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
  if (counts) {
    p.InsideNow = counts->entered;
    p.Exited = counts->exited;
  } else {
    for (const auto& [code, t] : st.ticketsByCode) {
      if (t.Status == kTicketEntered) ++p.InsideNow;
      if (t.Status == kTicketExited) ++p.Exited;
    }
  }
  p.TotalScans = static_cast<int64_t>(st.recentLogs.size());
  for (const auto& [id, s] : st.scannersByID) {
    if (s.Status == kScannerApproved) ++p.ApprovedScanners;
    if (s.Status == kScannerPending) ++p.PendingScanners;
  }
  if (!st.recentLogs.empty()) p.LastActivity = st.recentLogs.back().Time;
  p.GateSummaries = listOrNone(gateSummariesLocked(st, counts));
  p.Event = ev;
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

}  // namespace

EventSyncPayload buildEventSyncPayloadLocked(const GateState& st, const std::string& reason) {
  EventSyncPayload p = payloadWithoutRosterLocked(st, reason);
  p.UsageEntries = listOrNone(usageLedgerSliceLocked(st));
  p.Tickets = listOrNone(ticketSliceLocked(st));
  return p;
}

namespace {

// The picture of the event with the envelope it goes into, payload not yet
// encoded. `readLater`: the roster and the ledger are read from the database
// after the lock when it can be begun; otherwise they are copied now.
OwedSnapshot takeSnapshotLocked(GateState& st, const std::string& reason, bool readLater) REQUIRES(st.stateMu) {
  // A snapshot must never count an admission that is not on disk yet: scans
  // still waiting for their group commit are settled first.
  if (st.localDB) st.localDB->conn.settlePendingWrites();
  OwedSnapshot s;
  s.payload = payloadWithoutRosterLocked(st, reason, &doorCountsLocked(st));
  if (readLater && st.localDB) {
    if (auto read = RosterRead::beginLocked(st); read.ok()) {
      s.read = std::move(*read);
      s.expectedRows = st.ticketsByCode.size() + st.usageByCode.size();
    }
  }
  if (!s.read) {
    s.payload.UsageEntries = listOrNone(usageLedgerSliceLocked(st));
    s.payload.Tickets = listOrNone(ticketSliceLocked(st));
  }
  s.envelope.ID = "sync_" + randomHex(8);
  s.envelope.Kind = kEnvelopeEventSnapshot;
  s.envelope.EventID = st.currentEvent.ID;
  s.envelope.Reason = reason;
  s.envelope.CreatedAt = st.now().local();
  s.envelope.Build = ++st.snapshotBuilds;
  s.coversMarks = st.owedMarks;
  return s;
}

// The snapshot that covers every mark up to `covered` is in the queue file:
// the mark on disk has done its work, unless a change came after the picture.
void settleOwedMarkLocked(GateState& st, uint64_t covered) REQUIRES(st.stateMu) {
  st.owedMarksInQueueFile = std::max(st.owedMarksInQueueFile, covered);
  if (st.owedMarkOnDisk.empty() || st.owedMarks != covered) return;
  // Left behind, it costs one more snapshot after the next start, no more.
  if (std::remove(joinPath(st.appDir, kSnapshotOwedFile).c_str()) == 0) {
    st.owedMarkOnDisk.clear();
    ++st.owedMarkRemovals;
  }
}

// Puts the encoded snapshot into the queue; false when a newer picture of its
// event is already there (it was finished while this one was being encoded).
bool installSnapshotLocked(GateState& st, SyncEnvelope env, std::vector<SyncEnvelope>* replaced = nullptr)
    REQUIRES(st.stateMu) {
  for (const SyncEnvelope& e : st.syncQueue)
    if (e.EventID == env.EventID && e.Kind == kEnvelopeEventSnapshot && e.Build > env.Build) return false;
  // The new snapshot replaces every older snapshot of its event and goes to the back.
  const auto older = [&](const SyncEnvelope& e) { return e.EventID == env.EventID && e.Kind == kEnvelopeEventSnapshot; };
  if (replaced)
    for (SyncEnvelope& e : st.syncQueue)
      if (older(e)) replaced->push_back(e);
  std::erase_if(st.syncQueue, older);
  st.syncQueue.push_back(std::move(env));

  refreshSyncStateLocked(st);
  AppState& app = st.appState;
  if (!app.Account.Activated)
    app.Sync.LastStatus = "waiting for Wickmere account activation";
  else if (app.Sync.Enabled)
    app.Sync.LastStatus = "queued for website sync";
  else
    app.Sync.LastStatus = "sync queued locally";
  return true;
}

// Writes one list of rows as they are read, or nothing when there is none
// (the member is left out, as an empty list is). The first failure of a read
// goes to `err`.
template <class Row, class ForEach>
jsonform_detail::MemberWriter rowsWriter(ForEach forEach, Error& err) {
  return [forEach, &err](std::string& out) {
    const size_t open = out.size();
    bool any = false;
    out += '[';
    Error e = forEach([&](const Row& row) {
      if (any) out += ',';
      any = true;
      jsonform_detail::appendValue(out, row);
    });
    if (e && !err) err = e;
    if (any)
      out += ']';
    else
      out.resize(open);
    return any;
  };
}

// Reads what the picture left for later and encodes it into its envelope's
// payload. False when the read or the encoding failed. The rows read are
// written into the text as they come.
bool encodeSnapshot(OwedSnapshot& s) {
  // About 220 bytes per ticket and 250 per ledger entry at a real event.
  const size_t rows =
      s.read ? s.expectedRows : items(s.payload.Tickets).size() + items(s.payload.UsageEntries).size();
  const size_t expectedSize = rows * 256 + 64 * 1024;
  if (!s.read) {
    s.envelope.Payload = JsonText::ofEncoded(encodeJSONOf(s.payload, expectedSize));
  } else {
    Error err;
    const std::string& eventID = s.envelope.EventID;
    RosterRead& read = *s.read;
    const jsonform_detail::MemberWriters writers{
        {"usage_entries", rowsWriter<UsageLedgerEntry>([&](const auto& f) { return read.forEachUsage(eventID, f); }, err)},
        {"tickets", rowsWriter<Ticket>([&](const auto& f) { return read.forEachTicket(eventID, f); }, err)},
    };
    std::string text = encodeJSONWith(s.payload, writers, expectedSize);
    s.read.reset();
    if (err) return false;
    s.envelope.Payload = JsonText::ofEncoded(std::move(text));
  }
  s.payload = EventSyncPayload();
  return !s.envelope.Payload.empty();
}

// A newer picture of the same event was queued meanwhile (an end of the
// operation, say), and may even be delivered already: this one would tell the
// back office an older story after it.
bool supersededLocked(const GateState& st, const SyncEnvelope& env) REQUIRES(st.stateMu) {
  return st.latestSnapshotEvent == env.EventID && st.latestSnapshotBuild > env.Build;
}

void noteLatestSnapshotLocked(GateState& st, const SyncEnvelope& env) REQUIRES(st.stateMu) {
  if (st.latestSnapshotBuild >= env.Build) return;
  st.latestSnapshotBuild = env.Build;
  st.latestSnapshotEvent = env.EventID;
}

// The whole of a snapshot under the lock: encoded, queued and written.
void queueWholeLocked(GateState& st, OwedSnapshot s) REQUIRES(st.stateMu) {
  if (encodeSnapshot(s)) queueEncodedSnapshotLocked(st, std::move(s.envelope));
}

}  // namespace

void queueSyncLocked(GateState& st, const std::string& reason) {
  if (auto snapshot = encodeSnapshotNowLocked(st, reason)) queueEncodedSnapshotLocked(st, std::move(*snapshot));
}

std::optional<SyncEnvelope> encodeSnapshotNowLocked(GateState& st, const std::string& reason) {
  if (st.currentEvent.ID.empty()) return std::nullopt;
  OwedSnapshot s = takeSnapshotLocked(st, reason, false);
  if (!encodeSnapshot(s)) return std::nullopt;
  return std::move(s.envelope);
}

void queueEncodedSnapshotLocked(GateState& st, SyncEnvelope snapshot) {
  noteLatestSnapshotLocked(st, snapshot);
  // Taken under this same hold of the lock: it covers every mark so far.
  if (installSnapshotLocked(st, std::move(snapshot)) && !saveSyncQueueLocked(st)) settleOwedMarkLocked(st, st.owedMarks);
}

namespace {

Error writeOwedMarkFile(const std::string& appDir, const std::string& eventID, const std::string& reason) {
  return writeJSONFile(joinPath(appDir, kSnapshotOwedFile), json::object{{"event_id", eventID}, {"reason", reason}});
}

}  // namespace

void markSnapshotOwedLaterLocked(GateState& st, const std::string& reason) {
  if (st.currentEvent.ID.empty()) return;
  st.hotPathReason.store(reason);
  st.snapshotOwed.store(true);
  ++st.owedMarks;
}

void markSnapshotOwedLocked(GateState& st, const std::string& reason) {
  markSnapshotOwedLaterLocked(st, reason);
  if (st.currentEvent.ID.empty() || st.owedMarkOnDisk == st.currentEvent.ID) return;
  // Before the change is answered: the snapshot itself waits for the pass.
  // A failed write leaves the mark in memory, as it always was.
  if (!writeOwedMarkFile(st.appDir, st.currentEvent.ID, reason)) st.owedMarkOnDisk = st.currentEvent.ID;
}

void writeSnapshotOwedMark(GateState& st) {
  std::string eventID, reason;
  uint64_t removals = 0;
  {
    MutexLock lock(st.stateMu);
    // Not snapshotOwed: a pass may have taken the mark with its picture and
    // still be encoding it, and the change would then be answered with the
    // picture in memory only.
    if (st.owedMarks <= st.owedMarksInQueueFile || st.currentEvent.ID.empty() ||
        st.owedMarkOnDisk == st.currentEvent.ID)
      return;
    eventID = st.currentEvent.ID;
    reason = st.hotPathReason.load();
    removals = st.owedMarkRemovals;
  }
  if (writeOwedMarkFile(st.appDir, eventID, reason)) return;
  // A pass that queued the snapshot meanwhile finds the file next time; left
  // behind, it costs one more snapshot after a restart. One that removed the
  // file meanwhile may have done so after this write: believing it on disk
  // then would let the next change be answered with no mark at all.
  MutexLock lock(st.stateMu);
  if (st.owedMarkRemovals == removals) st.owedMarkOnDisk = eventID;
}

void loadSnapshotOwedMark(GateState& st) {
  const std::string path = joinPath(st.appDir, kSnapshotOwedFile);
  auto content = readFile(path);
  if (!content.ok()) return;
  std::string eventID, reason;
  if (auto parsed = parseJSON(*content); parsed.ok() && parsed->is_object()) {
    const json::object& o = parsed->get_object();
    if (auto* v = o.if_contains("event_id"); v && v->is_string()) eventID = std::string(v->get_string());
    if (auto* v = o.if_contains("reason"); v && v->is_string()) reason = std::string(v->get_string());
  }
  if (eventID.empty() || eventID != st.currentEvent.ID) {
    std::remove(path.c_str());
    return;
  }
  st.hotPathReason.store(reason);
  st.snapshotOwed.store(true);
  st.owedMarkOnDisk = eventID;
}

std::optional<OwedSnapshot> takeOwedSnapshotLocked(GateState& st) {
  const bool scans = st.pendingHotPathScans.exchange(0) > 0;
  const bool owed = st.snapshotOwed.exchange(false);
  if ((!scans && !owed) || st.currentEvent.ID.empty()) return std::nullopt;
  std::string reason = st.hotPathReason.load();
  return takeSnapshotLocked(st, reason.empty() ? "scan_batch" : reason, true);
}

void queueOwedSnapshot(GateState& st, OwedSnapshot s) {
  // Reading, encoding and writing the roster is what takes long at a large
  // event: the door decides scans meanwhile.
  if (!encodeSnapshot(s)) {
    // Owed still: the next pass takes a new picture.
    MutexLock lock(st.stateMu);
    markSnapshotOwedLocked(st, s.envelope.Reason);
    return;
  }
  SyncQueueImage img;
  std::vector<SyncEnvelope> replaced;  // freed after the lock
  {
    MutexLock lock(st.stateMu);
    if (supersededLocked(st, s.envelope)) return;
    noteLatestSnapshotLocked(st, s.envelope);
    if (!installSnapshotLocked(st, std::move(s.envelope), &replaced)) return;
    img = syncQueueImageLocked(st);
  }
  // A failed write is repeated with the next change; the mark stays till then.
  if (writeSyncQueueImage(st, img)) return;
  MutexLock lock(st.stateMu);
  settleOwedMarkLocked(st, s.coversMarks);
}

void bumpEnvelopeFailureLocked(GateState& st, const std::string& id, const std::string& failureReason) {
  if (id.empty()) return;
  SyncQueueImage img;
  {
    MutexLock lock(st.stateMu);
    auto it =
        std::find_if(st.syncQueue.begin(), st.syncQueue.end(), [&](const SyncEnvelope& e) { return e.ID == id; });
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
    img = syncQueueImageLocked(st);
  }
  // Offline, this runs at every pass: the snapshot it rewrites is the whole roster.
  writeSyncQueueImage(st, img).ignore();
}

void flushHotPathDirtiesLocked(GateState& st) {
  if (std::optional<OwedSnapshot> owed = takeOwedSnapshotLocked(st)) queueWholeLocked(st, std::move(*owed));
  flushScannersDirtyLocked(st);
}

void flushScannersDirtyLocked(GateState& st) {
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
