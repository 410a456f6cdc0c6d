// The status report, built whole under stateMu so its numbers agree with each other.
#include "console/status.h"

#include "cloud/account_link.h"
#include "cloud/prepare.h"
#include "core/request.h"

namespace wm {

// Dividing the nanosecond count by 1e9 gives seconds with a fraction, so 1,500,000,000 ns reads as
// 1.5.
json::object statusReportLocked(const GateState& st) {
  const double uptime = static_cast<double>(nanosBetween(st.now(), st.processStartedAt)) / 1e9;
  // sortedObject puts the keys in byte order, so each reply lists its fields in the same order.
  // The four counts are plain table sizes: the usage table (one entry per admitted code), the
  // recent log, the scanners and the sync queue.
  return sortedObject(json::object{
      {"ok", true},
      {"version", kAppVersion},
      {"setup_mode", st.setupMode.load()},
      {"uptime_seconds", uptime},
      {"event_id", st.currentEvent.ID},
      {"event_name", st.currentEvent.Name},
      {"event_status", st.currentEvent.Status},
      {"unique_admissions", static_cast<int64_t>(st.usageByCode.size())},
      {"total_scans", static_cast<int64_t>(st.recentLogs.size())},
      {"scanners", static_cast<int64_t>(st.scannersByID.size())},
      {"pending_sync", static_cast<int64_t>(st.syncQueue.size())},
      {"last_browser_ping", formatRFC3339Nano(st.lastBrowserPing)},
      {"account", publicAccountStateLocked(st)},
      {"operation", prepareMachineStatusLocked(st)},
  });
}

Handler statusHandler(GateState& st) {
  // The lambda keeps a reference to st, so the GateState must outlive the handler.
  return [&st](HttpRequest&, HttpResponse& res) {
    MutexLock lock(st.stateMu);
    writeJSON(res, 200, statusReportLocked(st));
  };
}

}  // namespace wm
