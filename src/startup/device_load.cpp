/*
 * Rebuilds the device's state from its files in two start-up calls. loadAppState reads
 * app_state.json, or starts from defaults when it is absent, fills in a missing id, name, cloud
 * URL and creation time, applies config.json, loads the protected store, derives the log key and
 * saves. tryLoad restores the event, scanners and sync queue, opens the local database, moves
 * legacy JSON into it, fills the caches and checks chains and manifests. A failing database step
 * is recorded as an integrity incident instead of aborting the start.
 */
#include "startup/device_load.h"

#include "cloud/operation_lifecycle.h"
#include "core/door_counts.h"
#include "core/random.h"
#include "core/text.h"
#include "integrity/chains.h"
#include "integrity/incidents.h"
#include "integrity/manifests.h"
#include "integrity/protected_store.h"
#include "platform/platform.h"
#include "storage/archive.h"
#include "storage/files.h"
#include "storage/local_db.h"
#include "storage/migration.h"
#include "storage/state_files.h"
#include "sync/sync_queue.h"

namespace wm {

void applyConfigOverrides(GateState& st) {
  auto content = readFile(joinPath(st.appDir, "config.json"));
  if (!content.ok()) return;
  auto parsed = parseJSON(*content);
  if (!parsed.ok()) return;
  ExternalConfig cfg;
  if (fromJSON(*parsed, cfg)) return;  // not a valid config: change nothing
  AppState& a = st.appState;
  if (!cfg.InstanceName.empty()) a.InstanceName = trimSpace(cfg.InstanceName);
  if (!cfg.CloudBaseURL.empty()) a.CloudBaseURL = trimSpace(cfg.CloudBaseURL);
  // The API URL is only a fallback: it is used when no cloud URL is set, whether stored or from
  // this config.
  if (trimSpace(a.CloudBaseURL).empty() && !cfg.APIBaseURL.empty()) a.CloudBaseURL = trimSpace(cfg.APIBaseURL);
  refreshSyncStateLocked(st);
}

Error loadAppState(GateState& st) {
  // Only this copy runs now (an earlier one was asked to quit), so no write
  // is in flight to own them.
  removeAtomicWriteLeftovers(st.appDir);
  removeAtomicWriteLeftovers(joinPath(st.appDir, kEventArchiveDir));
  st.appState = AppState{};
  AppState& a = st.appState;
  auto content = readFile(joinPath(st.appDir, kAppStateFile));
  // A missing file is not an error, since a first start simply keeps the defaults.
  if (!content.ok() && !content.error().isNotFound()) return content.error();
  if (content.ok()) {
    auto parsed = parseJSON(*content);
    if (!parsed.ok()) return parsed.error().wrap("decode app_state.json");
    if (Error err = fromJSON(*parsed, a)) return err.wrap("decode app_state.json");
  }
  // randomHex(8) gives 16 hex digits, so an id looks like "instance_" followed by 16 of them.
  if (a.InstanceID.empty()) a.InstanceID = "instance_" + randomHex(8);
  if (a.InstanceName.empty()) {
    std::string host = st.hostName.empty() ? platform::hostName() : st.hostName;
    a.InstanceName = host.empty() ? kDefaultInstanceName : host;
  }
  if (trimSpace(a.CloudBaseURL).empty()) a.CloudBaseURL = fallbackCloudBaseURL(st);
  const Time now = st.now();
  if (a.CreatedAt.isZero()) a.CreatedAt = now;
  a.LastOpenedAt = now;
  applyConfigOverrides(st);
  if (Error err = ensureProtectedStateLoaded(st)) return err.wrap("load protected account state");
  refreshSyncStateLocked(st);
  // Derived only after the protected store is loaded.
  st.logHMACKey = deriveMachineLogKey(a.LogHMACSeed, a.Account.MachineHash);
  pruneEventArchiveDir(joinPath(st.appDir, "events_archive"), kEventArchiveMaxAgeSeconds, now);
  // Saved so the generated id and times survive the next start.
  return saveAppState(st);
}

bool tryLoad(GateState& st) {
  finishInterruptedRecoveryLocked(st);
  loadEvent(st);
  loadScanners(st);
  loadSyncQueue(st);
  if (Error err = ensureLocalDBOpenLocked(st)) {
    recordIntegrityIncidentLocked(st, "local_db_open_failed", err.message());
  } else {
    const bool legacyTickets = fileExists(joinPath(st.appDir, "tickets.json"));
    // Migration runs only into an empty database, so a database that already holds tickets is
    // never overwritten by the legacy files.
    if (countAllTicketRowsLocked(st) == 0 && legacyTickets) {
      loadTicketsLegacy(st);
      loadUsageLedgerLegacy(st);
      loadLogsLegacy(st);
      if (Error err = migrateJSONIntoDBLocked(st)) {
        recordIntegrityIncidentLocked(st, "local_db_migration_failed", err.message());
      } else {
        archiveLegacyJSONFilesLocked(st);
      }
      // The JSON copies are dropped, and hydration below then refills memory from the database,
      // whether or not migration worked.
      st.ticketsByCode.clear();
      st.usageByCode.clear();
      invalidateDoorCountsLocked(st);
      st.recentLogs.clear();
    }
    if (Error err = hydrateLocalCachesLocked(st)) {
      recordIntegrityIncidentLocked(st, "local_db_hydrate_failed", err.message());
    }
    verifyChainsOnLoadLocked(st);
  }
  verifyManifestsOnLoadLocked(st);
  loadSnapshotOwedMark(st);
  if (st.currentEvent.configured()) return true;
  // Without a configured operation, every trace of a partial one is cleared, and false sends the
  // device into setup mode.
  st.currentEvent = EventConfig{};
  st.ticketsByCode.clear();
  st.usageByCode.clear();
  invalidateDoorCountsLocked(st);
  st.recentLogs.clear();
  return false;
}

}  // namespace wm
