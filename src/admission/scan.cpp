// scanHandler: refusals first (each leaves every table as it was), then one
// decision under stateMu, so scans from many phones are decided one after
// another and a ticket can be counted only once. The decision changes memory
// and stages its rows; the reply waits, without the lock, for the group commit
// of those rows (scan_batch.h). The raw body is kept exactly as received
// because the device signature covers those bytes, not their decoded form.
#include "admission/scan.h"

#include "admission/qr_payload.h"
#include "admission/scan_batch.h"
#include "core/door_counts.h"
#include "core/json_form.h"
#include "core/lifecycle.h"
#include "core/random.h"
#include "core/records.h"
#include "core/request.h"
#include "core/text.h"
#include "core/trace.h"
#include "integrity/chains.h"
#include "integrity/incidents.h"
#include "scanners/device_keys.h"
#include "scanners/registration.h"
#include "storage/local_db.h"
#include "storage/state_files.h"

namespace wm {

namespace {

struct ScanRequest {
  std::string DeviceID;
  std::string Code;
  std::string Gate;  // accepted and ignored: a scan is decided for the scanner's own gate
  std::string Mode;
};

}  // namespace

template <>
struct JsonForm<ScanRequest> {
  using R = ScanRequest;
  static constexpr auto members = std::make_tuple(member("device_id", &R::DeviceID), member("code", &R::Code),
                                                  member("gate", &R::Gate, kOmitEmpty), member("mode", &R::Mode));
};

namespace {

struct Decision {
  std::string result;
  Ticket* ticket = nullptr;
  bool statusChanged = false;
  bool counted = false;
};

const char* const kNoOperation = "no operation is currently running on this machine";

void refuseScanner(HttpResponse& res, int status, const std::string& scannerStatus, int64_t scanCount,
                   const std::string& error) {
  writeJSON(res, status,
            sortedObject(
                json::object{{"ok", false}, {"status", scannerStatus}, {"scan_count", scanCount}, {"error", error}}));
}

// Why a lifecycle state that admits no scans refuses this one.
const char* operationRefusalText(const std::string& state) {
  if (state == kOpClosed) return "operation closed; prepare a new operation from the Wickmere account page";
  if (state == kOpLocked) return "this machine is locked until recovery is completed";
  return "operation ended; finalizing sync";
}

void refuseOperation(HttpResponse& res, const std::string& error, const std::string& state) {
  writeJSON(res, 409, sortedObject(json::object{{"ok", false}, {"error", error}, {"operation_state", state}}));
}

// Notes on the scan's batch entry what is about to change, so a batch lost at
// any later statement can be taken back.
void noteStatusChange(BatchedScan* m, const Ticket& t) {
  if (m && !m->statusChanged) {
    m->statusChanged = true;
    m->statusBefore = t.Status;
  }
}

// The first admission of an unused ticket: a row of the chained ledger,
// staged on the scan's batch entry (or, without a batch, written at once).
Decision admitLocked(GateState& st, const Scanner& sc, Ticket& t, const Time& now, BatchedScan* m)
    REQUIRES(st.stateMu) {
  UsageLedgerEntry e;
  e.ID = "usage_" + randomHex(8);
  e.EventID = st.currentEvent.ID;
  e.TicketCode = t.Code;
  e.Attendee = t.Attendee;
  e.Gate = sc.Gate;
  e.ScannerID = sc.DeviceID;
  e.ScannerName = sc.Name;
  e.CountedAt = formatRFC3339(now);

  if (m) {
    m->rows.ledger = e;
  } else {
    Error err = st.localDB ? insertUsageLedgerEntryLocked(st, st.currentEvent.ID, e) : Error::io("local DB not open");
    if (err) {
      // A duplicate means the ledger already counted this ticket: the ledger wins.
      if (isUniqueViolation(err)) return {kResultAlreadyUsed, &t};
      recordIntegrityIncidentLocked(st, "local_db_usage_insert_failed", err.message());
      return {kResultInvalidState, &t};
    }
  }
  noteStatusChange(m, t);
  if (m) m->admitted = true;
  setTicketStatusLocked(st, t, kTicketEntered);
  noteAdmissionLocked(st, e.Gate, +1);
  st.usageByCode[t.Code] = std::move(e);
  return {kResultEntryGranted, &t, true, true};
}

Decision decideLocked(GateState& st, const Scanner& sc, const ResolvedCode& rc, const std::string& code, bool exitMode,
                      const Time& now, BatchedScan* m) REQUIRES(st.stateMu) {
  if (rc.err) return {kResultInvalidTicket};
  if (rc.structured && !equalFold(trimSpace(rc.operationID), trimSpace(st.currentEvent.ID))) return {kResultWrongEvent};
  auto it = st.ticketsByCode.find(code);
  if (it == st.ticketsByCode.end()) return {kResultInvalidTicket};
  Ticket& t = it->second;
  if (!containsFold(items(t.AllowedGates), sc.Gate)) return {kResultWrongGate, &t};

  if (exitMode) {
    if (t.Status == kTicketEntered) {
      noteStatusChange(m, t);
      setTicketStatusLocked(st, t, kTicketExited);
      return {kResultExitRecorded, &t, true};
    }
    if (t.Status == kTicketExited) return {kResultAlreadyExited, &t};
    if (t.Status == kTicketBlocked) return {kResultTicketBlocked, &t};
    return {kResultNotInside, &t};
  }

  if (t.Status == kTicketExited) {
    if (!t.ReentryAllowed) return {kResultReentryNotAllowed, &t};
    noteStatusChange(m, t);
    setTicketStatusLocked(st, t, kTicketEntered);
    return {kResultReentryGranted, &t, true};
  }
  if (t.Status == kTicketUnused) {
    // The ledger is the authority: a ticket restored to "unused" after its admission stays refused.
    if (st.usageByCode.count(t.Code)) return {kResultAlreadyUsed, &t};
    return admitLocked(st, sc, t, now, m);
  }
  if (t.Status == kTicketEntered) return {kResultAlreadyUsed, &t};
  if (t.Status == kTicketBlocked) return {kResultTicketBlocked, &t};
  return {kResultInvalidState, &t};
}

}  // namespace

bool isSuccessfulScanResult(const std::string& result) {
  return result == kResultEntryGranted || result == kResultExitRecorded || result == kResultReentryGranted;
}

Handler scanHandler(GateState& st) {
  return [&st](HttpRequest& req, HttpResponse& res) {
    if (req.method != "POST") {
      writeError(res, 405, "POST required");
      return;
    }
    // The signature covers these bytes exactly; nothing below may alter them.
    const std::string& raw = req.body;
    if (req.bodyTooLarge || raw.size() > static_cast<size_t>(kMaxBodyBytes)) {
      writeError(res, 400, "invalid scan payload");
      return;
    }
    ScanRequest in;
    {
      auto parsed = parseJSON(raw);
      if (!parsed.ok() || fromJSON(*parsed, in, /*allowUnknown=*/true)) {
        writeError(res, 400, "invalid scan payload");
        return;
      }
    }
    const std::string deviceID = trimSpace(in.DeviceID);
    const std::string scanned = trimSpace(in.Code);
    std::string mode = toLowerUnicode(trimSpace(in.Mode));
    if (mode.empty()) mode = "entry";
    if (deviceID.empty() || scanned.empty()) {
      writeError(res, 400, "device_id and code are required");
      return;
    }
    if (!acceptableDeviceID(deviceID)) {
      writeError(res, 400, kDeviceIDRefused);
      return;
    }

    // Counted from here until it joins a batch, so the batch waits for it.
    ScanOnItsWay onItsWay(st);
    // Outlives the lock scope: an exception after joining still gets the batch committed.
    ScanBatchUnwind unwind(st);
    std::shared_ptr<BatchedScan> pending;
    const bool tracing = trace::on();
    const int64_t tracedAt = tracing ? trace::nowMicros() : 0;
    int64_t tracedLocked = 0, tracedDecided = 0;
    {
      // One clock reading for last-seen, the ledger entry and the log entry alike.
      const Time now = st.now().local();
      MutexLock lock(st.stateMu);
      if (tracing) tracedLocked = trace::nowMicros();

      if (st.setupMode.load() || trimSpace(st.currentEvent.ID).empty()) {
        writeError(res, 409, kNoOperation);
        return;
      }
      const std::string& opState = st.appState.Operation.State;
      if (!lifecycleAdmitsScans(opState)) {
        refuseOperation(res, operationRefusalText(opState), opState);
        return;
      }

      auto sit = st.scannersByID.find(deviceID);
      if (sit == st.scannersByID.end()) {
        int64_t count = 0;
        for (const ScanLog& l : st.recentLogs)
          if (l.Device == deviceID && isSuccessfulScanResult(l.Result)) ++count;
        refuseScanner(res, 403, "unknown", count, "scanner not approved");
        return;
      }
      Scanner& sc = sit->second;
      if (sc.Status != kScannerApproved) {
        refuseScanner(res, 403, sc.Status, sc.ScanCount, "scanner not approved");
        return;
      }
      if (Error err = verifyScanSignature(sc, req.header(kDeviceSignatureHeader), deviceID, raw, now)) {
        refuseScanner(res, 401, sc.Status, sc.ScanCount, "scan signature invalid: " + err.message());
        return;
      }

      sc.LastSeen = now;
      sc.RemoteIP = remoteIPOf(req);
      const std::string gate = sc.Gate;

      // Every decided scan writes at least its log row: all of them go into the batch.
      pending = joinScanBatchLocked(st);
      onItsWay.done();
      if (pending) unwind.arm(pending->batch);

      const ResolvedCode rc = resolveScannedCode(st, scanned);
      const std::string code = rc.code.empty() ? normalizeTicketCode(scanned) : rc.code;
      // Who the batch entry is, before any of the scan's writes.
      if (pending) {
        pending->code = code;
        pending->deviceID = sc.DeviceID;
      }
      const auto known = st.ticketsByCode.find(code);
      const std::string statusBefore = known != st.ticketsByCode.end() ? known->second.Status : std::string();
      Decision d = decideLocked(st, sc, rc, code, mode == "exit", now, pending.get());

      if (pending) pending->rows.operationID = st.currentEvent.ID;
      if (d.statusChanged) {
        if (pending) {
          pending->rows.ticketCode = d.ticket->Code;
          pending->rows.ticketStatus = d.ticket->Status;
        } else if (Error err = persistTicketStatusLocked(st, st.currentEvent.ID, d.ticket->Code, d.ticket->Status)) {
          // Memory follows the disk: the change is taken back. An admission
          // stands (its ledger row is in and the ledger decides); an exit or
          // re-entry that was only this change is not claimed.
          setTicketStatusLocked(st, *d.ticket, statusBefore);
          d.statusChanged = false;
          if (!d.counted) d.result = kResultInvalidState;
        }
      }

      if (isSuccessfulScanResult(d.result)) {
        ++sc.ScanCount;
        if (pending) pending->counted = true;
      }

      ScanLog entry;
      entry.Time = formatRFC3339Nano(now);
      entry.Code = code;
      if (d.ticket) {
        entry.Attendee = d.ticket->Attendee;
        entry.TicketType = d.ticket->TicketType;
      }
      entry.Gate = gate;
      entry.Device = sc.DeviceID;
      entry.Result = d.result;
      entry.HMAC = computeLogHMAC(st, entry);
      if (pending) {
        pending->logTime = entry.Time;
        rememberScanLogLocked(st, entry);
        if (d.counted) {
          ScanLog refused = entry;
          refused.Result = kResultAlreadyUsed;
          refused.HMAC = computeLogHMAC(st, refused);
          pending->rows.logIfAlreadyCounted = std::move(refused);
        }
        pending->rows.log = std::move(entry);
      } else {
        // A failed append is already an incident; the decision stands either way.
        appendScanLogLocked(st, entry).ignore();
      }

      st.scannersDirty.store(true);
      if (d.statusChanged) {
        st.pendingHotPathScans.fetch_add(1);
        st.hotPathReason.store("scan_" + d.result);
      }

      if (pending) beforeScanReplyLocked(st);
      json::object reply{
          {"attendee", d.ticket ? d.ticket->Attendee : std::string()},
          {"code", code},
          {"counted_this_scan", d.counted},
          {"gate", gate},
          {"ok", true},
          {"result", d.result},
          {"scan_count", sc.ScanCount},
          {"ticket_status", d.ticket ? d.ticket->Status : std::string()},
          {"ticket_type", d.ticket ? d.ticket->TicketType : std::string()},
          {"usage_count", static_cast<int64_t>(st.usageByCode.size())},
      };
      if (!pending) {
        writeJSON(res, 200, sortedObject(std::move(reply)));
        return;
      }
      pending->reply = std::move(reply);
      if (tracing) tracedDecided = trace::nowMicros();
    }

    // The reply leaves only once its rows are on disk; the lock is free meanwhile.
    unwind.disarm();
    awaitScanBatch(st, *pending);
    if (tracing)
      trace::event("scan", pending->batch, tracedLocked - tracedAt, tracedDecided - tracedLocked,
                   trace::nowMicros() - tracedDecided);
    writeJSON(res, 200, sortedObject(std::move(pending->reply)));
  };
}

}  // namespace wm
