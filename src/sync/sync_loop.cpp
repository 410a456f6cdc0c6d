// The sync loop, one delivery attempt and the classification of failures
// (see sync_loop.h). An attempt copies what it needs under stateMu, releases
// it for the decode and the call, and applies the answer under it again; the
// envelope it sent is removed by id, since a newer snapshot of the same event
// may have replaced it meanwhile.
#include "sync/sync_loop.h"

#include <malloc.h>

#include <algorithm>
#include <mutex>

#include "cloud/account_link.h"
#include "cloud/backoffice_records.h"
#include "cloud/operation_lifecycle.h"
#include "storage/state_files.h"
#include "core/random.h"
#include "core/text.h"
#include "integrity/incidents.h"
#include "integrity/protected_store.h"

namespace wm {

namespace {

// An IPv4 address in dotted form, from either family's text; empty otherwise.
std::string ipv4Form(const std::string& addr) {
  std::string a = toLowerUnicode(addr);
  if (a.rfind("::ffff:", 0) == 0) a = a.substr(7);
  if (a.find(':') != std::string::npos || a.find('.') == std::string::npos) return {};
  return a;
}

bool countsForFingerprint(const std::string& ip) { return !(ip.rfind("127.", 0) == 0 || ip.rfind("169.254.", 0) == 0); }

template <class T>
json::value listOrNull(const List<T>& l) {
  if (!l || l->empty()) return nullptr;
  return toJSON(*l);
}

size_t queueLength(GateState& st) EXCLUDES(st.stateMu) {
  MutexLock lock(st.stateMu);
  return st.syncQueue.size();
}

// What an attempt takes from the state before it lets go of the lock.
struct Attempt {
  std::string url;
  std::string token;
  int64_t counter = 0;
  MachineIdentity id;
  SyncEnvelope envelope;
};

// Builds the request body from the stored payload; an error when it cannot be read.
Result<json::object> requestFor(const Attempt& a) {
  auto payload = a.envelope.Payload.parse();
  if (!payload) return payload.error();
  if (!payload->is_object()) return Error::invalid("payload is not a JSON object");
  if (a.envelope.Kind == kEnvelopeScanEvent) {
    ScanEventSyncPayload p;
    if (Error err = fromJSON(*payload, p)) return err;
    return syncRequestObject(p, a.id, a.counter);
  }
  EventSyncPayload p;
  if (Error err = fromJSON(*payload, p)) return err;
  payload = json::value();  // a large roster is held once at a time, not twice
  return syncRequestObject(p, a.id, a.counter);
}

// The queue file is not written here: the caller writes the image it takes
// right after, once the lock is released.
void applyAcceptedLocked(GateState& st, const std::string& sentID, const WebsiteSyncResponse& answer)
    REQUIRES(st.stateMu) {
  AppState& app = st.appState;
  auto it =
      std::find_if(st.syncQueue.begin(), st.syncQueue.end(), [&](const SyncEnvelope& e) { return e.ID == sentID; });
  if (it != st.syncQueue.end()) st.syncQueue.erase(it);
  applyWebsiteAccountSummaryLocked(st, answer.Account);
  const Time now = st.now();
  app.Account.LastSyncedAt = now;
  app.Account.LastSyncAccepted = answer.AcceptedUsageCount;
  app.Sync.LastSuccess = now;
  app.Sync.LastStatus = "synced to Wickmere website (" + std::to_string(answer.AcceptedUsageCount) + " new usage)";
  app.Sync.PendingCount = static_cast<int64_t>(st.syncQueue.size());
  pruneIntegrityIncidentsLocked(st, answer.IntegrityAckSeq);
  if (answer.OperationState == kOpClosed) {
    closeOperationLocked(st, /*viaSync=*/true);
  } else if (answer.OperationState == kOpLocked) {
    finaliseOperationIntegrityLockedLocked(st);
  }
  saveAppState(st).ignore();
}

}  // namespace

std::string addrFingerprintOf(const std::optional<std::vector<platform::NetInterface>>& ifaces) {
  if (!ifaces) return {};
  std::vector<std::string> addrs;
  for (const platform::NetInterface& i : *ifaces) {
    for (const auto* family : {&i.ipv4, &i.ipv6})
      for (const std::string& a : *family) {
        std::string v4 = ipv4Form(a);
        if (!v4.empty() && countsForFingerprint(v4)) addrs.push_back(std::move(v4));
      }
  }
  std::sort(addrs.begin(), addrs.end());
  addrs.erase(std::unique(addrs.begin(), addrs.end()), addrs.end());
  std::string out;
  for (const std::string& a : addrs) out += (out.empty() ? "" : ",") + a;
  return out;
}

std::string localAddrFingerprint() {
  std::vector<platform::NetInterface> ifaces;
  if (!platform::listInterfaces(ifaces)) return addrFingerprintOf(std::nullopt);
  return addrFingerprintOf(ifaces);
}

json::object syncRequestObject(const EventSyncPayload& p, const MachineIdentity& id, int64_t heartbeatCounter) {
  return json::object{
      {"kind", kEnvelopeEventSnapshot},
      {"schema", p.Schema},
      {"version", p.Version},
      {"reason", p.Reason},
      {"sent_at", p.SentAt},
      {"instance_id", p.InstanceID},
      {"instance_name", p.InstanceName},
      {"event_id", p.EventID},
      {"event_name", p.EventName},
      {"venue", p.Venue},
      {"event_date", p.EventDate},
      {"window_start", p.WindowStart},
      {"window_end", p.WindowEnd},
      {"event_status", p.EventStatus},
      {"marketing_permission", p.MarketingPermission},
      {"unique_admissions", p.UniqueAdmissions},
      {"inside_now", p.InsideNow},
      {"exited", p.Exited},
      {"total_scans", p.TotalScans},
      {"approved_scanners", p.ApprovedScanners},
      {"pending_scanners", p.PendingScanners},
      {"last_activity", p.LastActivity},
      {"gate_summaries", listOrNull(p.GateSummaries)},
      {"usage_entries", listOrNull(p.UsageEntries)},
      {"event", toJSON(p.Event)},
      {"tickets", listOrNull(p.Tickets)},
      {"scanners", listOrNull(p.Scanners)},
      {"machine_hash", id.hash},
      {"machine_name", id.name},
      {"heartbeat_counter", heartbeatCounter},
      {"qr_epoch", p.QREpoch},
      {"integrity_incidents", listOrNull(p.IntegrityIncidents)},
      {"integrity_seq", p.IntegritySeq},
  };
}

json::object syncRequestObject(const ScanEventSyncPayload& p, const MachineIdentity& id, int64_t heartbeatCounter) {
  return json::object{
      {"kind", kEnvelopeScanEvent},
      {"schema", p.Schema},
      {"version", p.Version},
      {"reason", p.Reason},
      {"sent_at", p.SentAt},
      {"instance_id", p.InstanceID},
      {"instance_name", p.InstanceName},
      {"event_id", p.EventID},
      {"scan_entry", toJSON(p.ScanEntry)},
      {"machine_hash", id.hash},
      {"machine_name", id.name},
      {"heartbeat_counter", heartbeatCounter},
      {"qr_epoch", p.QREpoch},
      {"integrity_incidents", listOrNull(p.IntegrityIncidents)},
      {"integrity_seq", p.IntegritySeq},
  };
}

void recordSyncFailure(GateState& st, const std::string& text) {
  MutexLock lock(st.stateMu);
  AppState& app = st.appState;
  app.Account.LastError = text;
  app.Sync.LastStatus = kPendingSyncPrefix + text;
  app.Sync.PendingCount = static_cast<int64_t>(st.syncQueue.size());
  saveAppState(st).ignore();
}

void classifySyncFailure(GateState& st, const CloudStatus& failure) {
  {
    MutexLock lock(st.stateMu);
    if (lockOnIntegrityRefusalLocked(st, failure.text())) return;
  }
  recordSyncFailure(st, failure.text());
}

void trySyncOnce(GateState& st) {
  std::unique_lock<std::mutex> running(st.syncRunMu, std::try_to_lock);
  if (!running.owns_lock()) return;

  Attempt a;
  {
    MutexLock lock(st.stateMu);
    // A credential is held only by an activated machine, which is what "sync enabled" means.
    a.token = deviceCredentialLocked(st);
    if (a.token.empty() || st.syncQueue.empty()) {
      secureZero(a.token);
      return;
    }
    AppState& app = st.appState;
    a.url = cloudURLLocked(st, "/api/client/sync");
    a.counter = ++app.HeartbeatCounter;
    a.id = machineIdentityLocked(st);
    a.envelope = st.syncQueue.front();
    app.Sync.LastAttempt = st.now();
    app.Sync.LastStatus = kStatusSyncing;
    // A counter that is not on disk could come back lower after a restart,
    // which the back office reads as a cloned machine: nothing leaves unsaved.
    if (Error err = saveAppState(st)) {
      secureZero(a.token);
      app.Account.LastError = "save app state: " + err.message();
      app.Sync.LastStatus = kPendingSyncPrefix + app.Account.LastError;
      return;
    }
  }

  const bool scanEvent = a.envelope.Kind == kEnvelopeScanEvent;
  auto body = requestFor(a);
  if (!body) {
    secureZero(a.token);
    recordSyncFailure(
        st, std::string(scanEvent ? "decode scan sync payload: " : "decode sync payload: ") + body.error().message());
    bumpEnvelopeFailureLocked(st, a.envelope.ID, scanEvent ? "decode_scan_event" : "decode_event_snapshot");
    return;
  }

  const json::value request(std::move(*body));
  WebsiteSyncResponse answer;
  CloudStatus call = doCloudJSON("POST", a.url, a.token, &request, &answer);
  secureZero(a.token);
  if (!call.ok()) {
    classifySyncFailure(st, call);
    bumpEnvelopeFailureLocked(st, a.envelope.ID, "worker_rejected");
    return;
  }
  SyncQueueImage img;
  {
    MutexLock lock(st.stateMu);
    applyAcceptedLocked(st, a.envelope.ID, answer);
    img = syncQueueImageLocked(st);
  }
  writeSyncQueueImage(st, img).ignore();  // a failed write is repeated with the next change
}

int drainSyncQueue(GateState& st, int maxDeliveries, std::chrono::steady_clock::time_point deadline) {
  int attempts = 0;
  for (int i = 0; i < maxDeliveries; ++i) {
    const size_t before = queueLength(st);
    if (before == 0 || std::chrono::steady_clock::now() >= deadline) break;
    trySyncOnce(st);
    ++attempts;
    if (queueLength(st) >= before) break;  // failed, skipped, or new envelopes arrived
  }
  return attempts;
}

SyncLoop::SyncLoop(GateState& st, IdleConnectionFlush& pool, SyncLoopOptions opt)
    : st_(st), pool_(pool), opt_(std::move(opt)) {}

SyncLoop::~SyncLoop() { stop(); }

void SyncLoop::start() {
  if (thread_.joinable()) return;
  stopping_ = false;
  thread_ = std::thread([this] { run(); });
}

void SyncLoop::stop() {
  stopping_ = true;
  st_.syncWake.trySignal();  // a token already waiting ends the wait just as well
  if (thread_.joinable()) thread_.join();
}

std::chrono::milliseconds SyncLoop::runPass() {
  const std::string fingerprint = opt_.fingerprint ? opt_.fingerprint() : std::string();
  if (!lastFingerprint_.empty() && fingerprint != lastFingerprint_) {
    pool_.flush();
    MutexLock lock(st_.stateMu);
    st_.appState.Sync.LastStatus = kStatusNetworkChanged;
    saveAppState(st_).ignore();
  }
  std::optional<OwedSnapshot> owed;
  {
    MutexLock lock(st_.stateMu);
    owed = takeOwedSnapshotLocked(st_);
    flushScannersDirtyLocked(st_);
    // A quiet door commits nothing, so incidents of a full disk are saved here.
    if (st_.protectedSaveOwed.load()) saveProtectedState(st_).ignore();
  }
  const bool snapshot = owed.has_value();
  if (owed) queueOwedSnapshot(st_, std::move(*owed));
  owed.reset();
  const int delivered = drainSyncQueue(st_, kSyncDeliveriesPerPass);
  // Encoding and sending a snapshot of a large event takes a few hundred
  // megabytes for a moment, spread over the allocator's arenas; given back
  // here, the device's resident memory follows its data, not its peak.
  if (snapshot || delivered > 0) ::malloc_trim(0);
  if (opt_.refreshAccount) opt_.refreshAccount();
  if (opt_.retryPendingEnd) opt_.retryPendingEnd();
  bool busy = false;
  {
    MutexLock lock(st_.stateMu);
    busy = !st_.syncQueue.empty() || st_.appState.Operation.State == kOpEndedPendingSync;
  }
  lastFingerprint_ = fingerprint;
  ++passes_;
  return busy ? opt_.busyWait : opt_.idleWait;
}

void SyncLoop::run() {
  while (!stopping_) {
    const auto wait = runPass();
    if (stopping_) break;
    st_.syncWake.waitFor(std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count());
  }
}

}  // namespace wm
