// Preparing an operation: how a bundle becomes the event and the roster, what
// the application wipes and keeps, which lifecycle states refuse it, and the
// route against the stand-in back office (success, "locked", failure). Also
// the status report the setup page polls while this happens.
#include "cloud/prepare.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backoffice_stand_in.h"
#include "cloud/account_link.h"
#include "console/status.h"
#include "startup/device_load.h"
#include "storage/state_files.h"
#include "core/request.h"
#include "device_start.h"
#include "integrity/chains.h"
#include "integrity/protected_store.h"
#include "storage/files.h"
#include "storage/local_db.h"
#include "test_support.h"

namespace wm {
namespace {

using test::call;
using test::loadDevice;
using test::Reply;
using test::StandInBackOffice;
using test::str;
using test::TestGate;

ClientOperationAttendee attendee(std::string code, std::vector<std::string> gates = {}, std::string status = "") {
  ClientOperationAttendee a;
  a.TicketCode = std::move(code);
  a.Attendee = " Guest " + a.TicketCode + " ";
  a.TicketType = " VIP ";
  if (!gates.empty()) a.AllowedGates = std::move(gates);
  a.Status = std::move(status);
  return a;
}

ClientOperationBundle twoGateBundle() {
  ClientOperationBundle b;
  b.ID = "op_spring";
  b.Name = "  Spring Fair ";
  b.Venue = " Hall 2 ";
  b.OperationDate = " 2030-05-17 ";
  b.LifecycleState = "prepared";
  b.MarketingPermission = "public";
  b.QRSigningKey = " 00112233 ";
  b.LogHMACKey = " log-key ";
  b.QREpoch = 3;
  b.PairingRequired = true;
  b.Gates = std::vector<std::string>{" Main Gate", "North Gate ", "main gate"};
  b.Attendees = std::vector<ClientOperationAttendee>{attendee("tk-1")};
  return b;
}

int64_t countRows(GateState& st, const std::string& table) NO_THREAD_SAFETY_ANALYSIS {
  auto s = st.localDB->conn.prepare("SELECT COUNT(*) FROM " + table);
  if (!s.ok()) return -1;
  auto row = s->step();
  return row.ok() && *row ? s->int64(0) : -1;
}

TEST(PrepareBundle, EventAndLifecycleFollowTheBundle) {
  struct Case {
    const char* lifecycle;
    const char* marketing;
    int64_t epoch;
    const char* eventStatus;
    const char* state;
    const char* wantMarketing;
    int64_t wantEpoch;
  };
  for (const Case& c : {Case{"prepared", "public", 3, "draft", "prepared", "public", 3},
                        Case{"active", "anonymized", 0, "active", "active", "anonymized", 1},
                        Case{"draft", "Public", -5, "active", "prepared", "private", 1},
                        Case{"", "", 1, "active", "prepared", "private", 1},
                        Case{" active", "private", 9, "active", "prepared", "private", 9}}) {
    SCOPED_TRACE(std::string(c.lifecycle) + "/" + c.marketing);
    TestGate g;
    loadDevice(g);
    ClientOperationBundle b = twoGateBundle();
    b.LifecycleState = c.lifecycle;
    b.MarketingPermission = c.marketing;
    b.QREpoch = c.epoch;
    MutexLock lock(g.st.stateMu);
    g.st.appState.Operation.EndedAt = g.now();  // a previous operation's leftovers
    g.st.appState.Operation.ClientEndReason = "operator_end";
    ASSERT_FALSE(applyFetchedOperationLocked(g.st, &b));
    const EventConfig e = g.st.currentEvent;
    EXPECT_EQ(e.Status, c.eventStatus);
    EXPECT_EQ(e.MarketingPermission, c.wantMarketing);
    EXPECT_EQ(e.QREpoch, c.wantEpoch);
    const OperationLifecycle op = g.st.appState.Operation;
    EXPECT_EQ(op.State, c.state);
    EXPECT_EQ(op.OperationID, "op_spring");
    EXPECT_TRUE(op.PreparedAt.sameInstant(g.now()));
    EXPECT_EQ(op.ActivatedAt.isZero(), std::string(c.state) != "active");
    EXPECT_TRUE(op.EndedAt.isZero());
    EXPECT_EQ(op.ClientEndReason, "");
  }

  TestGate g;
  loadDevice(g);
  ClientOperationBundle b = twoGateBundle();
  MutexLock lock(g.st.stateMu);
  ASSERT_FALSE(applyFetchedOperationLocked(g.st, &b));
  const EventConfig e = g.st.currentEvent;
  EXPECT_EQ(e.ID, "op_spring");
  EXPECT_EQ(e.Name, "Spring Fair");
  EXPECT_EQ(e.Venue, "Hall 2");
  EXPECT_EQ(e.Date, "2030-05-17");
  EXPECT_EQ(items(e.Gates), (std::vector<std::string>{"Main Gate", "North Gate"}));
  EXPECT_EQ(e.QRSigningKey, "00112233");
  EXPECT_EQ(e.LogHMACKey, "log-key");
  EXPECT_TRUE(e.PairingRequired);
  EXPECT_TRUE(e.CreatedAt.sameInstant(g.now()));
}

TEST(PrepareBundle, AttendeesBecomeTickets) {
  TestGate g;
  loadDevice(g);
  ClientOperationBundle b = twoGateBundle();
  b.Attendees = std::vector<ClientOperationAttendee>{
      attendee(" tk-one ", {" north gate", "Back Door"}),
      attendee("TK-TWO", {"Back Door"}),
      attendee("TK-THREE"),
      attendee("TK-VOID", {}, "VOIDED"),
      attendee("TK-VALID", {}, "valid"),
      attendee("TK-PADDED", {}, "  voided "),
      attendee("   "),
  };
  (*b.Attendees)[2].ReentryAllowed = true;
  MutexLock lock(g.st.stateMu);
  ASSERT_FALSE(applyFetchedOperationLocked(g.st, &b));
  const auto t = g.st.ticketsByCode;
  ASSERT_EQ(t.size(), 6u) << "the attendee without a code is skipped";
  const std::vector<std::string> both{"Main Gate", "North Gate"};
  ASSERT_TRUE(t.count("TK-ONE"));
  EXPECT_EQ(items(t.at("TK-ONE").AllowedGates), std::vector<std::string>{"north gate"});
  EXPECT_EQ(t.at("TK-ONE").Attendee, "Guest  tk-one");
  EXPECT_EQ(t.at("TK-ONE").TicketType, "VIP");
  EXPECT_EQ(items(t.at("TK-TWO").AllowedGates), both) << "only unknown gates named: all event gates";
  EXPECT_EQ(items(t.at("TK-THREE").AllowedGates), both);
  EXPECT_TRUE(t.at("TK-THREE").ReentryAllowed);
  EXPECT_FALSE(t.at("TK-ONE").ReentryAllowed);
  EXPECT_EQ(t.at("TK-VOID").Status, "blocked");
  EXPECT_EQ(t.at("TK-PADDED").Status, "blocked");
  EXPECT_EQ(t.at("TK-VALID").Status, "unused");
  EXPECT_EQ(t.at("TK-THREE").Status, "unused");
  EXPECT_EQ(countTicketRowsLocked(g.st, "op_spring").value(), 6);

  // Without gates the event has the one default gate, and every ticket may use it.
  ClientOperationBundle bare = twoGateBundle();
  bare.Gates.reset();
  bare.Attendees = std::vector<ClientOperationAttendee>{attendee("A", {"North Gate"}), attendee("B")};
  ASSERT_FALSE(applyFetchedOperationLocked(g.st, &bare));
  EXPECT_EQ(items(g.st.currentEvent.Gates), std::vector<std::string>{"Main Gate"});
  for (const auto& [code, ticket] : g.st.ticketsByCode)
    EXPECT_EQ(items(ticket.AllowedGates), std::vector<std::string>{"Main Gate"}) << code;
}

TEST(PrepareBundle, ReplacesThePreviousOperationAndQueuesASnapshot) {
  TestGate g;
  loadDevice(g);
  GateState& st = g.st;
  MutexLock lock(st.stateMu);
  ASSERT_FALSE(ensureLocalDBOpenLocked(st));
  ASSERT_FALSE(
      st.localDB->conn.exec("INSERT INTO usage_ledger (ledger_id, operation_id, ticket_code, counted_at, chain_hmac) "
                            "VALUES ('u1', 'op_other', 'OLD-1', 't', 'h');"
                            "INSERT INTO scan_log (operation_id, scan_time, result, entry_hmac, chain_hmac) "
                            "VALUES ('op_other', 't', 'entry_granted', 'e', 'h');"
                            "INSERT INTO integrity_anchors (anchor_name, last_seq) VALUES ('usage_ledger', 1);"));
  st.usageByCode["OLD-1"] = UsageLedgerEntry{};
  st.recentLogs.push_back(ScanLog{});
  st.appState.UsageChainTailSeq = 7;
  st.appState.UsageChainTailHMAC = "aa";
  st.appState.ScanLogChainTailSeq = 9;
  st.appState.ScanLogChainTailHMAC = "bb";
  for (const char* status : {"approved", "pending", "declined", "blocked"}) {
    Scanner s;
    s.DeviceID = std::string("dev-") + status;
    s.Status = status;
    s.ScanCount = 5;
    st.scannersByID[s.DeviceID] = s;
  }
  test::writeText(g.file("scan_log.jsonl"), "{}\n");
  ASSERT_TRUE(st.setupMode.load());

  ClientOperationBundle b = twoGateBundle();
  ASSERT_FALSE(applyFetchedOperationLocked(st, &b));

  EXPECT_FALSE(st.setupMode.load());
  EXPECT_TRUE(st.usageByCode.empty());
  EXPECT_TRUE(st.recentLogs.empty());
  ASSERT_EQ(st.scannersByID.size(), 1u) << "approved and pending scanners must register again";
  EXPECT_EQ(st.scannersByID.at("dev-blocked").Status, "blocked");
  EXPECT_EQ(st.scannersByID.at("dev-blocked").ScanCount, 0);
  for (const char* table : {"usage_ledger", "scan_log", "integrity_anchors"})
    EXPECT_EQ(countRows(st, table), 0) << table;
  EXPECT_EQ(st.appState.UsageChainTailSeq, 0);
  EXPECT_EQ(st.appState.UsageChainTailHMAC, "");
  EXPECT_EQ(st.appState.ScanLogChainTailSeq, 0);
  EXPECT_EQ(st.appState.ScanLogChainTailHMAC, "");
  EXPECT_FALSE(fileExists(g.file("scan_log.jsonl")));

  auto event = parseJSON(test::readText(g.file("event.json")));
  ASSERT_TRUE(event.ok());
  EXPECT_EQ(str(*event, "id"), "op_spring");
  auto scanners = parseJSON(test::readText(g.file("scanners.json")));
  ASSERT_TRUE(scanners.ok());
  EXPECT_EQ(scanners->as_array().size(), 1u);
  ASSERT_FALSE(st.syncQueue.empty());
  EXPECT_EQ(st.syncQueue.back().Reason, "operation_prepared");
  EXPECT_EQ(st.syncQueue.back().EventID, "op_spring");
  EXPECT_NE(test::readText(g.file("sync_queue.json")).find("operation_prepared"), std::string::npos);
  EXPECT_NE(test::readText(g.file("app_state.json")).find("\"state\": \"prepared\""), std::string::npos);
}

// Preparing over an operation that has scans, stopped after any of its steps
// (a failed step is a stop right there): the next start finds either the old
// operation or the new one, and never a false drift or broken chain.
TEST(PrepareBundle, AStopBetweenItsStepsLeavesNoFalseIncident) {
  struct Stop {
    const char* after;
    const char* failingSQL;  // empty: the file writes fail instead
    bool writesFail;
  };
  for (const Stop& c :
       {Stop{"the roster", "DELETE FROM tickets", false}, Stop{"clearing the ledger", "DELETE FROM scan_log", false},
        Stop{"clearing the scan log", "DELETE FROM integrity_anchors", false},
        Stop{"clearing the anchors", "COMMIT", false}, Stop{"a failed save of the mirrors", "", true},
        Stop{"nothing", "", false}}) {
    SCOPED_TRACE(std::string("stopped after ") + c.after);
    TestGate g;
    loadDevice(g);
    {
      GateState& st = g.st;
      MutexLock lock(st.stateMu);
      ClientOperationBundle first = twoGateBundle();
      first.ID = "op_winter";
      first.LogHMACKey = "winter-key";
      first.Attendees = std::vector<ClientOperationAttendee>{attendee("tk-1"), attendee("tk-2")};
      ASSERT_FALSE(applyFetchedOperationLocked(st, &first));
      // A door's worth of chained rows, their tails saved as mirrors.
      for (const char* code : {"tk-1", "tk-2"}) {
        UsageLedgerEntry e;
        e.ID = std::string("usage-") + code;
        e.TicketCode = code;
        e.CountedAt = "2030-05-17T10:00:00Z";
        ASSERT_FALSE(insertUsageLedgerEntryLocked(st, "op_winter", e));
        ScanLog l;
        l.Time = e.CountedAt;
        l.Code = code;
        l.Result = "entry_granted";
        ASSERT_FALSE(appendScanLogLocked(st, l));
      }
      ASSERT_FALSE(saveProtectedState(st));
      ASSERT_EQ(st.appState.UsageChainTailSeq, 2);

      if (*c.failingSQL) st.localDB->conn.injectFaultForTesting({c.failingSQL, SQLITE_IOERR_WRITE, true});
      if (c.writesFail) setWriteFaultForTesting("no space left on device");
      ClientOperationBundle next = twoGateBundle();
      const Error err = applyFetchedOperationLocked(st, &next);
      setWriteFaultForTesting("");
      EXPECT_EQ(static_cast<bool>(err), *c.failingSQL || c.writesFail);
    }
    test::StartedDevice again(g);
    for (const auto& [kind, detail] : again.incidents()) ADD_FAILURE() << kind << ": " << detail;
  }
}

TEST(PrepareBundle, RefusedBundles) {
  TestGate g;
  loadDevice(g);
  MutexLock lock(g.st.stateMu);
  g.st.currentEvent.ID = "op_before";
  ClientOperationBundle blankID = twoGateBundle();
  blankID.ID = "  ";
  for (const ClientOperationBundle* b : std::vector<const ClientOperationBundle*>{nullptr, &blankID}) {
    EXPECT_EQ(applyFetchedOperationLocked(g.st, b).message(), "no operation to apply");
    EXPECT_EQ(g.st.currentEvent.ID, "op_before");
    EXPECT_TRUE(g.st.setupMode.load());
  }
}

// Two codes that normalise alike: the database keeps both and refuses the
// roster whole, instead of one ticket vanishing; and a roster refused (or a
// store that cannot be saved) leaves the running operation as it was, in
// memory and on disk, so the next sync still reports it and nothing drifts.
TEST(PrepareBundle, ARefusedRosterLeavesTheRunningOperationWhole) {
  struct Case {
    const char* what;
    bool repeatedCode;
    bool storeFails;
  };
  for (const Case& c : {Case{"a repeated ticket code", true, false}, Case{"an unsaved store", false, true}}) {
    SCOPED_TRACE(c.what);
    TestGate g;
    loadDevice(g);
    GateState& st = g.st;
    MutexLock lock(st.stateMu);
    ClientOperationBundle running = twoGateBundle();
    running.ID = "op_winter";
    running.Attendees = std::vector<ClientOperationAttendee>{attendee("tk-1"), attendee("tk-2")};
    ASSERT_FALSE(applyFetchedOperationLocked(st, &running));
    UsageLedgerEntry e;
    e.ID = "usage-tk-1";
    e.TicketCode = "TK-1";
    e.CountedAt = "2030-05-17T10:00:00Z";
    ASSERT_FALSE(insertUsageLedgerEntryLocked(st, "op_winter", e));
    st.usageByCode["TK-1"] = e;
    Scanner phone;
    phone.DeviceID = "dev-approved";
    phone.Status = "approved";
    st.scannersByID[phone.DeviceID] = phone;
    ASSERT_FALSE(saveProtectedState(st));
    const AppState before = st.appState;
    const size_t queued = st.syncQueue.size();
    const std::string eventFile = test::readText(g.file("event.json"));

    ClientOperationBundle next = twoGateBundle();
    if (c.repeatedCode) next.Attendees = std::vector<ClientOperationAttendee>{attendee("tk-1"), attendee(" TK-1 ")};
    if (c.storeFails) setWriteFaultForTesting("no space left on device");
    const Error err = applyFetchedOperationLocked(st, &next);
    setWriteFaultForTesting("");
    ASSERT_TRUE(err);
    if (c.repeatedCode) {
      EXPECT_EQ(err.message().rfind("ingest ticket roster: ", 0), 0u) << err.message();
      EXPECT_NE(err.message().find("UNIQUE"), std::string::npos) << err.message();
    }

    EXPECT_EQ(st.currentEvent.ID, "op_winter");
    EXPECT_EQ(st.ticketsByCode.size(), 2u);
    EXPECT_EQ(st.usageByCode.count("TK-1"), 1u);
    EXPECT_EQ(st.scannersByID.count("dev-approved"), 1u);
    EXPECT_FALSE(st.setupMode.load());
    EXPECT_EQ(st.appState.Operation.OperationID, before.Operation.OperationID);
    EXPECT_EQ(formatRFC3339Nano(st.appState.Operation.PreparedAt), formatRFC3339Nano(before.Operation.PreparedAt));
    EXPECT_EQ(st.appState.UsageChainTailSeq, before.UsageChainTailSeq);
    EXPECT_EQ(st.appState.UsageChainTailHMAC, before.UsageChainTailHMAC);
    EXPECT_EQ(st.syncQueue.size(), queued) << "no snapshot announces a roster the database refused";
    EXPECT_EQ(countTicketRowsLocked(st, "op_winter").value(), 2);
    EXPECT_EQ(countTicketRowsLocked(st, "op_spring").value(), 0);
    EXPECT_EQ(countRows(st, "usage_ledger"), 1);
    EXPECT_EQ(test::readText(g.file("event.json")), eventFile);
  }
}

TEST(PrepareRoute, RefusedStatesAndUnlinkedMachinesDoNotCallTheBackOffice) {
  StandInBackOffice bo;
  struct Case {
    const char* state;
    bool linked;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"locked", true, 409,
       "this machine is locked until recovery is completed. Use another approved machine or contact support"},
      {"ended_pending_sync", true, 409,
       "this machine has an earlier operation that is still pending sync. Connect to the internet and try again so "
       "the previous operation can finish syncing"},
      {"", false, 403,
       "activate this Gate Device with an Operation Key from your Wickmere account before preparing an operation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    TestGate g;
    loadDevice(g, bo.baseURL());
    {
      MutexLock lock(g.st.stateMu);
      g.st.appState.Account.Activated = c.linked;
      g.st.appState.Account.OperationDeviceToken = c.linked ? "device-token" : "";
      g.st.appState.Operation.State = c.state;
      g.st.currentEvent.ID = "op_running";
    }
    const Reply r = call(prepareMachineHandler(g.st));
    EXPECT_EQ(r.status, c.status) << r.raw;
    EXPECT_EQ(r.body.at("ok"), json::value(false));
    EXPECT_EQ(str(r.body, "error"), c.error);
    if (c.status == 409) {
      EXPECT_EQ(str(r.body, "operation_state"), c.state);
    }
    MutexLock lock(g.st.stateMu);
    EXPECT_EQ(g.st.appState.Operation.State, c.state);
    EXPECT_EQ(g.st.currentEvent.ID, "op_running");
  }
  EXPECT_EQ(bo.received("fetches"), 0u);
}

TEST(PrepareRoute, PreparesTheAssignedOperation) {
  StandInBackOffice bo(12);
  TestGate g;
  loadDevice(g, bo.baseURL());
  ASSERT_TRUE(activateOperationKey(g.st, bo.office().operationKey()).ok());
  {
    MutexLock lock(g.st.stateMu);
    g.st.appState.Operation.State = "closed";  // a finished earlier operation does not stand in the way
  }
  const Reply r = call(prepareMachineHandler(g.st));
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body.at("ok"), json::value(true));
  EXPECT_EQ(str(r.body, "operation_id"), bo.office().operationID());
  EXPECT_EQ(str(r.body, "operation_state"), "prepared");
  EXPECT_EQ(r.body.at("ticket_count"), json::value(12));
  EXPECT_EQ(r.body.at("gate_count"), json::value(2));
  EXPECT_EQ(str(r.body.at("machine"), "operation_state"), "prepared");
  EXPECT_EQ(str(r.body.at("machine"), "prepared_at"), formatRFC3339(g.now()));

  const json::object boState = bo.state();
  const json::object& fetch = boState.at("fetches").as_array().back().as_object();
  EXPECT_EQ(fetch.at("credential"), json::value("device"));
  MutexLock lock(g.st.stateMu);
  EXPECT_EQ(fetch.at("machine_hash"), json::value(g.st.appState.Account.MachineHash));
  EXPECT_EQ(g.st.ticketsByCode.size(), 12u);
  EXPECT_FALSE(g.st.setupMode.load());
}

TEST(PrepareRoute, UnassignedLockedAndFailedFetches) {
  StandInBackOffice bo;
  TestGate g;
  loadDevice(g, bo.baseURL());
  ASSERT_TRUE(activateOperationKey(g.st, bo.office().operationKey()).ok());

  bo.control("fail", json::object{{"status", 503}, {"error", "maintenance window"}});
  Reply r = call(prepareMachineHandler(g.st));
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(str(r.body, "error"), "could not reach Wickmere to fetch the prepared operation: maintenance window");

  bo.control("fetch-answer", json::object{{"assigned", false}, {"machine_status", "unassigned"}, {"message", "Wait."}});
  r = call(prepareMachineHandler(g.st));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.raw, R"({"machine_status":"unassigned","message":"Wait.","ok":false,"operation_state":"unassigned"})"
                   "\n");
  {
    MutexLock lock(g.st.stateMu);
    EXPECT_EQ(g.st.appState.Operation.State, "prepared") << "only \"locked\" moves the lifecycle";
  }

  bo.control("lock", json::object{{"locked", true}, {"message", "Locked by support."}});
  r = call(prepareMachineHandler(g.st));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.raw, R"({"machine_status":"locked","message":"Locked by support.","ok":false,"operation_state":"locked"})"
                   "\n");
  {
    MutexLock lock(g.st.stateMu);
    EXPECT_EQ(g.st.appState.Operation.State, "locked");
    EXPECT_TRUE(g.st.appState.Operation.LockedAt.sameInstant(g.now()));
  }
  EXPECT_NE(test::readText(g.file("app_state.json")).find("\"state\": \"locked\""), std::string::npos);

  // From now on the route refuses before asking the back office.
  const size_t fetches = bo.received("fetches");
  g.advanceSeconds(30);
  r = call(prepareMachineHandler(g.st));
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(str(r.body, "operation_state"), "locked");
  EXPECT_EQ(bo.received("fetches"), fetches);
  MutexLock lock(g.st.stateMu);
  EXPECT_TRUE(g.st.appState.Operation.LockedAt.sameInstant(g.now().addSeconds(-30)));
}

TEST(StatusReport, DescribesTheDeviceBeforeAndAfterPreparing) {
  TestGate g;
  loadDevice(g);
  g.st.processStartedAt = g.now().addSeconds(-90);
  MutexLock lock(g.st.stateMu);
  json::object s = statusReportLocked(g.st);
  std::vector<std::string> keys;
  for (const auto& kv : s) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"account", "event_id", "event_name", "event_status", "last_browser_ping",
                                            "ok", "operation", "pending_sync", "scanners", "setup_mode", "total_scans",
                                            "unique_admissions", "uptime_seconds", "version"}));
  EXPECT_EQ(s.at("setup_mode"), json::value(true));
  EXPECT_EQ(s.at("last_browser_ping"), json::value("0001-01-01T00:00:00Z"));
  EXPECT_EQ(s.at("version"), json::value("5.1"));
  EXPECT_DOUBLE_EQ(s.at("uptime_seconds").to_number<double>(), 90.0);
  EXPECT_EQ(s.at("account").at("activated"), json::value(false));
  EXPECT_EQ(s.at("operation").at("operation_state"), json::value(""));

  ClientOperationBundle b = twoGateBundle();
  ASSERT_FALSE(applyFetchedOperationLocked(g.st, &b));
  g.st.lastBrowserPing = timeFromUnix(1797357600, 500000000).utc();
  s = statusReportLocked(g.st);
  EXPECT_EQ(s.at("setup_mode"), json::value(false));
  EXPECT_EQ(s.at("event_id"), json::value("op_spring"));
  EXPECT_EQ(s.at("event_name"), json::value("Spring Fair"));
  EXPECT_EQ(s.at("event_status"), json::value("draft"));
  EXPECT_EQ(s.at("pending_sync"), json::value(1));
  EXPECT_EQ(s.at("last_browser_ping"), json::value("2026-12-15T18:00:00.5Z"));
  EXPECT_EQ(s.at("operation").at("operation_state"), json::value("prepared"));
}

}  // namespace
}  // namespace wm
