// One-time migration of the JSON files that predate the database
// (tickets.json, usage_ledger.json, scan_log.jsonl) into local.db. The rows go
// through the normal write paths, so migrated ledger and scan-log rows are
// hash-chained like new ones; afterwards the files are renamed aside so a
// later start neither reads nor migrates them again.
#pragma once

#include <string>

#include "core/error.h"
#include "core/state.h"

namespace wm {

// Writes the legacy tables already loaded into memory (ticketsByCode,
// usageByCode, recentLogs) into the database under the current event.
// Does nothing when the event is blank or already has tickets in the database.
Error migrateJSONIntoDBLocked(GateState& st) REQUIRES(st.stateMu);
// Renames the three legacy files to NAME.migrated_YYYYMMDDTHHMMSSZ (UTC).
void archiveLegacyJSONFilesLocked(GateState& st) REQUIRES(st.stateMu);
// A missing file is skipped (no error); other failures are returned.
Error renameIfExists(const std::string& oldPath, const std::string& newPath);

}  // namespace wm
