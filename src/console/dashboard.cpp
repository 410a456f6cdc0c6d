// The dashboard snapshot (see dashboard.h). Gate texts are compared exactly:
// a ledger entry for "north gate" is not the event's "North Gate".
#include "console/dashboard.h"

#include <string_view>
#include <vector>

#include "cloud/account_link.h"
#include "cloud/prepare.h"
#include "storage/state_files.h"
#include "core/door_counts.h"
#include "core/request.h"
#include "net/certs.h"
#include "scanners/approval.h"

namespace wm {

namespace {

// Both first admissions and re-entries count as being let in, for the pace and for presence at a
// gate; "exit_recorded" and every refusal do not.
bool isEntry(const std::string& result) { return result == "entry_granted" || result == "reentry_granted"; }

}  // namespace

// Walks the log newest first and stops at the first entry older than ten minutes. An entry 125 s
// old adds nothing to perMinute and goes into slot 9 - 2 = 7. An entry exactly 600 s old does not
// stop the walk but falls outside the timeline. An entry whose time does not parse is skipped and
// does not stop the walk either.
AdmissionPace computeAdmissionPaceLocked(const GateState& st, const Time& now) {
  AdmissionPace pace;
  constexpr int64_t kSecond = 1'000'000'000LL;
  for (auto it = st.recentLogs.rbegin(); it != st.recentLogs.rend(); ++it) {
    if (!isEntry(it->Result)) continue;
    const auto t = parseRFC3339(it->Time);
    if (!t) continue;
    const int64_t age = nanosBetween(now, *t);
    if (age > 600 * kSecond) break;  // the list is in time order: nothing older counts
    if (age <= 60 * kSecond) ++pace.perMinute;
    // A log time ahead of now gives a negative age; it is clamped into the current minute and also
    // counted in perMinute.
    const int64_t minutesAgo = age < 0 ? 0 : age / (60 * kSecond);
    if (minutesAgo < 10) ++pace.timeline[static_cast<size_t>(9 - minutesAgo)];
  }
  return pace;
}

// Refreshes the sync settings before reading them, which is why this takes a non-const state even
// though it only reports.
json::object publicSyncStateLocked(GateState& st) {
  refreshSyncStateLocked(st);
  const SyncSettings& s = st.appState.Sync;
  return sortedObject(json::object{{"enabled", s.Enabled},
                                   {"pending_count", static_cast<int64_t>(st.syncQueue.size())},
                                   {"last_attempt", consoleTimeText(s.LastAttempt)},
                                   {"last_success", consoleTimeText(s.LastSuccess)},
                                   {"last_status", s.LastStatus}});
}

// The whole event is serialized and then the two key fields are erased. A secret field added to
// the event later would reach every caller unless it is also erased here.
json::object publicEventLocked(const GateState& st) {
  json::value v = toJSON(st.currentEvent);
  json::object& o = v.as_object();
  o.erase("qr_signing_key");
  o.erase("log_hmac_key");
  return std::move(o);
}

json::array scannerURLs(const GateState& st) {
  json::array out;
  for (const std::string& ip : st.localIPs)
    if (!ip.empty() && ip != "127.0.0.1") out.push_back(json::value("https://" + ip + ":8091/scanner"));
  return out;
}

json::object dashboardSnapshotLocked(GateState& st) {
  const DoorCounts& counts = doorCountsLocked(st);

  // Presence per gate from the newest scans; a handful of gates, so a short
  // list beats hashing every entry's gate.
  std::vector<std::pair<std::string_view, int64_t>> presence;
  // The returned reference is used at once, before any later emplace_back can move the vector. A
  // listed gate that has no scans gets a zero entry here. The string_views point into the log and
  // the event, which stay put while stateMu is held.
  auto presentAt = [&presence](std::string_view g) -> int64_t& {
    for (auto& [gate, n] : presence)
      if (gate == g) return n;
    presence.emplace_back(g, 0);
    return presence.back().second;
  };
  // A blocked ticket is counted as blocked and nowhere else: not inside at
  // the top, so not inside at its gate either. Restored, its scans count again.
  const bool anyBlocked = counts.blocked > 0;
  // With no blocked tickets, the per-log map lookup is skipped entirely.
  auto blocked = [&st, anyBlocked](const std::string& code) REQUIRES(st.stateMu) {
    if (!anyBlocked) return false;
    auto it = st.ticketsByCode.find(code);
    return it != st.ticketsByCode.end() && it->second.Status == kTicketBlocked;
  };
  for (const ScanLog& l : st.recentLogs) {
    if ((isEntry(l.Result) || l.Result == "exit_recorded") && blocked(l.Code)) continue;
    if (isEntry(l.Result))
      ++presentAt(l.Gate);
    else if (l.Result == "exit_recorded")
      --presentAt(l.Gate);
  }
  json::array gates, gateNames;
  for (const std::string& g : items(st.currentEvent.Gates)) {
    // A gate can go negative when a guest exits at a different gate than the one they entered:
    // entry at A and exit at B give B -1. This is shown as 0.
    const int64_t present = presentAt(g);
    gates.push_back(sortedObject(json::object{
        {"gate", g}, {"inside_now", present < 1 ? 0 : present}, {"unique_admissions", admittedAt(counts, g)}}));
    gateNames.push_back(json::value(g));
  }

  json::array recent;
  // Newest first, at most kDashboardRecentLogs (20) rows.
  for (auto it = st.recentLogs.rbegin(); it != st.recentLogs.rend() && recent.size() < kDashboardRecentLogs; ++it)
    recent.push_back(toJSON(*it));

  // One set of rows for the counters and the list, so the two always agree.
  const std::vector<ScannerDashboardRow> rows = scannerRowsLocked(st);
  // Only approved scanners can be online here; a pending scanner's connection is not counted.
  int64_t approved = 0, pending = 0, online = 0;
  for (const ScannerDashboardRow& r : rows) {
    if (r.Status == kScannerApproved) {
      ++approved;
      if (r.Connection == "online") ++online;
    } else if (r.Status == kScannerPending) {
      ++pending;
    }
  }

  const AdmissionPace pace = computeAdmissionPaceLocked(st, st.now());
  json::array timeline;
  for (int64_t v : pace.timeline) timeline.push_back(v);

  return sortedObject(json::object{
      {"ok", true},
      {"build_version", kAppVersion},
      {"event", publicEventLocked(st)},
      {"account", publicAccountStateLocked(st)},
      {"setup_mode", st.setupMode.load()},
      {"unique_admissions", static_cast<int64_t>(st.usageByCode.size())},
      {"usage_rule", kUsageRule},
      {"inside_now", counts.entered},
      {"unused", counts.unused},
      {"exited", counts.exited},
      {"blocked_tickets", counts.blocked},
      {"total_scans", static_cast<int64_t>(st.recentLogs.size())},
      {"total_tickets", static_cast<int64_t>(st.ticketsByCode.size())},
      {"approved_scanners", approved},
      {"pending_scanners", pending},
      {"online_scanners", online},
      {"live_scanners", online},
      {"pace_per_min", pace.perMinute},
      {"pace_timeline", std::move(timeline)},
      {"recent_logs", std::move(recent)},
      {"gates", std::move(gates)},
      {"gate_names", std::move(gateNames)},
      {"scanners", toJSON(rows)},
      {"sync", publicSyncStateLocked(st)},
      {"scanner_urls", scannerURLs(st)},
      {"pairing_required", st.currentEvent.PairingRequired},
      {"cert_fingerprint", certFingerprintSHA256Locked(st)},
      {"operation", prepareMachineStatusLocked(st)},
  });
}

Handler dashboardDataHandler(GateState& st) {
  // The lock is held for the whole snapshot and the write of its JSON, so every value comes from
  // the same moment.
  return [&st](HttpRequest&, HttpResponse& res) {
    MutexLock lock(st.stateMu);
    writeJSON(res, 200, dashboardSnapshotLocked(st));
  };
}

}  // namespace wm
