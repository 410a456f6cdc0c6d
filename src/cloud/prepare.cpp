// The prepare route, the fetch and the application of a bundle. A bundle is
// applied whole or not at all: the new operation is built aside, the database
// takes it in one transaction, and only then does it become the running one;
// a bundle refused on the way leaves the running operation as it was.
#include "cloud/prepare.h"

#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "admission/scan_batch.h"
#include "cloud/account_link.h"
#include "cloud/cloud_client.h"
#include "cloud/operation_lifecycle.h"
#include "storage/state_files.h"
#include "core/door_counts.h"
#include "core/lifecycle.h"
#include "core/random.h"
#include "core/request.h"
#include "core/text.h"
#include "integrity/protected_store.h"
#include "storage/files.h"
#include "storage/local_db.h"
#include "sync/sync_queue.h"

namespace wm {

namespace {

constexpr const char* kLockedRefusal =
    "this machine is locked until recovery is completed. Use another approved machine or contact support";
constexpr const char* kPendingRefusal =
    "this machine has an earlier operation that is still pending sync. Connect to the internet and try again so "
    "the previous operation can finish syncing";
constexpr const char* kNotLinkedReply =
    "activate this Gate Device with an Operation Key from your Wickmere account before preparing an operation";
constexpr const char* kNotLinkedFetch = "activate this Gate Device with an Operation Key before preparing an operation";
constexpr const char* kFetchFailedPrefix = "could not reach Wickmere to fetch the prepared operation: ";
constexpr const char* kTooLarge =
    "the prepared operation is larger than 64 MiB: the back office sent more than the 67,108,864 bytes this device "
    "reads in one answer (some 300,000 attendees); nothing was changed";

void writeBlocked(HttpResponse& res, const Error& refusal, const std::string& state) {
  writeJSON(res, 409,
            sortedObject(json::object{{"ok", false}, {"error", refusal.message()}, {"operation_state", state}}));
}

std::string marketingPermissionOf(const std::string& v) {
  if (v == "public" || v == "private" || v == "anonymized") return v;
  return "private";
}

EventConfig eventFromBundle(const ClientOperationBundle& b, const Time& now) {
  EventConfig e;
  e.ID = b.ID;
  e.Name = trimSpace(b.Name);
  e.Organizer = trimSpace(b.Organizer);
  e.Venue = trimSpace(b.Venue);
  e.Notes = trimSpace(b.Notes);
  e.Date = trimSpace(b.OperationDate);
  e.WindowStart = trimSpace(b.WindowStart);
  e.WindowEnd = trimSpace(b.WindowEnd);
  e.Status = b.LifecycleState == kOpPrepared ? "draft" : "active";
  e.MarketingPermission = marketingPermissionOf(b.MarketingPermission);
  std::vector<std::string> gates = uniqueTrimmed(items(b.Gates));
  if (gates.empty()) gates.push_back(kDefaultGate);
  e.Gates = std::move(gates);
  e.CreatedAt = now;
  e.UpdatedAt = now;
  e.QRSigningKey = trimSpace(b.QRSigningKey);
  e.LogHMACKey = trimSpace(b.LogHMACKey);
  e.QREpoch = b.QREpoch < 1 ? 1 : b.QREpoch;
  e.PairingRequired = b.PairingRequired;
  return e;
}

Ticket ticketFromAttendee(const ClientOperationAttendee& a, const std::vector<std::string>& eventGates) {
  Ticket t;
  t.Code = normalizeTicketCode(a.TicketCode);
  t.Attendee = trimSpace(a.Attendee);
  t.Email = trimSpace(a.Email);
  t.Phone = trimSpace(a.Phone);
  t.TicketType = trimSpace(a.TicketType);
  t.Status = equalFold(trimSpace(a.Status), "voided") ? kTicketBlocked : kTicketUnused;
  std::vector<std::string> allowed;
  for (std::string& g : uniqueTrimmed(items(a.AllowedGates)))
    if (containsFold(eventGates, g)) allowed.push_back(std::move(g));
  t.AllowedGates = allowed.empty() ? eventGates : std::move(allowed);
  t.ReentryAllowed = a.ReentryAllowed;
  return t;
}

}  // namespace

Error currentOperationBlocksNewPrepareLocked(const GateState& st) {
  const std::string& state = st.appState.Operation.State;
  if (lifecycleAllowsPrepare(state)) return Error::none();
  return Error::invalid(state == kOpLocked ? kLockedRefusal : kPendingRefusal);
}

json::object prepareMachineStatusLocked(const GateState& st) {
  const OperationLifecycle& o = st.appState.Operation;
  return sortedObject(json::object{
      {"operation_id", o.OperationID},
      {"operation_state", o.State},
      {"assigned_machine_id", o.AssignedMachineID},
      {"prepared_at", consoleTimeText(o.PreparedAt)},
      {"activated_at", consoleTimeText(o.ActivatedAt)},
      {"ended_at", consoleTimeText(o.EndedAt)},
      {"closed_at", consoleTimeText(o.ClosedAt)},
      {"locked_at", consoleTimeText(o.LockedAt)},
      {"client_end_reason", o.ClientEndReason},
      {"last_final_sync_at", consoleTimeText(o.LastFinalSyncAt)},
      {"sync_accepted", o.SyncAccepted},
  });
}

Result<ClientOperationFetchResponse> pullAssignedOperation(GateState& st, bool* tooLarge) {
  std::string token, url;
  {
    MutexLock lock(st.stateMu);
    token = deviceCredentialLocked(st);
    if (token.empty()) return Error::invalid(kNotLinkedFetch);
    const MachineIdentity id = machineIdentityLocked(st);
    url = cloudURLLocked(st, "/api/client/operation/fetch");
    const std::string q = cloudQuery({{"machine_hash", id.hash}, {"machine_name", id.name}});
    if (!q.empty()) url += "?" + q;
  }
  ClientOperationFetchResponse answer;
  Error bundleErr;
  // The operation (the whole roster) is read straight from the parsed answer
  // into its record instead of being copied as a tree first.
  CloudStatus call = doCloudJSONWith("GET", url, token, static_cast<const NoRecord*>(nullptr), [&](json::value& v) {
    if (json::object* o = v.if_object()) {
      if (const json::value* op = o->if_contains("operation"); op && !op->is_null()) {
        ClientOperationBundle b;
        bundleErr = fromJSON(*op, b);
        if (!bundleErr) answer.bundle = std::move(b);
      }
      o->erase("operation");
      o->erase("unresolved_operation");
    }
    return fromJSON(v, answer);
  });
  secureZero(token);
  if (tooLarge) *tooLarge = call.tooLarge;
  if (!call.ok()) return call.err;
  if (bundleErr) return bundleErr.wrap("decode cloud response");
  return answer;
}

namespace {

// The tables of one operation in memory. Preparing builds the next one aside
// and trades it with the running one; a failure before the database holds
// the new roster trades them back, so nothing of the running operation is
// lost and no half-prepared one is left for the next sync to report.
struct OperationTables {
  EventConfig event;
  std::unordered_map<std::string, Ticket> tickets;
  std::unordered_map<std::string, UsageLedgerEntry> usage;
  std::unordered_map<std::string, Scanner> scanners;
  std::deque<ScanLog> recentLogs;
  OperationLifecycle lifecycle;
};

void tradeTablesLocked(GateState& st, OperationTables& other) REQUIRES(st.stateMu) {
  std::swap(st.currentEvent, other.event);
  std::swap(st.ticketsByCode, other.tickets);
  std::swap(st.usageByCode, other.usage);
  std::swap(st.scannersByID, other.scanners);
  std::swap(st.recentLogs, other.recentLogs);
  std::swap(st.appState.Operation, other.lifecycle);
  invalidateDoorCountsLocked(st);
}

struct ChainMirrors {
  int64_t usageSeq = 0, scanLogSeq = 0;
  std::string usageHMAC, scanLogHMAC;
};

ChainMirrors takeChainMirrorsLocked(GateState& st) REQUIRES(st.stateMu) {
  AppState& app = st.appState;
  ChainMirrors m{app.UsageChainTailSeq, app.ScanLogChainTailSeq, std::move(app.UsageChainTailHMAC),
                 std::move(app.ScanLogChainTailHMAC)};
  app.UsageChainTailSeq = 0;
  app.UsageChainTailHMAC.clear();
  app.ScanLogChainTailSeq = 0;
  app.ScanLogChainTailHMAC.clear();
  return m;
}

void restoreChainMirrorsLocked(GateState& st, ChainMirrors& m) REQUIRES(st.stateMu) {
  AppState& app = st.appState;
  app.UsageChainTailSeq = m.usageSeq;
  app.UsageChainTailHMAC = std::move(m.usageHMAC);
  app.ScanLogChainTailSeq = m.scanLogSeq;
  app.ScanLogChainTailHMAC = std::move(m.scanLogHMAC);
}

// `release`, when given, is the bundle's own attendee list, emptied once read.
Error applyBundleLocked(GateState& st, const ClientOperationBundle* bundle, List<ClientOperationAttendee>* release)
    REQUIRES(st.stateMu) {
  if (!bundle || trimSpace(bundle->ID).empty()) return Error::invalid("no operation to apply");
  // The id names files and the export and goes into headers: a control
  // character in it is no id the back office meant.
  for (char c : bundle->ID)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return Error::invalid("operation id contains control characters");
  const ClientOperationBundle& b = *bundle;
  const Time now = st.now();

  // Scans of the previous operation still waiting for their group commit are
  // settled now: a failed commit undoes its admissions in the memory tables,
  // which must still be that operation's tables when it does.
  if (st.localDB) st.localDB->conn.settlePendingWrites();

  OperationTables next;
  next.event = eventFromBundle(b, now);
  const std::vector<std::string>& gates = items(next.event.Gates);

  next.tickets.reserve(items(b.Attendees).size());
  bool repeated = false;
  for (const ClientOperationAttendee& a : items(b.Attendees)) {
    Ticket t = ticketFromAttendee(a, gates);
    if (t.Code.empty()) continue;
    std::string code = t.Code;
    repeated |= !next.tickets.insert_or_assign(std::move(code), std::move(t)).second;
  }
  // The database gets every attendee, so a roster with a repeated code fails
  // there as a whole instead of silently losing a ticket. Without a repeat the
  // rows are written from the memory table itself (its entries stay where
  // they are when the table is traded), not from a copy of a large roster.
  std::vector<Ticket> roster;
  if (repeated) {
    for (const ClientOperationAttendee& a : items(b.Attendees)) {
      Ticket t = ticketFromAttendee(a, gates);
      if (!t.Code.empty()) roster.push_back(std::move(t));
    }
  }
  if (release) *release = List<ClientOperationAttendee>{};
  std::vector<const Ticket*> rows;
  if (!repeated) {
    rows.reserve(next.tickets.size());
    for (const auto& [code, t] : next.tickets) rows.push_back(&t);
  }
  for (const auto& [id, s] : st.scannersByID) {
    if (s.Status != kScannerBlocked) continue;
    Scanner copy = s;
    copy.ScanCount = 0;
    next.scanners.emplace(id, std::move(copy));
  }
  {
    // The lifecycle's move works on the running record: made there, kept aside.
    const OperationLifecycle running = st.appState.Operation;
    startOperationLifecycleLocked(st, b.ID, b.LifecycleState);
    next.lifecycle = std::exchange(st.appState.Operation, running);
  }

  // A stop may come between any two of the steps below, and the next start
  // must find no false drift or broken chain. So: the chain mirrors go to zero
  // in the protected store first (a mirror that claims nothing never claims
  // more than the disk holds); then the roster and the empty chains in one
  // transaction; event.json, whose log key the chains are checked with, last.
  // Until that transaction commits, a failure puts the mirrors back and
  // leaves the running operation as it was.
  ChainMirrors mirrors = takeChainMirrorsLocked(st);
  auto undoMirrors = [&](Error err) REQUIRES(st.stateMu) {
    restoreChainMirrorsLocked(st, mirrors);
    saveProtectedState(st).ignore();  // a store left at zero claims less than the disk holds: no false drift
    return err;
  };
  if (Error err = saveProtectedState(st)) return undoMirrors(err.wrap("save protected state"));
  if (Error err = ensureLocalDBOpenLocked(st)) return undoMirrors(err.wrap("open local DB"));

  tradeTablesLocked(st, next);  // `next` now holds the running operation
  // The two long steps at a large event, the roster's ingest and the encoding
  // of the snapshot that tells the back office, need nothing of each other:
  // the ingest runs on a thread of its own meanwhile. It has the connection to
  // itself as the door's batch writer would: with the lock held here no scan
  // can be staged, and the ones before were settled above; no other thread
  // sees the traded tables before this function is done with them.
  Error ingested;
  std::optional<SyncEnvelope> snapshot;
  {
    SqliteDB& db = st.localDB->conn;
    const std::string stamp = dbTimestamp(now);
    auto ingest = [&] {
      BatchWriterLock writing(st);
      SqliteDB::WriterScope writer(db);
      ingested = repeated ? replaceOperationRows(db, b.ID, roster, stamp)
                          : replaceOperationRows(db, b.ID, std::move(rows), stamp);
    };
    std::jthread worker;  // joined however this block is left
    try {
      worker = std::jthread(ingest);
    } catch (const std::system_error&) {
      ingest();  // no thread to be had: one after the other
    }
    snapshot = encodeSnapshotNowLocked(st, "operation_prepared");
  }
  if (ingested) {
    tradeTablesLocked(st, next);
    return undoMirrors(ingested.wrap("ingest ticket roster"));
  }

  // From here the database holds the new operation, so memory stays with it;
  // a file that fails to be written is reported and written again by a retry.
  st.setupMode.store(false);
  if (Error err = saveEventLocked(st)) return err;

  std::error_code ignored;
  std::filesystem::remove(joinPath(st.appDir, "scan_log.jsonl"), ignored);

  if (Error err = saveScannersLocked(st)) return err;
  if (snapshot) queueEncodedSnapshotLocked(st, std::move(*snapshot));
  return saveAppState(st);
}

}  // namespace

Error applyFetchedOperationLocked(GateState& st, const ClientOperationBundle* bundle) {
  return applyBundleLocked(st, bundle, nullptr);
}

Error applyFetchedOperationLocked(GateState& st, ClientOperationBundle&& bundle) {
  return applyBundleLocked(st, &bundle, &bundle.Attendees);
}

Handler prepareMachineHandler(GateState& st) {
  return [&st](HttpRequest&, HttpResponse& res) {
    {
      MutexLock lock(st.stateMu);
      if (Error refusal = currentOperationBlocksNewPrepareLocked(st))
        return writeBlocked(res, refusal, st.appState.Operation.State);
      if (deviceCredentialLocked(st).empty()) return writeError(res, 403, kNotLinkedReply);
    }

    bool tooLarge = false;
    auto fetched = pullAssignedOperation(st, &tooLarge);
    if (!fetched.ok())
      return writeError(res, 502, tooLarge ? std::string(kTooLarge) : kFetchFailedPrefix + fetched.error().message());
    ClientOperationFetchResponse& answer = *fetched;

    MutexLock lock(st.stateMu);
    if (answer.bundle) {
      // The operator may have ended the running operation while the fetch was
      // under way; its results are not delivered yet and must not be wiped.
      if (Error refusal = currentOperationBlocksNewPrepareLocked(st))
        return writeBlocked(res, refusal, st.appState.Operation.State);
      if (Error err = applyFetchedOperationLocked(st, std::move(*answer.bundle)))
        return writeError(res, 500, err.message());
      const OperationLifecycle& op = st.appState.Operation;
      return writeJSON(res, 200,
                       sortedObject(json::object{
                           {"ok", true},
                           {"operation_state", op.State},
                           {"operation_id", op.OperationID},
                           {"operation_name", st.currentEvent.Name},
                           {"operation_date", st.currentEvent.Date},
                           {"ticket_count", static_cast<int64_t>(st.ticketsByCode.size())},
                           {"gate_count", static_cast<int64_t>(items(st.currentEvent.Gates).size())},
                           {"pairing_required", st.currentEvent.PairingRequired},
                           {"machine", prepareMachineStatusLocked(st)},
                       }));
    }

    if (answer.MachineStatus == kOpLocked) lockFromFetchLocked(st);
    writeJSON(res, 200,
              sortedObject(json::object{{"ok", false},
                                        {"message", answer.Message},
                                        {"machine_status", answer.MachineStatus},
                                        {"operation_state", answer.MachineStatus}}));
  };
}

}  // namespace wm
