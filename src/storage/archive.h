// The archive of closed operations: one indented JSON snapshot per closed
// event in appDir/events_archive, kept for 180 days after its last change.
// The file name is built from the local time and the event id with every
// character outside [A-Za-z0-9_-] replaced, so an id from outside can never
// move the file out of the archive directory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/records.h"
#include "core/state.h"
#include "core/timeutil.h"

namespace wm {

// Archived operations older than this are removed at start-up.
inline constexpr int64_t kEventArchiveMaxAgeSeconds = 15'552'000;  // 180 days

inline constexpr const char* kEventArchiveDir = "events_archive";

struct ArchivedEventSnapshot {
  Time ArchivedAt;  // local time
  std::string Reason;
  EventConfig Event;
  std::vector<Ticket> Tickets;                // ordered by code
  std::vector<ScanLog> Logs;                  // recentLogs, oldest first
  std::vector<UsageLedgerEntry> UsageLedger;  // ordered by ticket code
  int64_t UniqueCount = 0;
  int64_t TotalScans = 0;
  int64_t ApprovedScanners = 0;
};
template <>
struct JsonForm<ArchivedEventSnapshot> {
  using S = ArchivedEventSnapshot;
  static constexpr auto members =
      std::make_tuple(member("archived_at", &S::ArchivedAt), member("reason", &S::Reason), member("event", &S::Event),
                      member("tickets", &S::Tickets), member("logs", &S::Logs), member("usage_ledger", &S::UsageLedger),
                      member("unique_count", &S::UniqueCount), member("total_scans", &S::TotalScans),
                      member("approved_scanners", &S::ApprovedScanners));
};

// The id with every character that is not an ASCII letter, digit, '-' or '_'
// replaced by one '_'.
std::string safeArchiveName(const std::string& eventID);
// YYYYMMDD_HHMMSS_<safe id>.json, from the local time of `now`.
std::string eventArchiveFileName(const Time& now, const std::string& eventID);

// Writes the snapshot of the current event, prunes the directory and refreshes
// the manifests. No event: nothing written, no error.
Error archiveCurrentEventLocked(GateState& st, const std::string& reason) REQUIRES(st.stateMu);
// Deletes the ".json" files (not directories) modified before now - maxAge.
void pruneEventArchiveDir(const std::string& dir, int64_t maxAgeSeconds, const Time& now);

}  // namespace wm
