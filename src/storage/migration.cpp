// Migration runs once, on the start-up thread, while the database holds no
// ticket at all. Each ledger and scan-log row commits on its own through the
// chained inserts, so a failure part-way keeps what was written; the ticket
// count then stops any later retry, and the legacy files stay where they are.
#include "storage/migration.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/text.h"
#include "integrity/chains.h"
#include "storage/files.h"
#include "storage/local_db.h"
#include "storage/state_files.h"

namespace wm {

namespace {

// YYYYMMDDTHHMMSSZ of the given instant in UTC.
std::string migratedStamp(const Time& now) {
  const std::string s = formatRFC3339(now.utc());  // YYYY-MM-DDTHH:MM:SSZ
  std::string out;
  for (char c : s.substr(0, 19)) {
    if (c != '-' && c != ':') out += c;
  }
  return out + "Z";
}

}  // namespace

Error migrateJSONIntoDBLocked(GateState& st) {
  if (!st.localDB) return Error::io("local DB not open");
  if (trimSpace(st.currentEvent.ID).empty()) return Error::none();
  const std::string eventID = st.currentEvent.ID;

  auto existing = countTicketRowsLocked(st, eventID);
  if (!existing.ok()) return existing.error();
  if (*existing > 0) return Error::none();

  if (!st.ticketsByCode.empty()) {
    if (Error err = upsertTicketRowsLocked(st, eventID, ticketSliceLocked(st))) return err.wrap("migrate tickets");
  }
  // Ticket-code order, not counting order: the chain sequence follows it.
  if (!st.usageByCode.empty()) {
    for (const UsageLedgerEntry& e : usageLedgerSliceLocked(st)) {
      if (Error err = insertUsageLedgerEntryLocked(st, eventID, e)) return err.wrap("migrate usage entry " + e.ID);
    }
  }
  // Stored entry MACs are kept as they are (an entry without one stays
  // without); recomputing them would vouch for data we did not see made.
  for (const ScanLog& l : st.recentLogs) {
    if (Error err = insertScanLogEntryLocked(st, eventID, l)) return err.wrap("migrate scan log entry");
  }
  return Error::none();
}

Error renameIfExists(const std::string& oldPath, const std::string& newPath) {
  if (::rename(oldPath.c_str(), newPath.c_str()) == 0) return Error::none();
  if (errno == ENOENT) return Error::none();
  return Error::io("rename " + oldPath + ": " + std::strerror(errno));
}

void archiveLegacyJSONFilesLocked(GateState& st) {
  const std::string suffix = ".migrated_" + migratedStamp(st.now());
  for (const char* name : {"tickets.json", "usage_ledger.json", "scan_log.jsonl"}) {
    const std::string path = joinPath(st.appDir, name);
    renameIfExists(path, path + suffix).ignore();
  }
}

}  // namespace wm
