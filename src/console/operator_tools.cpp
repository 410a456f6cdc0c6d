// The operator tools (see operator_tools.h). Blocking and restoring write the
// ticket's status through to local.db before answering, in a transaction of
// their own: a ticket revoked at the door must stay revoked after a restart.
#include "console/operator_tools.h"

#include <unordered_set>

#include "cloud/account_link.h"
#include "console/dashboard.h"
#include "core/door_counts.h"
#include "core/request.h"
#include "core/text.h"
#include "net/certs.h"
#include "storage/local_db.h"
#include "sync/sync_queue.h"

namespace wm {

namespace {

// Body of the block/restore call, decoded through the JsonForm below from "code" and "action".
struct AdminTicketRequest {
  std::string Code;
  std::string Action;
};

// "2026-12-15T18:00:00.25+01:00" -> "2026-12-15T18:00:00+01:00".
std::string wholeSeconds(const std::string& rfc3339) {
  // The dot is searched for only after the 'T', and a text without a 'T' or a fraction comes back
  // unchanged. For example, "2026-12-15T18:00:00.5Z" loses ".5" and keeps "Z".
  const size_t t = rfc3339.find('T');
  const size_t dot = rfc3339.find('.', t == std::string::npos ? 0 : t);
  if (t == std::string::npos || dot == std::string::npos) return rfc3339;
  size_t end = dot + 1;
  while (end < rfc3339.size() && rfc3339[end] >= '0' && rfc3339[end] <= '9') ++end;
  return rfc3339.substr(0, dot) + rfc3339.substr(end);
}

}  // namespace

}  // namespace wm

namespace wm {
template <>
struct JsonForm<AdminTicketRequest> {
  static constexpr auto members =
      std::make_tuple(member("code", &AdminTicketRequest::Code), member("action", &AdminTicketRequest::Action));
};
}  // namespace wm

namespace wm {

// Splits on '&' and percent-decodes each name before comparing, so the first matching pair wins.
// "x=1&q=a%20b&q=c" gives "a b". A bare "q" with no '=' and an absent "q" both give an empty
// string.
std::string queryValue(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const size_t eq = part.find('=');
    if (percentDecode(part.substr(0, eq)) != name) continue;
    return eq == std::string_view::npos ? std::string() : percentDecode(part.substr(eq + 1));
  }
  return {};
}

// "=SUM(A1)" becomes '=SUM(A1) in the cell. a,"b" becomes "a,""b""" with the quotes doubled. A
// guarded field starts with the apostrophe, so only its commas, quotes or line breaks make it
// quoted.
std::string csvField(std::string_view v) {
  // A spreadsheet runs a cell that starts like a formula; names and unknown
  // codes come from outside, so such a field is written as text.
  std::string guarded;
  if (!v.empty() && (v.front() == '=' || v.front() == '+' || v.front() == '-' || v.front() == '@' ||
                     v.front() == '\t' || v.front() == '\r')) {
    guarded = "'" + std::string(v);
    v = guarded;
  }
  bool quote = !v.empty() && (v.front() == ' ' || v.front() == '\t' || v.front() == '\r' || v.front() == '\n' ||
                              v.front() == '\v' || v.front() == '\f');
  for (char c : v)
    if (c == ',' || c == '"' || c == '\r' || c == '\n') quote = true;
  if (!quote) return std::string(v);
  std::string out = "\"";
  for (char c : v) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// Seven columns: six copied from each log row, plus a counted_usage cell that is "yes" or empty.
std::string scanLogCSVLocked(const GateState& st) {
  std::string out = "time,code,attendee,gate,device,result,counted_usage\n";
  out.reserve(out.size() + st.recentLogs.size() * 96);
  // Two entry_granted rows of one ticket in the same second both match the ledger; marking the
  // code keeps "yes" to the first of them.
  std::unordered_set<std::string> marked;
  for (const ScanLog& l : st.recentLogs) {
    // The ledger keeps whole seconds and the log keeps fractions of the same
    // moment, so the counting scan is the ticket's first admission whose time
    // in whole seconds is the ledger's.
    bool counted = false;
    // Re-entries never count as a usage, so only entry_granted rows are checked against the
    // ledger.
    if (l.Result == "entry_granted") {
      auto u = st.usageByCode.find(l.Code);
      counted =
          u != st.usageByCode.end() && u->second.CountedAt == wholeSeconds(l.Time) && marked.insert(l.Code).second;
    }
    for (std::string_view f : {std::string_view(l.Time), std::string_view(l.Code), std::string_view(l.Attendee),
                               std::string_view(l.Gate), std::string_view(l.Device), std::string_view(l.Result)}) {
      out += csvField(f);
      out += ',';
    }
    out += counted ? "yes\n" : "\n";
  }
  return out;
}

Handler pingHandler(GateState& st) {
  // Only the timestamp needs the lock; the reply is written after it is released.
  return [&st](HttpRequest&, HttpResponse& res) {
    {
      MutexLock lock(st.stateMu);
      st.lastBrowserPing = st.now();
    }
    writeJSON(res, 200, json::object{{"ok", true}});
  };
}

Handler lookupHandler(GateState& st) {
  return [&st](HttpRequest& req, HttpResponse& res) {
    // The query is normalized before the lock is taken, so the lock covers only the scan of the
    // tickets. An empty query lists tickets in the map's iteration order, up to the cap.
    const std::string q = toLowerUnicode(trimSpace(queryValue(req.query, "q")));
    MutexLock lock(st.stateMu);
    json::array out;
    for (const auto& [code, t] : st.ticketsByCode) {
      // The cap is checked before matching, so at most kLookupMaxResults rows come back even when
      // more tickets match.
      if (out.size() >= kLookupMaxResults) break;
      if (!q.empty() && toLowerUnicode(t.Code).find(q) == std::string::npos &&
          toLowerUnicode(t.Attendee).find(q) == std::string::npos &&
          toLowerUnicode(t.TicketType).find(q) == std::string::npos)
        continue;
      out.push_back(sortedObject(json::object{{"code", t.Code},
                                              {"attendee", t.Attendee},
                                              {"ticket_type", t.TicketType},
                                              {"status", t.Status},
                                              {"allowed_gates", toJSON(t.AllowedGates)},
                                              {"reentry_allowed", t.ReentryAllowed}}));
    }
    writeJSON(res, 200, out);
  };
}

Handler adminBlockHandler(GateState& st) {
  return [&st](HttpRequest& req, HttpResponse& res) {
    AdminTicketRequest body;
    // A body that does not decode is refused before the lock is taken.
    if (decodeJSONWithLimit(req, body, kMaxBodyBytes, false)) return writeError(res, 400, "invalid request");
    const std::string code = normalizeTicketCode(body.Code);
    const std::string action = toLowerUnicode(trimSpace(body.Action));

    MutexLock lock(st.stateMu);
    auto it = st.ticketsByCode.find(code);
    // The ticket is looked up before the action is checked, so an unknown code with a bad action
    // answers 404, not 400.
    if (it == st.ticketsByCode.end()) return writeError(res, 404, "ticket not found");
    if (action != "block" && action != "restore") return writeError(res, 400, "unknown action");
    Ticket& t = it->second;
    const bool blocked = t.Status == kTicketBlocked;
    // A restore gives back what the block took, so a guest blocked by mistake
    // while inside can still step out. Blocking twice keeps the first status;
    // a ticket blocked without one on record (blocked in the roster itself)
    // goes back to unused.
    std::string status, before;
    if (action == "block") {
      status = kTicketBlocked;
      before = blocked ? t.StatusBeforeBlock : t.Status;
    } else if (blocked) {
      status = t.StatusBeforeBlock.empty() ? std::string(kTicketUnused) : t.StatusBeforeBlock;
    } else {
      // Restoring a ticket that is not blocked changes nothing: no disk write and no snapshot, and
      // the current status is returned.
      return writeJSON(res, 200, json::object{{"ok", true}, {"status", t.Status}});
    }

    // Without a database or with a blank event id, the change is made in memory only.
    if (st.localDB && !trimSpace(st.currentEvent.ID).empty()) {
      // Not a scan: its own transaction, after the scans already decided are on disk.
      st.localDB->conn.settlePendingWrites();
      // On a failed write the ticket in memory is left untouched, so memory never runs ahead of
      // local.db.
      if (Error err = updateTicketBlockLocked(st, st.currentEvent.ID, code, status, before))
        return writeError(res, 500, "save ticket status: " + err.message());
    }
    // Memory is updated only after the disk write succeeds, and the previous status is stored
    // beside it for a later restore.
    setTicketStatusLocked(st, t, status);
    t.StatusBeforeBlock = before;
    // The reason is "ticket_block" or "ticket_restore".
    markSnapshotOwedLocked(st, "ticket_" + action);
    writeJSON(res, 200, json::object{{"ok", true}, {"status", status}});
  };
}

// "op/42 x" becomes "op_42_x_scan_log.csv". Leading dots are stripped, so ".." becomes empty. An
// empty result or one made only of underscores falls back to the fixed name.
std::string exportFileName(std::string_view operationID) {
  // The id comes from the back office and lands inside a header: only
  // characters that mean nothing there, or in a file name, are kept.
  std::string safe;
  for (char c : operationID) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_' || c == '.';
    safe += keep ? c : '_';
  }
  while (!safe.empty() && safe.front() == '.') safe.erase(0, 1);
  if (safe.find_first_not_of("_") == std::string::npos) return "wickmere_scan_log.csv";
  return safe + "_scan_log.csv";
}

Handler exportHandler(GateState& st) {
  return [&st](HttpRequest&, HttpResponse& res) {
    // The lock is held while the whole CSV is built, so the file is one consistent cut of the log
    // and the ledger.
    MutexLock lock(st.stateMu);
    const std::string name = exportFileName(st.currentEvent.ID);
    res.status = 200;
    res.setHeader("Content-Type", "text/csv; charset=utf-8");
    res.setHeader("Content-Disposition", "attachment; filename=\"" + name + "\"");
    res.body = scanLogCSVLocked(st);
  };
}

Handler accountSupportExportHandler(GateState& st) {
  return [&st](HttpRequest&, HttpResponse& res) {
    MutexLock lock(st.stateMu);
    // The counts below are read under the same lock as the account, sync and event sections.
    const MachineIdentity id = machineIdentityLocked(st);
    json::object o{
        {"generated_at", formatRFC3339(st.now().local())},
        {"build_version", kAppVersion},
        {"instance_id", st.appState.InstanceID},
        {"instance_name", st.appState.InstanceName},
        {"machine_name", id.name},
        {"machine_hash", id.hash},
        {"account", publicAccountStateLocked(st)},
        {"sync", publicSyncStateLocked(st)},
        {"event", publicEventLocked(st)},
        {"scanner_count", static_cast<int64_t>(st.scannersByID.size())},
        {"ticket_count", static_cast<int64_t>(st.ticketsByCode.size())},
        {"unique_admissions", static_cast<int64_t>(st.usageByCode.size())},
        {"total_scans", static_cast<int64_t>(st.recentLogs.size())},
    };
    res.status = 200;
    res.setHeader("Content-Type", "application/json; charset=utf-8");
    res.setHeader("Content-Disposition", "attachment; filename=\"wickmere_support_export.json\"");
    res.body = encodeJSONIndent(sortedObject(std::move(o)));
  };
}

Handler runtimeHandler(GateState& st) {
  return [&st](HttpRequest&, HttpResponse& res) {
    MutexLock lock(st.stateMu);
    json::array urls = scannerURLs(st);
    // Empty when the machine has no LAN address besides loopback.
    const std::string first = urls.empty() ? std::string() : std::string(urls.front().as_string());
    writeJSON(res, 200,
              sortedObject(json::object{
                  {"ok", true},
                  {"build_version", kAppVersion},
                  {"setup_mode", st.setupMode.load()},
                  {"account", publicAccountStateLocked(st)},
                  {"event", publicEventLocked(st)},
                  {"gates", toJSON(st.currentEvent.Gates)},
                  {"instance_name", st.appState.InstanceName},
                  {"usage_rule", kUsageRule},
                  {"unique_admissions", static_cast<int64_t>(st.usageByCode.size())},
                  {"scanner_urls", std::move(urls)},
                  {"scanner_url", first},
                  {"sync", publicSyncStateLocked(st)},
                  {"pairing_required", st.currentEvent.PairingRequired},
                  {"cert_fingerprint", certFingerprintSHA256Locked(st)},
              }));
  };
}

Handler consoleHostOnly(std::vector<std::string> allowedHosts, Handler h) {
  // Allowed hosts are lowercased once, when the handler is built. The Host header is trimmed and
  // lowercased and must match one of them exactly, port included if the header carries one;
  // anything else gets 403. An empty Host header passes only if an empty string is listed.
  for (std::string& a : allowedHosts) a = toLowerUnicode(a);
  return [allowed = std::move(allowedHosts), h = std::move(h)](HttpRequest& req, HttpResponse& res) {
    const std::string host = toLowerUnicode(trimSpace(req.header("Host")));
    for (const std::string& a : allowed)
      if (host == a) return h(req, res);
    writeError(res, 403, "forbidden host");
  };
}

}  // namespace wm
