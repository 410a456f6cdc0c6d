// The end route, the end report and its retry (see operation_end.h). The
// unique admissions are counted once, under the lock that froze the
// operation, so the report, the last snapshot and the archive agree.
#include "cloud/operation_end.h"

#include "cloud/account_link.h"
#include "cloud/operation_lifecycle.h"
#include "cloud/prepare.h"
#include "storage/state_files.h"
#include "core/request.h"
#include "core/text.h"
#include "sync/sync_loop.h"
#include "sync/sync_queue.h"

namespace wm {

namespace {

// The route's optional body; anything unreadable means "no reason, no flag".
struct OperationEndBody {
  std::string Reason;
  bool IntegrityLocked = false;
};

// The report as it stands now: the operation id (the event's when the
// lifecycle has none), the unique admissions as both counts, the identity.
ClientOperationEndRequest endReportLocked(GateState& st, const std::string& reason, bool integrityLocked)
    REQUIRES(st.stateMu) {
  OperationLifecycle& op = st.appState.Operation;
  ClientOperationEndRequest r;
  r.OperationID = op.OperationID.empty() ? st.currentEvent.ID : op.OperationID;
  r.UniqueAdmissions = static_cast<int64_t>(st.usageByCode.size());
  r.ConsumedAdmissions = r.UniqueAdmissions;
  r.IntegrityLocked = integrityLocked;
  r.ClientEndReason = reason;
  const MachineIdentity id = machineIdentityLocked(st);
  r.MachineHash = id.hash;
  r.MachineName = id.name;
  return r;
}

bool hasIncidentsLocked(const GateState& st) REQUIRES(st.stateMu) {
  return !items(st.appState.IntegrityIncidents).empty();
}

void writeEndReply(HttpResponse& res, int status, const std::string& state, const std::string& message, GateState& st)
    REQUIRES(st.stateMu) {
  json::object o{{"ok", true}, {"operation_state", state}, {"machine", prepareMachineStatusLocked(st)}};
  if (!message.empty()) o["message"] = message;
  writeJSON(res, status, sortedObject(std::move(o)));
}

}  // namespace

}  // namespace wm

namespace wm {
template <>
struct JsonForm<OperationEndBody> {
  static constexpr auto members = std::make_tuple(member("reason", &OperationEndBody::Reason),
                                                  member("integrity_locked", &OperationEndBody::IntegrityLocked));
};
}  // namespace wm

namespace wm {

CloudStatus reportOperationEnd(GateState& st, const ClientOperationEndRequest& report,
                               ClientOperationEndResponse& answer) {
  std::string token, url;
  {
    MutexLock lock(st.stateMu);
    token = deviceCredentialLocked(st);
    if (token.empty()) return CloudStatus::fail(Error::invalid(kEndNotLinked));
    url = cloudURLLocked(st, "/api/client/operation/end");
  }
  CloudStatus call = doCloudJSON("POST", url, token, &report, &answer);
  secureZero(token);
  return call;
}

int endOperationDrainQueue(GateState& st, std::chrono::milliseconds budget, int maxDeliveries) {
  return drainSyncQueue(st, maxDeliveries, std::chrono::steady_clock::now() + budget);
}

Handler endOperationHandler(GateState& st) {
  return [&st](HttpRequest& req, HttpResponse& res) {
    OperationEndBody body;
    if (decodeJSONWithLimit(req, body, kMaxBodyBytes, true)) body = OperationEndBody{};

    ClientOperationEndRequest report;
    {
      MutexLock lock(st.stateMu);
      const OperationLifecycle& op = st.appState.Operation;
      if (st.currentEvent.ID.empty() || op.State.empty())
        return writeError(res, 409, "no operation is currently running");
      if (op.State == kOpClosed) return writeEndReply(res, 200, kOpClosed, "", st);

      std::string reason = trimSpace(body.Reason);
      if (reason.empty()) reason = kDefaultEndReason;
      const bool integrityLocked = body.IntegrityLocked || hasIncidentsLocked(st);
      freezeOperationLocallyLocked(st, reason);
      // The last snapshot settles scans still waiting for their commit, so the
      // count reported below is read after it.
      queueSyncLocked(st, "operation_ended");
      if (st.appState.Operation.OperationID.empty()) st.appState.Operation.OperationID = st.currentEvent.ID;
      report = endReportLocked(st, reason, integrityLocked);
      st.appState.Operation.LastFinalSyncAt = st.now();
      saveAppState(st).ignore();
    }

    endOperationDrainQueue(st, kEndDrainBudget, kEndDrainMaxDeliveries);
    ClientOperationEndResponse answer;
    CloudStatus call = reportOperationEnd(st, report, answer);

    MutexLock lock(st.stateMu);
    AppState& app = st.appState;
    if (call.ok() && answer.OperationState == kOpClosed) {
      closeOperationLocked(st, /*viaSync=*/false);
      return writeEndReply(res, 200, kOpClosed, "", st);
    }
    if (call.ok() && answer.OperationState == kOpLocked) {
      finaliseIntegrityLockLocked(st);
      return writeEndReply(res, 200, kOpLocked, kStatusLocked, st);
    }
    app.Sync.LastStatus = kStatusEndPending;
    if (!call.ok()) app.Operation.SyncAccepted = false;
    saveAppState(st).ignore();
    // A loop that was idle would retry only after its 45 s wait; woken, it
    // sees the pending end and retries every 3 s from now on.
    st.syncWake.trySignal();
    writeEndReply(res, 202, kOpEndedPendingSync, kEndPendingReply, st);
  };
}

void retryPendingOperationEnd(GateState& st) {
  ClientOperationEndRequest report;
  {
    MutexLock lock(st.stateMu);
    // A credential is held only by an activated machine, which is what "sync enabled" means.
    if (st.appState.Operation.State != kOpEndedPendingSync || deviceCredentialLocked(st).empty()) return;
    if (st.appState.Operation.OperationID.empty() && st.currentEvent.ID.empty()) return;
    std::string reason = trimSpace(st.appState.Operation.ClientEndReason);
    if (reason.empty()) reason = kDefaultEndReason;
    report = endReportLocked(st, reason, hasIncidentsLocked(st));
    st.appState.Operation.LastFinalSyncAt = st.now();
    saveAppState(st).ignore();
  }

  ClientOperationEndResponse answer;
  CloudStatus call = reportOperationEnd(st, report, answer);

  MutexLock lock(st.stateMu);
  if (!call.ok()) {
    lockOnIntegrityRefusalLocked(st, call.text());  // any other failure waits for the next pass
    return;
  }
  if (answer.OperationState == kOpClosed) {
    closeOperationLocked(st, /*viaSync=*/false);
  } else if (answer.OperationState == kOpLocked) {
    finaliseIntegrityLockLocked(st);
  }
}

}  // namespace wm
