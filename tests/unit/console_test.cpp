// The dashboard snapshot and the operator tools: the empty snapshot, the pace
// walk, per-gate presence, the newest scans, scanner counts and links, no
// secret anywhere; lookup, block and restore (also across a restart), the
// CSV export, the host guard of the console.
#include <gtest/gtest.h>

#include "backoffice_stand_in.h"
#include "console/dashboard.h"
#include "console/operator_tools.h"
#include "core/door_counts.h"
#include "core/request.h"
#include "sync/sync_queue.h"
#include "device_start.h"
#include "scan_fixture.h"
#include "test_support.h"

namespace wm {
namespace {

using test::ScanGate;
using test::TestGate;

// Builds a log line at time t, written as local RFC 3339 with nanoseconds, since that text is what
// the pace walk and the export read back; the device is always "d1" and the code defaults to "C1".
ScanLog logAt(const Time& t, const std::string& gate, const std::string& result, const std::string& code = "C1") {
  ScanLog l;
  l.Time = formatRFC3339Nano(t.local());
  l.Code = code;
  l.Gate = gate;
  l.Device = "d1";
  l.Result = result;
  return l;
}

// The Locked snapshot builder is called only with stateMu held, so every read here takes the lock
// first and gets back a finished object.
json::object snapshot(GateState& st) {
  MutexLock lock(st.stateMu);
  return dashboardSnapshotLocked(st);
}

TEST(DashboardSnapshot, WithNoOperationEveryListIsEmptyAndEveryCountZero) {
  TestGate g;
  const json::object s = snapshot(g.st);
  // Pins the full key count of the snapshot, so adding or dropping a field means changing this
  // number.
  EXPECT_EQ(s.size(), 28u);
  EXPECT_EQ(s.at("ok"), json::value(true));
  EXPECT_EQ(s.at("setup_mode"), json::value(true));
  for (const char* k : {"gates", "gate_names", "recent_logs", "scanners", "scanner_urls"}) {
    ASSERT_TRUE(s.at(k).is_array()) << k;
    EXPECT_TRUE(s.at(k).as_array().empty()) << k;
  }
  // Ten one-minute slots, oldest first, all zero with no log at all.
  EXPECT_EQ(s.at("pace_timeline"), json::parse("[0,0,0,0,0,0,0,0,0,0]"));
  for (const char* k :
       {"unique_admissions", "inside_now", "unused", "exited", "blocked_tickets", "total_scans", "total_tickets",
        "approved_scanners", "pending_scanners", "online_scanners", "live_scanners", "pace_per_min"})
    EXPECT_EQ(s.at(k), json::value(0)) << k;
}

// Slot 9 is the current minute and slot 0 the tenth back. For example, ages 130, 70 and 10 s land
// in slots 7, 8 and 9, and only the 10 s entry counts toward perMinute. Both entry_granted and
// reentry_granted count, while exits and refusals do not.
TEST(DashboardSnapshot, PaceCountsEntriesOfTheLastMinuteAndTenMinutes) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, const char*>> agesOldestFirst;  // seconds ago, result
    int64_t perMinute;
    std::string timeline;
  };
  // The 600 and 601 s cases show that the walk runs from the newest log backwards. An entry
  // exactly 600 s old is skipped but the walk goes on, so the older-listed 599 s entry still
  // counts; at 601 s the walk stops before reaching it.
  const Case cases[] = {
      {"three minutes",
       {{130, "entry_granted"}, {70, "reentry_granted"}, {10, "entry_granted"}},
       1,
       "[0,0,0,0,0,0,0,1,1,1]"},
      {"exits and refusals do not count", {{20, "exit_recorded"}, {10, "already_used"}}, 0, "[0,0,0,0,0,0,0,0,0,0]"},
      {"599 s is the oldest slot", {{599, "entry_granted"}}, 0, "[1,0,0,0,0,0,0,0,0,0]"},
      {"600 s counts nowhere and the walk goes on",
       {{599, "entry_granted"}, {600, "entry_granted"}},
       0,
       "[1,0,0,0,0,0,0,0,0,0]"},
      {"601 s ends the walk", {{599, "entry_granted"}, {601, "entry_granted"}}, 0, "[0,0,0,0,0,0,0,0,0,0]"},
      {"a future time is this minute", {{-30, "entry_granted"}}, 1, "[0,0,0,0,0,0,0,0,0,1]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestGate g;
    MutexLock lock(g.st.stateMu);
    for (auto [age, result] : c.agesOldestFirst)
      g.st.recentLogs.push_back(logAt(g.now().addSeconds(-age), "A", result));
    // An unparseable time is pushed last, so the walk meets it first: it is skipped, and it
    // neither stops the walk nor counts.
    ScanLog bad = logAt(g.now(), "A", "entry_granted");
    bad.Time = "not a time";
    g.st.recentLogs.push_back(bad);
    const AdmissionPace p = computeAdmissionPaceLocked(g.st, g.now());
    EXPECT_EQ(p.perMinute, c.perMinute);
    json::array tl;
    for (int64_t v : p.timeline) tl.push_back(v);
    EXPECT_EQ(json::value(tl), json::parse(c.timeline));
  }
}

// Per-gate presence follows the usage ledger, not the logs. B has an exit log but shows zeros, and
// "a" is not "A", so C2 adds nothing to A.
TEST(DashboardSnapshot, GatesLogsScannersAndLinks) {
  TestGate g;
  {
    GateState& st = g.st;
    MutexLock lock(st.stateMu);
    st.currentEvent.ID = "op_1";
    st.currentEvent.Gates = std::vector<std::string>{"A", "B", "Quiet"};
    st.currentEvent.QRSigningKey = "qr-secret-0011";
    st.currentEvent.LogHMACKey = "log-secret-2233";
    for (const char* r : {"entry_granted", "reentry_granted", "exit_recorded"})
      st.recentLogs.push_back(logAt(g.now(), "A", r));
    st.recentLogs.push_back(logAt(g.now(), "B", "exit_recorded"));
    // 21 refusals coded R0 to R20 make 25 logs in all, five more than the recent list keeps.
    for (int i = 0; i < 21; ++i) st.recentLogs.push_back(logAt(g.now(), "A", "already_used", "R" + std::to_string(i)));
    UsageLedgerEntry u;
    u.TicketCode = "C1";
    u.Gate = "A";
    st.usageByCode["C1"] = u;
    u.TicketCode = "C2";
    u.Gate = "a";  // another spelling is another gate
    st.usageByCode["C2"] = u;
    for (auto [id, ago] : {std::pair{"s-near", 5}, std::pair{"s-far", 40}}) {
      Scanner s;
      s.DeviceID = id;
      s.Status = kScannerApproved;
      s.DeviceKey = "device-key-secret-4455";
      s.LastSeen = g.now().addSeconds(-ago);
      st.scannersByID[id] = s;
    }
    st.localIPs = {"10.0.0.5", "127.0.0.1", "192.168.1.20"};
  }
  const json::object s = snapshot(g.st);
  EXPECT_EQ(s.at("gates"), json::parse(R"([{"gate":"A","inside_now":1,"unique_admissions":1},
      {"gate":"B","inside_now":0,"unique_admissions":0},{"gate":"Quiet","inside_now":0,"unique_admissions":0}])"));
  // total_scans counts every log in memory (3 + 1 + 21 = 25), not only the recent twenty.
  EXPECT_EQ(s.at("total_scans"), json::value(25));
  const json::array& recent = s.at("recent_logs").as_array();
  ASSERT_EQ(recent.size(), 20u);
  // Recent logs come newest first and stop at 20, so R20 leads, R1 ends the list, and R0 and the
  // four earlier lines are left out.
  EXPECT_EQ(recent.front().at("code"), json::value("R20"));
  EXPECT_EQ(recent.back().at("code"), json::value("R1"));
  EXPECT_EQ(s.at("approved_scanners"), json::value(2));
  // Both scanners are approved, but only the one seen 5 s ago is online or live; the one seen 40 s
  // ago counts as neither.
  EXPECT_EQ(s.at("online_scanners"), json::value(1));
  EXPECT_EQ(s.at("live_scanners"), json::value(1));
  // The loopback address gets no link; each other local IP yields an https link on port 8091.
  EXPECT_EQ(s.at("scanner_urls"),
            json::parse(R"(["https://10.0.0.5:8091/scanner","https://192.168.1.20:8091/scanner"])"));
  const std::string text = encodeJSON(s);
  // The snapshot is encoded exactly as it would be sent, and none of the event keys or the device
  // key may appear in that text.
  for (const char* secret : {"qr-secret-0011", "log-secret-2233", "device-key-secret-4455"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  EXPECT_FALSE(s.at("event").as_object().contains("qr_signing_key"));

  // The cap of the in-memory log is the cap of total_scans.
  {
    MutexLock lock(g.st.stateMu);
    while (g.st.recentLogs.size() < kRecentLogsCap) g.st.recentLogs.push_back(logAt(g.now(), "A", "already_used"));
  }
  // Once recentLogs holds kRecentLogsCap lines, total_scans reads 5000, so that cap is also the
  // ceiling of the count.
  EXPECT_EQ(snapshot(g.st).at("total_scans"), json::value(5000));
}

// Door counts are kept running after the first count. After entries, exits, a re-entry, a block
// and a failed commit, they must equal a fresh recount done after invalidation.
TEST(DashboardSnapshot, RunningTotalsAgreeWithARecountAfterEveryKindOfChange) {
  ScanGate gate;
  gate.addTickets({test::rosterTicket("A"), test::rosterTicket("B"), test::rosterTicket("C", "unused"),
                   test::rosterTicket("D", "unused", {"Main Gate", "North"}, true)});
  GateState& st = gate.g.st;
  auto totals = [&st] {
    MutexLock lock(st.stateMu);
    const DoorCounts& c = doorCountsLocked(st);
    return std::vector<int64_t>{c.entered, c.unused, c.exited, c.blocked, admittedAt(c, "North")};
  };
  auto recount = [&st] {
    MutexLock lock(st.stateMu);
    invalidateDoorCountsLocked(st);
    const DoorCounts& c = doorCountsLocked(st);
    return std::vector<int64_t>{c.entered, c.unused, c.exited, c.blocked, admittedAt(c, "North")};
  };
  // The entries are entered, unused, exited, blocked and admitted at North. All four tickets start
  // unused.
  EXPECT_EQ(totals(), (std::vector<int64_t>{0, 4, 0, 0, 0}));  // counted once, then kept running
  EXPECT_EQ(gate.scan("A").result(), "entry_granted");
  EXPECT_EQ(gate.scan("D").result(), "entry_granted");
  EXPECT_EQ(gate.scan("D", "exit").result(), "exit_recorded");
  EXPECT_EQ(gate.scan("D").result(), "reentry_granted");
  EXPECT_EQ(gate.scan("D", "exit").result(), "exit_recorded");
  HttpRequest req;
  req.method = "POST";
  req.body = R"({"code":"C","action":"block"})";
  HttpResponse res;
  adminBlockHandler(st)(req, res);
  ASSERT_EQ(res.status, 200) << res.body;
  {
    MutexLock lock(st.stateMu);
    // With commits failing, B's scan cannot be stored, and its in-memory admission has to be
    // undone too, or unused and admitted would drift from the recount.
    st.localDB->conn.setCommitFailureForTesting(true);
  }
  EXPECT_EQ(gate.scan("B").result(), "invalid_state");  // its admission is taken back
  {
    MutexLock lock(st.stateMu);
    st.localDB->conn.setCommitFailureForTesting(false);
  }
  // North admitted 2 because A and D each counted once; D's re-entry adds nothing there.
  const std::vector<int64_t> want{1, 1, 1, 1, 2};  // A entered, B unused, D exited, C blocked; A and D counted
  EXPECT_EQ(totals(), want);
  EXPECT_EQ(recount(), want);
  // Only A is inside, since D left after its re-entry.
  EXPECT_EQ(snapshot(st).at("inside_now"), json::value(1));
}

// --- tools ---

struct Tools {
  // VIP-0001 becomes type "VIP", and 40 "vip bulk" tickets go straight into memory, so a search
  // for "vip" matches 41 tickets.
  Tools() {
    gate.addTickets({test::rosterTicket("VIP-0001"), test::rosterTicket("GA-0002", "entered")});
    MutexLock lock(gate.g.st.stateMu);
    gate.g.st.ticketsByCode["VIP-0001"].TicketType = "VIP";
    for (int i = 0; i < 40; ++i) {
      Ticket t = test::rosterTicket("BULK-" + std::to_string(i));
      t.TicketType = "vip bulk";
      gate.g.st.ticketsByCode[t.Code] = t;
    }
  }
  // An empty body makes a GET and any body a POST, sent from loopback. The whole response is kept
  // in last for header checks. A body that is not JSON leaves the parsed body null, with the raw
  // text still at hand.
  test::Reply call(const Handler& h, const std::string& body = "", const std::string& query = "") {
    HttpRequest req;
    req.method = body.empty() ? "GET" : "POST";
    req.body = body;
    req.query = query;
    req.remoteAddr = "127.0.0.1:50000";
    HttpResponse res;
    h(req, res);
    last = res;
    test::Reply r{res.status, nullptr, res.body};
    if (auto v = parseJSON(res.body); v.ok()) r.body = *v;
    return r;
  }
  // Reads the in-memory status under the lock; at() throws for an unknown code.
  std::string status(const std::string& code) {
    MutexLock lock(gate.g.st.stateMu);
    return gate.g.st.ticketsByCode.at(code).Status;
  }
  ScanGate gate;
  HttpResponse last;
};

TEST(OperatorTools, LookupIsCaseInsensitiveAndCappedAt25) {
  Tools t;
  // The query decodes to " ViP ", which is trimmed and matched without regard to case. Its 41 hits
  // are cut to 25.
  auto r = t.call(lookupHandler(t.gate.g.st), "", "q=%20ViP%20");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body.as_array().size(), 25u);
  r = t.call(lookupHandler(t.gate.g.st), "", "q=ga-0002");
  ASSERT_EQ(r.body.as_array().size(), 1u);
  // An exact code gives one row with six fields: the roster's default gates, type and attendee
  // name, plus the entered status.
  EXPECT_EQ(r.body.as_array()[0], json::parse(R"({"allowed_gates":["Main Gate","North"],"attendee":"Attendee GA-0002",
      "code":"GA-0002","reentry_allowed":false,"status":"entered","ticket_type":"Standard"})"));
  EXPECT_TRUE(t.call(lookupHandler(t.gate.g.st), "", "q=nobody").body.as_array().empty());
}

TEST(OperatorTools, RestoreGivesBackTheStatusTheBlockTookAndARestartKeepsIt) {
  Tools t;
  auto act = [&t](const std::string& code, const std::string& action) {
    return t.call(adminBlockHandler(t.gate.g.st), R"({"code":")" + code + R"(","action":")" + action + R"("})");
  };
  // Both the code and the action are trimmed and matched without regard to case.
  auto r = t.call(adminBlockHandler(t.gate.g.st), R"({"code":"  vip-0001 ","action":" Block "})");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body, json::parse(R"({"ok":true,"status":"blocked"})"));
  // Blocked twice, the entered guest still goes back to entered.
  EXPECT_EQ(test::str(act("GA-0002", "block").body, "status"), "blocked");
  EXPECT_EQ(test::str(act("GA-0002", "block").body, "status"), "blocked");
  // A second block does not overwrite the saved status with "blocked", so the restore still
  // returns entered.
  EXPECT_EQ(test::str(act("GA-0002", "restore").body, "status"), "entered");
  EXPECT_EQ(t.status("GA-0002"), "entered");
  {
    // Owed to the back office, queued by the next sync pass.
    MutexLock lock(t.gate.g.st.stateMu);
    EXPECT_TRUE(t.gate.g.st.snapshotOwed.load());
    // The flush turns the owed snapshot into a queued sync item whose reason names the restore.
    flushHotPathDirtiesLocked(t.gate.g.st);
    EXPECT_EQ(t.gate.g.st.syncQueue.back().Reason, "ticket_restore");
  }
  // Restoring a ticket that is not blocked leaves it as it is, and owes nothing.
  r = act("GA-0002", "restore");
  EXPECT_EQ(r.body, json::parse(R"({"ok":true,"status":"entered"})"));
  {
    MutexLock lock(t.gate.g.st.stateMu);
    // The flush cleared the flag, and a restore that changes nothing does not set it again.
    EXPECT_FALSE(t.gate.g.st.snapshotOwed.load());
  }
  for (auto [body, status, error] :
       {std::tuple{R"({"code":"NOPE","action":"block"})", 404, "ticket not found"},
        std::tuple{R"({"code":"NOPE","action":"melt"})", 404, "ticket not found"},
        std::tuple{R"({"code":"VIP-0001","action":"melt"})", 400, "unknown action"},
        std::tuple{R"({"code":"VIP-0001","action":"block","x":1})", 400, "invalid request"}}) {
    r = t.call(adminBlockHandler(t.gate.g.st), body);
    EXPECT_EQ(r.status, status) << body;
    EXPECT_EQ(test::str(r.body, "error"), error) << body;
  }
  EXPECT_EQ(t.status("VIP-0001"), "blocked");
  {
    // Blocked by hand in memory, with nothing on record: a restore falls back to unused.
    MutexLock lock(t.gate.g.st.stateMu);
    t.gate.g.st.ticketsByCode["BULK-2"].Status = "blocked";
  }
  // With no saved prior status, a restore falls back to unused.
  EXPECT_EQ(test::str(act("BULK-2", "restore").body, "status"), "unused");

  // The database holds what the door decided; the roster a restart loads from
  // it says the same, and remembers what each blocked ticket goes back to.
  GateState restarted;
  restarted.appDir = t.gate.g.dir.path();
  MutexLock lock(restarted.stateMu);
  restarted.currentEvent.ID = test::kScanOp;
  // Both calls return an Error that is empty on success.
  ASSERT_FALSE(ensureLocalDBOpenLocked(restarted));
  ASSERT_FALSE(hydrateLocalCachesLocked(restarted));
  EXPECT_EQ(restarted.ticketsByCode.at("VIP-0001").Status, "blocked");
  EXPECT_EQ(restarted.ticketsByCode.at("VIP-0001").StatusBeforeBlock, "unused");
  EXPECT_EQ(restarted.ticketsByCode.at("GA-0002").Status, "entered");
  // A restored ticket keeps no prior status on disk, and a blocked one keeps what it goes back to.
  EXPECT_EQ(restarted.ticketsByCode.at("GA-0002").StatusBeforeBlock, "");
}

TEST(OperatorTools, TheExportQuotesFieldsAndMarksTheCountingScan) {
  Tools t;
  auto& st = t.gate.g.st;
  // GA-0002 is already entered, so the reply is a 200 carrying already_used. It appears in the
  // export with an empty counted_usage cell.
  EXPECT_EQ(t.gate.scan("GA-0002").status, 200);  // entered already: refused, not counted
  {
    MutexLock lock(st.stateMu);
    st.ticketsByCode["VIP-0001"].Attendee = "Smith, John";
  }
  EXPECT_EQ(t.gate.scan("VIP-0001").result(), "entry_granted");
  t.call(exportHandler(st));
  EXPECT_EQ(t.last.header("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(t.last.header("Content-Disposition"), "attachment; filename=\"op-Gala-2026_scan_log.csv\"");
  const std::string csv = t.last.body;
  EXPECT_EQ(csv.substr(0, csv.find('\n')), "time,code,attendee,gate,device,result,counted_usage");
  // Only the scan that counted gets "yes", and the attendee name holding a comma is quoted.
  EXPECT_NE(csv.find(",VIP-0001,\"Smith, John\",North,dev-north-1,entry_granted,yes\n"), std::string::npos) << csv;
  EXPECT_NE(csv.find(",GA-0002,Attendee GA-0002,North,dev-north-1,already_used,\n"), std::string::npos) << csv;

  // Quotes are doubled and a field with a quote, a newline, a carriage return or a leading space
  // is wrapped in quotes. A leading =, +, -, @, tab or carriage return gets an apostrophe so a
  // spreadsheet reads the cell as text. Only the first character decides this, so "a=1" passes
  // through unchanged.
  for (auto [in, out] : {std::pair{"plain", "plain"}, std::pair{"a \"q\"", "\"a \"\"q\"\"\""},
                         std::pair{" lead", "\" lead\""}, std::pair{"two\nlines", "\"two\nlines\""},
                         std::pair{"=HYPERLINK(\"x\")", "\"'=HYPERLINK(\"\"x\"\")\""},
                         std::pair{"+cmd|' /C calc'!A0", "'+cmd|' /C calc'!A0"}, std::pair{"-1+1", "'-1+1"},
                         std::pair{"@SUM(A1)", "'@SUM(A1)"}, std::pair{"\t=1", "'\t=1"},
                         std::pair{"\r=1", "\"'\r=1\""}, std::pair{"a=1", "a=1"}})
    EXPECT_EQ(csvField(in), out) << in;

  // Quotes, CR, LF, spaces, colons, equals signs and slashes become underscores, so no header
  // break or path separator reaches Content-Disposition. An id made only of quotes gives the
  // fallback name.
  for (auto [id, name] : {std::pair{"op-Gala.2026", "op-Gala.2026_scan_log.csv"},
                          std::pair{"x\"\r\nSet-Cookie: a=b", "x___Set-Cookie__a_b_scan_log.csv"},
                          std::pair{"../../etc", "_.._etc_scan_log.csv"}, std::pair{"\"\"", "wickmere_scan_log.csv"}})
    EXPECT_EQ(exportFileName(id), name) << id;

  TestGate empty;
  HttpRequest req;
  HttpResponse res;
  // A bare request on a gate with no event still gets a header row and the fallback name.
  exportHandler(empty.st)(req, res);
  EXPECT_EQ(res.header("Content-Disposition"), "attachment; filename=\"wickmere_scan_log.csv\"");
  EXPECT_EQ(res.body, "time,code,attendee,gate,device,result,counted_usage\n");
}

TEST(OperatorTools, SupportExportAndRuntimeCarryNoSecret) {
  Tools t;
  {
    MutexLock lock(t.gate.g.st.stateMu);
    t.gate.g.st.currentEvent.QRSigningKey = "qr-secret-0011";
    t.gate.g.st.appState.Account.OperationDeviceToken = "wmdt_secret_token";
  }
  t.call(accountSupportExportHandler(t.gate.g.st));
  EXPECT_EQ(t.last.header("Content-Disposition"), "attachment; filename=\"wickmere_support_export.json\"");
  auto support = parseJSON(t.last.body);
  ASSERT_TRUE(support.ok());
  // The support export has 13 top-level keys and no trailing newline, unlike writeJSON replies,
  // which end with one.
  EXPECT_EQ(support->as_object().size(), 13u);
  EXPECT_NE(t.last.body.back(), '\n');
  const std::string runtime = t.call(runtimeHandler(t.gate.g.st)).raw;
  // Both the download and the runtime reply are searched as raw text for the event key, the log
  // key, the account token and the scanner's device key.
  for (const std::string& text : {t.last.body, runtime})
    for (const char* secret : {"qr-secret-0011", "event-log-key", "wmdt_secret_token", test::kScanDeviceKey})
      EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

TEST(OperatorTools, TheConsoleAnswersOnlyItsOwnHost) {
  const Handler ok = [](HttpRequest&, HttpResponse& res) { writeJSON(res, 200, json::object{{"ok", true}}); };
  // The host part of the Host header is matched without regard to case, but the port must match
  // exactly. A missing port, another port, another host or no Host header at all gets 403.
  const Handler guarded = consoleHostOnly({"127.0.0.1:8080", "localhost:8080"}, ok);
  for (auto [host, status] :
       {std::pair{"127.0.0.1:8080", 200}, std::pair{"LOCALHOST:8080", 200}, std::pair{"evil.example:8080", 403},
        std::pair{"127.0.0.1", 403}, std::pair{"localhost:8081", 403}, std::pair{"", 403}}) {
    HttpRequest req;
    // An empty string stands for a request with no Host header.
    if (*host) req.headers.emplace_back("Host", host);
    HttpResponse res;
    guarded(req, res);
    EXPECT_EQ(res.status, status) << host;
    if (status == 403) {
      // The exact body text is pinned, so a change to the message or to the encoder's output shows
      // up here.
      EXPECT_EQ(res.body, "{\"error\":\"forbidden host\",\"ok\":false}\n");
    }
  }
}

}  // namespace
}  // namespace wm
