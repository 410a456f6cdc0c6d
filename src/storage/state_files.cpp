#include "storage/state_files.h"

#include <algorithm>
#include <cstdio>

#include "core/door_counts.h"
#include "core/random.h"
#include "core/text.h"
#include "integrity/incidents.h"
#include "integrity/manifests.h"
#include "integrity/protected_store.h"
#include "storage/files.h"
#include "storage/local_db.h"

namespace wm {

std::string fallbackCloudBaseURL(const GateState& st) {
  return st.defaultCloudBaseURL.empty() ? std::string(kDefaultCloudBaseURL) : st.defaultCloudBaseURL;
}

void refreshSyncStateLocked(GateState& st) {
  AppState& a = st.appState;
  a.CloudBaseURL = trimSpace(a.CloudBaseURL);
  if (a.CloudBaseURL.empty()) a.CloudBaseURL = fallbackCloudBaseURL(st);
  a.Sync.Enabled =
      a.Account.Activated && (!a.Account.ActivationToken.empty() || !a.Account.OperationDeviceToken.empty());
  a.Sync.PendingCount = static_cast<int64_t>(st.syncQueue.size());
}

Result<StoreStage> stageAppStateLocked(GateState& st) {
  refreshSyncStateLocked(st);
  return stageProtectedStateLocked(st, encodeJSONIndent(toJSON(st.appState)));
}

Error saveAppState(GateState& st) { return writeStagedStore(st, stageAppStateLocked(st)); }

namespace {

// After a file the anchors cover was written outside the lock: its manifest
// taken and the store saved (with app_state.json when asked), their write
// after the lock too.
Error anchorWrittenFile(GateState& st, bool withAppState, std::string_view name, uint64_t version,
                        const std::string& manifest) EXCLUDES(st.stateMu) {
  Result<StoreStage> stage = StoreStage{};
  {
    MutexLock lock(st.stateMu);
    settleFileManifestLocked(st, name, version, manifest);
    recomputeManifestAnchorsLocked(st, /*save=*/false);
    stage = withAppState ? stageAppStateLocked(st) : stageProtectedStateLocked(st);
  }
  return writeStagedStore(st, stage);
}

std::string pathIn(const GateState& st, const char* name) { return joinPath(st.appDir, name); }

// The first step of every write of a state file (see manifests.h): the store
// knows the manifest the file is about to have before the file is renamed
// into place. Without a key there is nothing to announce.
Error announceLocked(GateState& st, std::string_view name, uint64_t version, const std::string& manifest)
    REQUIRES(st.stateMu) {
  if (manifest.empty()) return Error::none();
  announceFileManifestLocked(st, name, version, manifest);
  return saveProtectedState(st);
}

// The same from outside the lock, the store's write after it.
Error announce(GateState& st, std::string_view name, uint64_t version, const std::string& manifest)
    EXCLUDES(st.stateMu) {
  if (manifest.empty()) return Error::none();
  Result<StoreStage> stage = StoreStage{};
  {
    MutexLock lock(st.stateMu);
    announceFileManifestLocked(st, name, version, manifest);
    stage = stageProtectedStateLocked(st);
  }
  return writeStagedStore(st, stage);
}

// The values of a table sorted by one of their texts: sorted as pointers, then
// copied once, since a table is large and a value is many texts.
template <class V>
std::vector<V> sortedValues(const std::unordered_map<std::string, V>& table, std::string V::*by) {
  std::vector<const V*> order;
  order.reserve(table.size());
  for (const auto& [key, v] : table) order.push_back(&v);
  std::sort(order.begin(), order.end(), [by](const V* a, const V* b) { return a->*by < b->*by; });
  std::vector<V> out;
  out.reserve(order.size());
  for (const V* v : order) out.push_back(*v);
  return out;
}

bool oneOf(const std::string& v, std::initializer_list<const char*> allowed) {
  return std::any_of(allowed.begin(), allowed.end(), [&](const char* a) { return v == a; });
}

// Reads and parses a file; nullopt when it is unreadable or not JSON.
std::optional<json::value> readJSONFile(const std::string& path) {
  auto content = readFile(path);
  if (!content.ok()) return std::nullopt;
  auto parsed = parseJSON(*content);
  if (!parsed.ok()) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace

void loadEvent(GateState& st) {
  st.currentEvent = EventConfig{};
  auto v = readJSONFile(pathIn(st, "event.json"));
  if (!v) return;
  // A member of the wrong type is skipped; the others are kept.
  fromJSON(*v, st.currentEvent).ignore();
  EventConfig& ev = st.currentEvent;
  if (!oneOf(ev.Status, {"draft", "active", "completed"})) ev.Status = "draft";
  if (!oneOf(ev.MarketingPermission, {"public", "private", "anonymized"})) ev.MarketingPermission = "private";
  ev.Gates = uniqueTrimmed(items(ev.Gates));
  if (ev.Gates->empty()) ev.Gates = std::vector<std::string>{kDefaultGate};
}

Error saveEventLocked(GateState& st) {
  st.currentEvent.UpdatedAt = st.now();
  const std::string bytes = encodeJSONIndent(toJSON(st.currentEvent));
  const uint64_t version = ++st.eventVersion;
  std::string key = integrityMACKey(st);
  const std::string manifest = computeBytesHMAC(key, "event", bytes);
  Error err = announceLocked(st, "event", version, manifest);
  if (!err) err = writeFileAtomic(pathIn(st, "event.json"), bytes, 0600);
  if (!err) {
    rememberFileManifest(key, "event", pathIn(st, "event.json"), manifest, bytes.size());
    settleFileManifestLocked(st, "event", version, manifest);
  }
  secureZero(key);
  if (err) return err;
  recomputeManifestAnchorsLocked(st);
  return Error::none();
}

void loadScanners(GateState& st) {
  auto content = readFile(pathIn(st, "scanners.json"));
  if (!content.ok()) {
    if (content.error().isNotFound()) st.scannersByID.clear();
    return;
  }
  auto parsed = parseJSON(*content);
  if (!parsed.ok()) return;
  std::unordered_map<std::string, Scanner> table;
  std::vector<Scanner> list;
  if (!fromJSON(*parsed, list)) {
    for (auto& s : list) table[s.DeviceID] = std::move(s);
  } else {
    if (!parsed->is_object()) return;
    for (const auto& kv : parsed->get_object()) {
      if (kv.value().is_null()) continue;
      Scanner s;
      if (fromJSON(kv.value(), s)) return;  // neither form: keep the table as it is
      if (s.DeviceID.empty()) s.DeviceID = std::string(kv.key());
      table[s.DeviceID] = std::move(s);
    }
  }
  for (auto& [id, s] : table)
    if (!oneOf(s.Status, {kScannerPending, kScannerApproved, kScannerDeclined, kScannerBlocked}))
      s.Status = kScannerPending;
  st.scannersByID = std::move(table);
}

FileImage::~FileImage() { secureZero(key); }

namespace {

void takeFileImageLocked(GateState& st, FileImage& img, uint64_t version, const char* file) REQUIRES(st.stateMu) {
  img.version = version;
  img.path = pathIn(st, file);
  img.key = integrityMACKey(st);
}

// Writes an image's bytes unless a newer image of the file is on disk already
// (`written`, guarded by the file's own lock); tells whether it wrote them.
// `manifest` is that of the bytes, taken for their announcement.
Result<bool> writeIfNewer(const FileImage& img, uint64_t& written, std::string_view name, std::string_view bytes,
                          const std::string& manifest) {
  if (img.version <= written) return false;
  if (Error err = writeFileAtomic(img.path, bytes, 0600)) return err;
  written = img.version;
  // The anchor is taken from the bytes just written, so the recomputation
  // that follows does not read the file back.
  rememberFileManifest(img.key, name, img.path, manifest, bytes.size());
  return true;
}

// An image written from outside the lock, with its announcement before it;
// `write` writes it under the file's own lock unless a newer image is there.
// Tells whether it was written; the caller anchors it.
template <class Write>
Result<bool> writeImageAnnounced(GateState& st, const FileImage& img, std::string_view name,
                                 const std::string& manifest, Write write) EXCLUDES(st.stateMu) {
  if (Error err = announce(st, name, img.version, manifest)) return err;
  Result<bool> wrote = write();
  if (wrote.ok() && !*wrote && !manifest.empty()) {
    MutexLock lock(st.stateMu);
    withdrawFileManifestLocked(st, name, img.version);
  }
  return wrote;
}

// The same with the lock held throughout.
template <class Write>
Result<bool> writeImageAnnouncedLocked(GateState& st, const FileImage& img, std::string_view name,
                                       const std::string& manifest, Write write) REQUIRES(st.stateMu) {
  if (Error err = announceLocked(st, name, img.version, manifest)) return err;
  Result<bool> wrote = write();
  if (wrote.ok()) {
    if (*wrote)
      settleFileManifestLocked(st, name, img.version, manifest);
    else
      withdrawFileManifestLocked(st, name, img.version);
  }
  return wrote;
}

}  // namespace

ScannersImage scannersImageLocked(GateState& st) {
  // Scan counts of scans still waiting for their group commit are settled
  // first: the file must not count what a failed commit takes back.
  if (st.localDB) st.localDB->conn.settlePendingWrites();
  ScannersImage img;
  takeFileImageLocked(st, img, ++st.scannersVersion, "scanners.json");
  img.bytes = encodeJSONIndent(toJSON(scannerSliceLocked(st)));
  st.scannersSavedAt = st.now();
  return img;
}

Error saveScannersLocked(GateState& st) {
  const ScannersImage img = scannersImageLocked(st);
  const std::string manifest = computeBytesHMAC(img.key, "scanners", img.bytes);
  auto written = writeImageAnnouncedLocked(st, img, "scanners", manifest, [&]() -> Result<bool> {
    MutexLock file(st.scannersFileMu);
    return writeIfNewer(img, st.scannersWritten, "scanners", img.bytes, manifest);
  });
  if (!written.ok()) return written.error();
  recomputeManifestAnchorsLocked(st);
  return Error::none();
}

Error writeScannersImage(GateState& st, const ScannersImage& img) {
  const std::string manifest = computeBytesHMAC(img.key, "scanners", img.bytes);
  Result<bool> written = writeImageAnnounced(st, img, "scanners", manifest, [&]() -> Result<bool> {
    MutexLock file(st.scannersFileMu);
    return writeIfNewer(img, st.scannersWritten, "scanners", img.bytes, manifest);
  });
  Error err = !written.ok() ? written.error()
              : *written      ? anchorWrittenFile(st, /*withAppState=*/false, "scanners", img.version, manifest)
                              : Error::none();
  // The records in memory stay authoritative: the next sync pass writes them.
  if (err) st.scannersDirty.store(true);
  return err;
}

namespace {

// The file's frame with every payload written as null, and the payloads' texts
// in the order of the envelopes; none when the text has no such shape.
std::optional<std::string> cutPayloads(std::string_view file, std::vector<std::string_view>& payloads) {
  static constexpr std::string_view kKey = "\"payload\": ";
  std::string frame;
  size_t from = 0;
  for (size_t at = file.find(kKey); at != std::string_view::npos; at = file.find(kKey, from)) {
    const size_t begin = at + kKey.size();
    const size_t end = endOfJSONValue(file, begin);
    if (end == std::string_view::npos) return std::nullopt;
    payloads.push_back(file.substr(begin, end - begin));
    frame.append(file.substr(from, begin - from));
    frame += "null";
    from = end;
  }
  frame.append(file.substr(from));
  return frame;
}

}  // namespace

void loadSyncQueue(GateState& st) {
  st.syncQueue.clear();
  auto content = readFile(pathIn(st, "sync_queue.json"));
  if (!content.ok()) return;
  std::string problem;
  // Each payload is the compact text the queue kept (see encodeSyncQueueFile):
  // it is taken back as it stands, checked but never built into a tree (tens
  // of megabytes at a large event); only the frame around them is parsed.
  std::vector<std::string_view> payloads;
  const auto frame = cutPayloads(*content, payloads);
  auto parsed = parseJSON(frame ? std::string_view(*frame) : std::string_view(*content));
  if (!parsed.ok()) {
    problem = parsed.error().message();
  } else if (Error err = fromJSON(*parsed, st.syncQueue)) {
    problem = err.message();
  } else if (frame && payloads.size() == st.syncQueue.size()) {
    for (size_t i = 0; i < payloads.size() && problem.empty(); ++i) {
      if (Error err = checkJSONValue(payloads[i]))
        problem = "payload of envelope " + std::to_string(i + 1) + ": " + err.message();
      else
        st.syncQueue[i].Payload = JsonText::ofEncoded(std::string(payloads[i]));
    }
  } else if (frame && !payloads.empty()) {
    problem = "payloads do not match the envelopes";
  }
  if (!problem.empty()) {
    st.syncQueue.clear();
    recordIntegrityIncidentLocked(
        st, "sync_queue_decode_failed",
        "sync_queue.json could not be JSON-decoded; pending envelopes were not recovered: " + problem);
  }
}

std::string encodeSyncQueueFile(const std::vector<SyncEnvelope>& queue) {
  // The envelopes are written in the indented form of every state file, each
  // payload as the compact text it is kept in: encoding tens of megabytes of
  // roster again at every save of the queue is what this spares.
  std::vector<SyncEnvelope> bare;
  bare.reserve(queue.size());
  for (const SyncEnvelope& e : queue) {
    SyncEnvelope b = e;
    b.Payload = JsonText();
    bare.push_back(std::move(b));
  }
  const std::string frame = encodeJSONIndent(toJSON(bare));
  // Every envelope has one "payload" member, written as null here; a quote
  // inside a text is escaped, so the key with its quotes occurs nowhere else.
  static constexpr std::string_view kSlot = "\"payload\": null";
  std::string out;
  size_t total = frame.size();
  for (const SyncEnvelope& e : queue) total += e.Payload.text().size();
  out.reserve(total);
  size_t from = 0;
  for (const SyncEnvelope& e : queue) {
    const size_t at = frame.find(kSlot, from);
    if (at == std::string::npos) break;  // cannot happen: one slot per envelope
    out.append(frame, from, at - from);
    out.append("\"payload\": ");
    out.append(e.Payload.text());
    from = at + kSlot.size();
  }
  out.append(frame, from, std::string::npos);
  return out;
}

SyncQueueImage syncQueueImageLocked(GateState& st) {
  st.appState.Sync.PendingCount = static_cast<int64_t>(st.syncQueue.size());
  SyncQueueImage img;
  takeFileImageLocked(st, img, ++st.syncQueueVersion, "sync_queue.json");
  img.envelopes = st.syncQueue;
  return img;
}

namespace {

// Looked at before the encoding: tens of megabytes not encoded for nothing.
bool queueImageStale(GateState& st, const SyncQueueImage& img) EXCLUDES(st.syncQueueFileMu) {
  MutexLock file(st.syncQueueFileMu);
  return img.version <= st.syncQueueWritten;
}

}  // namespace

Error saveSyncQueueLocked(GateState& st) {
  const SyncQueueImage img = syncQueueImageLocked(st);
  if (!queueImageStale(st, img)) {
    const std::string bytes = encodeSyncQueueFile(img.envelopes);
    const std::string manifest = computeBytesHMAC(img.key, "queue", bytes);
    auto written = writeImageAnnouncedLocked(st, img, "queue", manifest, [&]() -> Result<bool> {
      MutexLock file(st.syncQueueFileMu);
      return writeIfNewer(img, st.syncQueueWritten, "queue", bytes, manifest);
    });
    if (!written.ok()) return written.error();
  }
  recomputeManifestAnchorsLocked(st, /*save=*/false);
  return saveAppState(st);
}

Error writeSyncQueueImage(GateState& st, const SyncQueueImage& img) {
  if (queueImageStale(st, img)) return Error::none();
  const std::string bytes = encodeSyncQueueFile(img.envelopes);
  const std::string manifest = computeBytesHMAC(img.key, "queue", bytes);
  auto written = writeImageAnnounced(st, img, "queue", manifest, [&]() -> Result<bool> {
    MutexLock file(st.syncQueueFileMu);
    return writeIfNewer(img, st.syncQueueWritten, "queue", bytes, manifest);
  });
  if (!written.ok()) return written.error();
  if (!*written) return Error::none();  // a newer image was written and anchored by its writer
  // With app_state.json, which holds the queue's length.
  return anchorWrittenFile(st, /*withAppState=*/true, "queue", img.version, manifest);
}

Ticket normalizeTicket(const GateState& st, const std::string& code, const std::string& attendee,
                       const std::string& email, const std::string& phone, const std::string& ticketType,
                       const std::string& status, const std::vector<std::string>& allowedGates, bool reentryAllowed) {
  Ticket t;
  t.Code = normalizeTicketCode(code);
  t.Attendee = trimSpace(attendee);
  if (t.Attendee.empty()) t.Attendee = t.Code;
  t.Email = trimSpace(email);
  t.Phone = trimSpace(phone);
  t.TicketType = trimSpace(ticketType);
  t.Status = toLowerUnicode(trimSpace(status));
  if (!oneOf(t.Status, {kTicketUnused, kTicketEntered, kTicketExited, kTicketBlocked})) t.Status = kTicketUnused;
  t.AllowedGates = uniqueTrimmed(allowedGates);
  if (t.AllowedGates->empty()) t.AllowedGates = items(st.currentEvent.Gates);
  t.ReentryAllowed = reentryAllowed;
  return t;
}

void loadTicketsLegacy(GateState& st) {
  st.ticketsByCode.clear();
  invalidateDoorCountsLocked(st);
  auto v = readJSONFile(pathIn(st, "tickets.json"));
  if (!v) return;
  std::vector<Ticket> list;
  if (fromJSON(*v, list)) {
    list.clear();
    if (!v->is_object()) return;
    for (const auto& kv : v->get_object()) {
      if (kv.value().is_null()) continue;
      Ticket t;
      if (fromJSON(kv.value(), t)) return;
      list.push_back(std::move(t));
    }
  }
  for (const auto& t : list) {
    Ticket n = normalizeTicket(st, t.Code, t.Attendee, t.Email, t.Phone, t.TicketType, t.Status, items(t.AllowedGates),
                               t.ReentryAllowed);
    std::string key = n.Code;
    st.ticketsByCode[key] = std::move(n);
  }
}

void loadUsageLedgerLegacy(GateState& st) {
  st.usageByCode.clear();
  invalidateDoorCountsLocked(st);
  auto v = readJSONFile(pathIn(st, "usage_ledger.json"));
  if (!v) return;
  std::vector<UsageLedgerEntry> list;
  if (!fromJSON(*v, list)) {
    for (auto& e : list) st.usageByCode[e.TicketCode] = std::move(e);
    return;
  }
  if (!v->is_object()) return;
  std::unordered_map<std::string, UsageLedgerEntry> table;
  for (const auto& kv : v->get_object()) {
    if (kv.value().is_null()) continue;
    UsageLedgerEntry e;
    if (fromJSON(kv.value(), e)) return;
    if (e.TicketCode.empty()) e.TicketCode = std::string(kv.key());
    table[e.TicketCode] = std::move(e);
  }
  st.usageByCode = std::move(table);
  invalidateDoorCountsLocked(st);
}

void loadLogsLegacy(GateState& st) {
  st.recentLogs.clear();
  FILE* f = std::fopen(pathIn(st, "scan_log.jsonl").c_str(), "rbe");
  if (!f) return;
  std::string line;
  bool tooLong = false;
  // Start-up, before any other thread: no lock, as for the loader itself.
  auto takeLine = [&]() NO_THREAD_SAFETY_ANALYSIS {
    std::string trimmed = trimSpace(line);
    line.clear();
    if (trimmed.empty()) return;
    auto parsed = parseJSON(trimmed);
    if (!parsed.ok()) return;
    ScanLog entry;
    if (fromJSON(*parsed, entry)) return;
    st.recentLogs.push_back(std::move(entry));
  };
  char buf[65536];
  size_t n;
  while (!tooLong && (n = std::fread(buf, 1, sizeof buf, f)) > 0) {
    for (size_t i = 0; i < n; ++i) {
      if (buf[i] == '\n') {
        takeLine();
        continue;
      }
      line += buf[i];
      // A line longer than the reader's limit ends the read; what came before it is kept.
      if (line.size() > kLegacyLogMaxLine) {
        tooLong = true;
        break;
      }
    }
  }
  if (!tooLong && !std::ferror(f)) takeLine();
  std::fclose(f);
}

Error persistTicketStatusLocked(GateState& st, const std::string& operationID, const std::string& code,
                                const std::string& status) {
  if (!st.localDB || trimSpace(operationID).empty()) return Error::none();
  Error err = updateTicketStatusLocked(st, operationID, code, status);
  if (err) recordIntegrityIncidentLocked(st, "local_db_ticket_update_failed", err.message());
  return err;
}

std::vector<Ticket> ticketSliceLocked(const GateState& st) {
  return sortedValues(st.ticketsByCode, &Ticket::Code);
}

// Both views copy in C++; the distinction of the two names is kept for callers.
std::vector<Ticket> ticketValueSliceLocked(const GateState& st) { return ticketSliceLocked(st); }

std::vector<Scanner> scannerSliceLocked(const GateState& st) {
  std::vector<Scanner> out;
  out.reserve(st.scannersByID.size());
  for (const auto& [id, s] : st.scannersByID) out.push_back(s);
  std::sort(out.begin(), out.end(), [](const Scanner& a, const Scanner& b) {
    if (a.DeviceID != b.DeviceID) return a.DeviceID < b.DeviceID;
    return a.Name < b.Name;
  });
  return out;
}

std::vector<UsageLedgerEntry> usageLedgerSliceLocked(const GateState& st) {
  return sortedValues(st.usageByCode, &UsageLedgerEntry::TicketCode);
}

}  // namespace wm
