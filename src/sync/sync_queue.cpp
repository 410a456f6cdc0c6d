// Building, coalescing and dropping sync envelopes, the hot-path flush and the
// retry route. The queue changes only under stateMu and is written whole to
// sync_queue.json after every change; a failed write keeps the queue in memory
// and the next change writes it again.
#include "sync/sync_queue.h"

#include <algorithm>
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

// The base is usable when it is of this event and every live entry is filed
// under its own code (so a lookup by the base's codes meets each live entry once).
RosterDelta rosterDeltaLocked(const GateState& st) REQUIRES(st.stateMu) {
  RosterDelta d;
  const SnapshotRoster* base = st.snapshotRoster.get();
  if (base && base->eventID != st.currentEvent.ID) base = nullptr;

  if (base && base->tickets && base->tickets->size() == st.ticketsByCode.size()) {
    const std::vector<Ticket>& b = *base->tickets;
    bool same = true;
    for (size_t i = 0; i < b.size() && same; ++i) {
      auto it = st.ticketsByCode.find(b[i].Code);
      if (it == st.ticketsByCode.end() || it->second.Code != b[i].Code) {
        same = false;
      } else if (!(it->second == b[i])) {
        d.ticketChanges.emplace_back(i, it->second);
      }
    }
    // Equal sizes and every code of the base found: the same set of tickets.
    if (same) {
      d.ticketBase = base->tickets;
    } else {
      d.ticketChanges.clear();
    }
  }
  if (!d.ticketBase) d.tickets = ticketSliceLocked(st);

  if (base && base->usage) {
    // The base's entries are looked up by code (a binary search per live
    // entry instead would touch a dozen entries of a large ledger each).
    // Admissions since the base are looked for among the tickets that changed;
    // when those do not account for every live entry, the ledger is walked.
    const std::vector<UsageLedgerEntry>& b = *base->usage;
    d.usageKept.assign(b.size(), false);
    bool usable = true;
    size_t accounted = 0;
    for (size_t i = 0; i < b.size() && usable; ++i) {
      auto it = st.usageByCode.find(b[i].TicketCode);
      if (it == st.usageByCode.end()) continue;  // taken back
      if (it->second.TicketCode != it->first) usable = false;
      d.usageKept[i] = true;
      ++accounted;
      if (!(it->second == b[i])) d.usageChanges.emplace_back(i, it->second);
    }
    const auto inBase = [&b](const std::string& code) {
      auto pos = std::lower_bound(b.begin(), b.end(), code,
                                  [](const UsageLedgerEntry& x, const std::string& c) { return x.TicketCode < c; });
      return pos != b.end() && pos->TicketCode == code;
    };
    const auto added = [&](const std::string& code, const UsageLedgerEntry& e) {
      if (e.TicketCode != code) usable = false;
      d.usageAdded.push_back(e);
      ++accounted;
    };
    if (usable && accounted < st.usageByCode.size()) {
      // New tickets in the roster cannot be among the changes: then walk.
      if (d.ticketBase) {
        for (const auto& [i, t] : d.ticketChanges) {
          auto it = st.usageByCode.find(t.Code);
          if (it != st.usageByCode.end() && !inBase(t.Code)) added(it->first, it->second);
        }
      }
      if (accounted != st.usageByCode.size()) {
        d.usageAdded.clear();
        accounted = 0;
        for (const auto& [code, e] : st.usageByCode)
          if (!inBase(code)) added(code, e);
      }
    }
    if (usable) {
      d.usageBase = base->usage;
    } else {
      d.usageKept.clear();
      d.usageChanges.clear();
      d.usageAdded.clear();
    }
  }
  if (!d.usageBase) d.usage = usageLedgerSliceLocked(st);
  return d;
}

// The whole sorted lists of a picture, from its base and what differed.
void materializeRoster(RosterDelta& d, std::vector<Ticket>& tickets, std::vector<UsageLedgerEntry>& usage) {
  if (d.ticketBase) {
    tickets = *d.ticketBase;
    for (auto& [i, t] : d.ticketChanges) tickets[i] = std::move(t);
  } else {
    tickets = std::move(d.tickets);
  }
  if (d.usageBase) {
    const std::vector<UsageLedgerEntry>& b = *d.usageBase;
    std::vector<UsageLedgerEntry> kept;
    kept.reserve(b.size());
    size_t next = 0;  // the changes come in ledger order, not base order
    std::sort(d.usageChanges.begin(), d.usageChanges.end(),
              [](const auto& x, const auto& y) { return x.first < y.first; });
    for (size_t i = 0; i < b.size(); ++i) {
      if (!d.usageKept[i]) continue;
      if (next < d.usageChanges.size() && d.usageChanges[next].first == i) {
        kept.push_back(std::move(d.usageChanges[next++].second));
      } else {
        kept.push_back(b[i]);
      }
    }
    std::sort(d.usageAdded.begin(), d.usageAdded.end(),
              [](const UsageLedgerEntry& x, const UsageLedgerEntry& y) { return x.TicketCode < y.TicketCode; });
    usage.clear();
    usage.reserve(kept.size() + d.usageAdded.size());
    std::merge(std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()),
               std::make_move_iterator(d.usageAdded.begin()), std::make_move_iterator(d.usageAdded.end()),
               std::back_inserter(usage),
               [](const UsageLedgerEntry& x, const UsageLedgerEntry& y) { return x.TicketCode < y.TicketCode; });
  } else {
    usage = std::move(d.usage);
  }
  d = RosterDelta();
}

}  // namespace

EventSyncPayload buildEventSyncPayloadLocked(const GateState& st, const std::string& reason) {
  EventSyncPayload p = payloadWithoutRosterLocked(st, reason);
  p.UsageEntries = listOrNone(usageLedgerSliceLocked(st));
  p.Tickets = listOrNone(ticketSliceLocked(st));
  return p;
}

namespace {

// The picture of the event with the envelope it goes into, payload not yet encoded.
OwedSnapshot takeSnapshotLocked(GateState& st, const std::string& reason) REQUIRES(st.stateMu) {
  // A snapshot must never count an admission that is not on disk yet: scans
  // still waiting for their group commit are settled first.
  if (st.localDB) st.localDB->conn.settlePendingWrites();
  OwedSnapshot s;
  s.payload = payloadWithoutRosterLocked(st, reason, &doorCountsLocked(st));
  s.roster = rosterDeltaLocked(st);
  s.envelope.ID = "sync_" + randomHex(8);
  s.envelope.Kind = kEnvelopeEventSnapshot;
  s.envelope.EventID = st.currentEvent.ID;
  s.envelope.Reason = reason;
  s.envelope.CreatedAt = st.now().local();
  s.envelope.Build = ++st.snapshotBuilds;
  return s;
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

// Encodes the picture into its envelope's payload and returns its roster, to
// be kept as the base of the next picture (nothing when encoding failed).
std::shared_ptr<const SnapshotRoster> encodeSnapshot(OwedSnapshot& s) {
  std::vector<Ticket> tickets;
  std::vector<UsageLedgerEntry> usage;
  materializeRoster(s.roster, tickets, usage);
  s.payload.Tickets = listOrNone(std::move(tickets));
  s.payload.UsageEntries = listOrNone(std::move(usage));
  s.envelope.Payload = JsonText(toJSON(s.payload));
  if (s.envelope.Payload.empty()) return nullptr;
  // A base is compared by code: one that holds a code twice (two tickets filed
  // under other keys) could hide a change, and is not kept.
  const auto sameCode = [](const Ticket& a, const Ticket& b) { return a.Code == b.Code; };
  const auto sameTicket = [](const UsageLedgerEntry& a, const UsageLedgerEntry& b) {
    return a.TicketCode == b.TicketCode;
  };
  if ((s.payload.Tickets &&
       std::adjacent_find(s.payload.Tickets->begin(), s.payload.Tickets->end(), sameCode) !=
           s.payload.Tickets->end()) ||
      (s.payload.UsageEntries && std::adjacent_find(s.payload.UsageEntries->begin(), s.payload.UsageEntries->end(),
                                                    sameTicket) != s.payload.UsageEntries->end()))
  {
    // Encoded; no lists kept, only which picture this was.
    auto unfit = std::make_shared<SnapshotRoster>();
    unfit->build = s.envelope.Build;
    unfit->eventID = s.envelope.EventID;
    return unfit;
  }
  auto kept = std::make_shared<SnapshotRoster>();
  kept->build = s.envelope.Build;
  kept->eventID = s.envelope.EventID;
  kept->tickets = std::make_shared<const std::vector<Ticket>>(
      s.payload.Tickets ? std::move(*s.payload.Tickets) : std::vector<Ticket>());
  kept->usage = std::make_shared<const std::vector<UsageLedgerEntry>>(
      s.payload.UsageEntries ? std::move(*s.payload.UsageEntries) : std::vector<UsageLedgerEntry>());
  s.payload = EventSyncPayload();
  return kept;
}

// Returns the roster it replaces: freeing a whole roster takes long enough
// that the caller does it after releasing the lock.
[[nodiscard]] std::shared_ptr<const SnapshotRoster> keepRosterLocked(GateState& st,
                                                                     std::shared_ptr<const SnapshotRoster> roster)
    REQUIRES(st.stateMu) {
  if (!roster) return nullptr;
  if (!st.snapshotRoster || st.snapshotRoster->build < roster->build)
    return std::exchange(st.snapshotRoster, std::move(roster));
  return roster;
}

// A newer picture of the same event was encoded and queued meanwhile (an end
// of the operation, say), and may even be delivered already: this one would
// tell the back office an older story after it.
bool supersededLocked(const GateState& st, const SyncEnvelope& env) REQUIRES(st.stateMu) {
  return st.snapshotRoster && st.snapshotRoster->eventID == env.EventID && st.snapshotRoster->build > env.Build;
}

// The whole of a snapshot under the lock: encoded, queued and written.
void queueWholeLocked(GateState& st, OwedSnapshot s) REQUIRES(st.stateMu) {
  auto roster = encodeSnapshot(s);
  if (!roster) return;
  roster = keepRosterLocked(st, std::move(roster));
  if (installSnapshotLocked(st, std::move(s.envelope))) saveSyncQueueLocked(st).ignore();
}

}  // namespace

void queueSyncLocked(GateState& st, const std::string& reason) {
  if (st.currentEvent.ID.empty()) return;
  queueWholeLocked(st, takeSnapshotLocked(st, reason));
}

void markSnapshotOwedLocked(GateState& st, const std::string& reason) {
  if (st.currentEvent.ID.empty()) return;
  st.hotPathReason.store(reason);
  st.snapshotOwed.store(true);
}

std::optional<OwedSnapshot> takeOwedSnapshotLocked(GateState& st) {
  const bool scans = st.pendingHotPathScans.exchange(0) > 0;
  const bool owed = st.snapshotOwed.exchange(false);
  if ((!scans && !owed) || st.currentEvent.ID.empty()) return std::nullopt;
  std::string reason = st.hotPathReason.load();
  return takeSnapshotLocked(st, reason.empty() ? "scan_batch" : reason);
}

void queueOwedSnapshot(GateState& st, OwedSnapshot s) {
  // Encoding and writing the roster is what takes long at a large event: the
  // door decides scans meanwhile.
  auto roster = encodeSnapshot(s);
  if (!roster) return;
  SyncQueueImage img;
  std::vector<SyncEnvelope> replaced;  // freed, like the old roster, after the lock
  {
    MutexLock lock(st.stateMu);
    if (supersededLocked(st, s.envelope)) return;
    roster = keepRosterLocked(st, std::move(roster));
    if (!installSnapshotLocked(st, std::move(s.envelope), &replaced)) return;
    img = syncQueueImageLocked(st);
  }
  writeSyncQueueImage(st, img).ignore();  // a failed write is repeated with the next change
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
