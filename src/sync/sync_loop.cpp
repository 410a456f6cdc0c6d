// The sync loop, one delivery attempt and the classification of failures
// (see sync_loop.h). An attempt copies what it needs under stateMu, releases
// it for the decode and the call, and applies the answer under it again; the
// envelope it sent is removed by id, since a newer snapshot of the same event
// may have replaced it meanwhile.
#include "sync/sync_loop.h"

#include "core/trace.h"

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

// The event snapshot's request as a record, so its tens of megabytes are
// written straight from the lists instead of through a tree. It is the
// payload with the sender's identity and kind beside it, and it sends every
// member, empty or not.
struct EventSyncRequest : EventSyncPayload {
  std::string Kind = kEnvelopeEventSnapshot;
  std::string MachineHash, MachineName;
};

}  // namespace

template <>
struct JsonForm<EventSyncRequest> {
  using R = EventSyncRequest;
  static constexpr auto& payload = JsonForm<EventSyncPayload>::members;
  // The identity goes where the back office has always read it, before the counter.
  static constexpr size_t identityAt = memberIndex(payload, "heartbeat_counter");
  static_assert(identityAt < std::tuple_size_v<std::remove_cvref_t<decltype(payload)>>);
  static constexpr auto members = std::tuple_cat(
      std::make_tuple(member("kind", &R::Kind)), memberSlice<0, identityAt>(payload, 0),
      std::make_tuple(member("machine_hash", &R::MachineHash), member("machine_name", &R::MachineName)),
      memberSlice<identityAt, std::tuple_size_v<std::remove_cvref_t<decltype(payload)>>>(payload, 0));
};

namespace {

// Lists that are empty go as null, like lists never filled.
template <class T>
void nullWhenEmpty(List<T>& l) {
  if (l && l->empty()) l.reset();
}

// Takes the payload whole (its lists are moved, not copied).
EventSyncRequest eventSyncRequest(EventSyncPayload&& p, const MachineIdentity& id, int64_t heartbeatCounter) {
  EventSyncRequest r;
  static_cast<EventSyncPayload&>(r) = std::move(p);
  nullWhenEmpty(r.GateSummaries);
  nullWhenEmpty(r.UsageEntries);
  nullWhenEmpty(r.Tickets);
  nullWhenEmpty(r.Scanners);
  nullWhenEmpty(r.IntegrityIncidents);
  r.MachineHash = id.hash;
  r.MachineName = id.name;
  r.HeartbeatCounter = heartbeatCounter;
  return r;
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

// A snapshot's payload with its two long lists cut out of the text: `rest`
// holds every other member (the lists as null), the lists stay where they are.
struct PayloadCut {
  std::string rest;
  std::string_view usage = "null", tickets = "null";
};

Result<PayloadCut> cutRowLists(std::string_view t) {
  const auto unreadable = [] { return Error::invalid("payload is not a JSON object"); };
  PayloadCut cut;
  size_t i = skipJSONSpace(t, 0);
  if (i >= t.size() || t[i] != '{') return unreadable();
  size_t copied = 0;  // what of the text is in `rest` already
  for (i = skipJSONSpace(t, i + 1); i < t.size() && t[i] != '}';) {
    const size_t keyEnd = t[i] == '"' ? endOfJSONValue(t, i) : std::string_view::npos;
    if (keyEnd == std::string_view::npos) return unreadable();
    const std::string_view key = t.substr(i + 1, keyEnd - i - 2);
    i = skipJSONSpace(t, keyEnd);
    if (i >= t.size() || t[i] != ':') return unreadable();
    const size_t begin = skipJSONSpace(t, i + 1);
    const size_t end = endOfJSONValue(t, begin);
    if (end == std::string_view::npos) return unreadable();
    std::string_view* list = key == "usage_entries" ? &cut.usage : key == "tickets" ? &cut.tickets : nullptr;
    if (list) {
      *list = t.substr(begin, end - begin);
      if (*list != "null" && list->front() != '[') return Error::invalid(std::string(key) + ": expected a list");
      cut.rest.append(t.substr(copied, begin - copied));
      cut.rest += "null";
      copied = end;
    }
    i = skipJSONSpace(t, end);
    if (i < t.size() && t[i] == ',') i = skipJSONSpace(t, i + 1);
  }
  if (i >= t.size()) return unreadable();
  cut.rest.append(t.substr(copied));
  return cut;
}

// A list cut out of the payload, written into the request as it stands; null
// when empty (as the request sends an empty list).
jsonform_detail::MemberWriter listAsItStands(std::string_view list) {
  return [list](std::string& out) {
    if (list == "null" || skipJSONSpace(list, 1) + 1 == list.size())
      out += "null";
    else
      out += list;
    return true;
  };
}

// The request body from the stored payload; an error when it cannot be read.
// A snapshot's roster and ledger (tens of megabytes at a large event) go from
// the payload's text into the body as they stand: the queue's text is what
// the encoder wrote, in the request's own form. Only the rest of the payload
// is parsed, into an arena that goes as a whole.
Result<std::string> requestFor(const Attempt& a) {
  const std::string& text = a.envelope.Payload.text();
  json::monotonic_resource arena;
  if (a.envelope.Kind == kEnvelopeScanEvent) {
    auto payload = parseJSON(text, json::storage_ptr(&arena));
    if (!payload.ok()) return payload.error();
    if (!payload->is_object()) return Error::invalid("payload is not a JSON object");
    ScanEventSyncPayload scan;
    if (Error err = fromJSON(*payload, scan)) return err;
    return encodeJSON(syncRequestObject(scan, a.id, a.counter));
  }
  auto cut = cutRowLists(text);
  if (!cut.ok()) return cut.error();
  auto payload = parseJSON(cut->rest, json::storage_ptr(&arena));
  if (!payload.ok()) return payload.error();
  if (!payload->is_object()) return Error::invalid("payload is not a JSON object");
  EventSyncPayload event;
  if (Error err = fromJSON(*payload, event)) return err;
  const jsonform_detail::MemberWriters lists{{"usage_entries", listAsItStands(cut->usage)},
                                             {"tickets", listAsItStands(cut->tickets)}};
  return encodeJSONWith(eventSyncRequest(std::move(event), a.id, a.counter), lists, text.size() + 1024);
}

// No file is written here: the caller writes the application state staged
// here and the queue's image it takes right after, once the lock is released.
Result<StoreStage> applyAcceptedLocked(GateState& st, const std::string& sentID, const WebsiteSyncResponse& answer)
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
    finaliseIntegrityLockLocked(st);
  }
  return stageAppStateLocked(st);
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
  EventSyncPayload copy = p;
  json::value v = toJSON(eventSyncRequest(std::move(copy), id, heartbeatCounter));
  return std::move(v.as_object());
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
  // Offline, this comes at every pass: the door does not wait for its write.
  Result<StoreStage> stage = StoreStage{};
  {
    MutexLock lock(st.stateMu);
    AppState& app = st.appState;
    app.Account.LastError = text;
    app.Sync.LastStatus = kPendingSyncPrefix + text;
    app.Sync.PendingCount = static_cast<int64_t>(st.syncQueue.size());
    stage = stageAppStateLocked(st);
  }
  writeStagedStore(st, stage).ignore();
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
  Result<StoreStage> stage = StoreStage{};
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
    stage = stageAppStateLocked(st);
  }
  // A counter that is not on disk could come back lower after a restart,
  // which the back office reads as a cloned machine: nothing leaves unsaved.
  Error saved = writeStagedStore(st, stage);
  if (saved) {
    secureZero(a.token);
    MutexLock lock(st.stateMu);
    AppState& app = st.appState;
    app.Account.LastError = "save app state: " + saved.message();
    app.Sync.LastStatus = kPendingSyncPrefix + app.Account.LastError;
    return;
  }

  const bool scanEvent = a.envelope.Kind == kEnvelopeScanEvent;
  auto body = requestFor(a);
  if (!body.ok()) {
    secureZero(a.token);
    recordSyncFailure(
        st, std::string(scanEvent ? "decode scan sync payload: " : "decode sync payload: ") + body.error().message());
    bumpEnvelopeFailureLocked(st, a.envelope.ID, scanEvent ? "decode_scan_event" : "decode_event_snapshot");
    return;
  }

  WebsiteSyncResponse answer;
  CloudStatus call =
      doCloudJSONText("POST", a.url, a.token, &*body, [&answer](json::value& v) { return fromJSON(v, answer); });
  secureZero(a.token);
  if (!call.ok()) {
    classifySyncFailure(st, call);
    bumpEnvelopeFailureLocked(st, a.envelope.ID, "worker_rejected");
    return;
  }
  SyncQueueImage img;
  {
    MutexLock lock(st.stateMu);
    stage = applyAcceptedLocked(st, a.envelope.ID, answer);
    img = syncQueueImageLocked(st);
  }
  // A failed write is repeated with the next change.
  writeStagedStore(st, stage).ignore();
  writeSyncQueueImage(st, img).ignore();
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
  std::optional<ScannersImage> scanners;
  std::optional<Result<StoreStage>> store;
  {
    MutexLock lock(st_.stateMu);
    owed = takeOwedSnapshotLocked(st_);
    if (st_.scannersDirty.exchange(false)) scanners = scannersImageLocked(st_);
    // A quiet door commits nothing, so incidents of a full disk are saved here.
    if (st_.protectedSaveOwed.load()) store = stageProtectedStateLocked(st_);
  }
  // Written after the lock, as every file of the pass is.
  if (store) writeStagedStore(st_, *store).ignore();
  if (scanners) writeScannersImage(st_, *scanners).ignore();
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
  // Reading and encoding a large event's snapshot takes a core for a second
  // or more; the scans at the door come first, the back office can wait.
  platform::lowerThisThreadsPriority();
  trace::nameThread("sync");
  while (!stopping_) {
    const int64_t t0 = trace::on() ? trace::nowMicros() : 0;
    const auto wait = runPass();
    if (t0) trace::event("syncpass", 0, trace::nowMicros() - t0);
    if (stopping_) break;
    st_.syncWake.waitFor(std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count());
  }
}

}  // namespace wm
