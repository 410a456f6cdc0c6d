// The application state (app_state.json, with the protected store beside it),
// the three live JSON files (event.json, scanners.json, sync_queue.json),
// the read-only legacy files that predate the database, and the sorted views
// that payloads and archives are built from. The in-memory tables are the
// truth; each saver rewrites its file whole after every change.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"
#include "core/state.h"
#include "integrity/protected_store.h"

namespace wm {

// Start-up loaders (no other task exists yet).
void loadEvent(GateState& st) NO_THREAD_SAFETY_ANALYSIS;
void loadScanners(GateState& st) NO_THREAD_SAFETY_ANALYSIS;
void loadSyncQueue(GateState& st) NO_THREAD_SAFETY_ANALYSIS;
void loadTicketsLegacy(GateState& st) NO_THREAD_SAFETY_ANALYSIS;
void loadUsageLedgerLegacy(GateState& st) NO_THREAD_SAFETY_ANALYSIS;
void loadLogsLegacy(GateState& st) NO_THREAD_SAFETY_ANALYSIS;

// The back office used when the application state names none: the build's
// default, unless the state carries another (tests and the stand-in do).
std::string fallbackCloudBaseURL(const GateState& st);
// app_state.json and then the protected store, after refreshSyncStateLocked.
Error saveAppState(GateState& st) REQUIRES(st.stateMu);
// The same bytes staged, for writeStagedStore after the lock is released.
Result<StoreStage> stageAppStateLocked(GateState& st) REQUIRES(st.stateMu);
// The derived parts of the application state: the back-office address (the
// default when none is set), whether sync is on, how much waits in the queue.
void refreshSyncStateLocked(GateState& st) REQUIRES(st.stateMu);
Error saveEventLocked(GateState& st) REQUIRES(st.stateMu);
Error saveScannersLocked(GateState& st) REQUIRES(st.stateMu);
Error saveSyncQueueLocked(GateState& st) REQUIRES(st.stateMu);

// A state file as it stands, taken under the lock to be written after the
// lock is released: the door waits for whoever holds the lock, and a write
// waits for the disk. Images of a file are numbered; one finishing after a
// newer image was written is not written. The writer then takes the manifests
// and saves the application state with the store, as the savers above do.
struct FileImage {
  uint64_t version = 0;
  std::string path;
  std::string key;  // the integrity key, for the file's manifest
  FileImage() = default;
  FileImage(FileImage&&) = default;
  FileImage& operator=(FileImage&&) = default;
  ~FileImage();
};

// The queue of a large event holds tens of megabytes of roster: its bytes are
// encoded by the writer, from envelopes whose payloads are shared, not copied.
struct SyncQueueImage : FileImage {
  std::vector<SyncEnvelope> envelopes;
};
SyncQueueImage syncQueueImageLocked(GateState& st) REQUIRES(st.stateMu);
Error writeSyncQueueImage(GateState& st, const SyncQueueImage& img) EXCLUDES(st.stateMu);

// scanners.json, which heartbeats and every sync pass rewrite.
struct ScannersImage : FileImage {
  std::string bytes;
};
ScannersImage scannersImageLocked(GateState& st) REQUIRES(st.stateMu);
// A write that fails leaves the mark for the next sync pass to write the file.
Error writeScannersImage(GateState& st, const ScannersImage& img) EXCLUDES(st.stateMu);

// The bytes of sync_queue.json for a queue.
std::string encodeSyncQueueFile(const std::vector<SyncEnvelope>& queue);

Ticket normalizeTicket(const GateState& st, const std::string& code, const std::string& attendee,
                       const std::string& email, const std::string& phone, const std::string& ticketType,
                       const std::string& status, const std::vector<std::string>& allowedGates, bool reentryAllowed)
    REQUIRES(st.stateMu);
// A status write of its own transaction (scans stage theirs in their batch).
// A failure is recorded as an incident and returned.
Error persistTicketStatusLocked(GateState& st, const std::string& operationID, const std::string& code,
                                const std::string& status) REQUIRES(st.stateMu);

std::vector<Ticket> ticketSliceLocked(const GateState& st) REQUIRES(st.stateMu);
std::vector<Ticket> ticketValueSliceLocked(const GateState& st) REQUIRES(st.stateMu);
std::vector<Scanner> scannerSliceLocked(const GateState& st) REQUIRES(st.stateMu);
std::vector<UsageLedgerEntry> usageLedgerSliceLocked(const GateState& st) REQUIRES(st.stateMu);

inline constexpr size_t kLegacyLogMaxLine = 1 << 20;
inline constexpr const char* kDefaultGate = "Main Gate";

}  // namespace wm
