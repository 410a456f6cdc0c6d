// The sync loop against the stand-in back office over a real loopback
// socket: delivery order, one attempt per pass while the back office fails,
// integrity locks, a "closed" answer, the heartbeat counter across restarts,
// the early wake-up and the network-change line. Passes are driven one by
// one through runPass, except where the waiting thread itself is the point.
#include "sync/sync_loop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "backoffice_stand_in.h"
#include "cloud/account_link.h"
#include "cloud/prepare.h"
#include "startup/device_load.h"
#include "storage/state_files.h"
#include "core/lifecycle.h"
#include "device_start.h"
#include "integrity/incidents.h"
#include "test_support.h"

namespace wm {
namespace {

using test::call;
using test::linkAndPrepare;
using test::loadDevice;
using test::StandInBackOffice;
using test::str;
using test::TestGate;

// Queues a snapshot as if `eventID` were the current event.
void queueSnapshotOf(TestGate& g, const std::string& eventID) {
  // Holds stateMu across the swap so no other thread ever sees the borrowed ID; queueSyncLocked
  // reads currentEvent.ID while the lock is held, so the snapshot is tagged with eventID, and then
  // the real ID is put back.
  MutexLock lock(g.st.stateMu);
  const std::string real = g.st.currentEvent.ID;
  g.st.currentEvent.ID = eventID;
  queueSyncLocked(g.st, "operation_prepared");
  g.st.currentEvent.ID = real;
}

// Returns the back office's record of received syncs in arrival order, which the ordering checks
// index into.
json::array syncsReceived(StandInBackOffice& bo) { return bo.state().at("syncs").as_array(); }

// Counts every recorded call whose path matches exactly, refused ones included, so each failed
// attempt adds one.
int64_t callsTo(StandInBackOffice& bo, std::string_view path) {
  int64_t n = 0;
  const json::object state = bo.state();
  for (const auto& c : state.at("calls").as_array())
    if (c.as_object().at("path").as_string() == path) ++n;
  return n;
}

// The pool is declared before the loop, so it is constructed first and the loop receives a
// reference to a live pool.
struct Loop {
  explicit Loop(TestGate& g, SyncLoopOptions opt = {}) : loop(g.st, pool, withDefaults(std::move(opt))) {}
  // When a test gives no fingerprint, this one always returns an empty string, so passes never
  // read real interfaces and never see the address change.
  static SyncLoopOptions withDefaults(SyncLoopOptions o) {
    if (!o.fingerprint) o.fingerprint = [] { return std::string(); };
    return o;
  }
  IdleConnectionFlush pool;
  SyncLoop loop;
};

// Takes stateMu because the loop writes LastStatus from its own passes.
std::string lastStatus(TestGate& g) {
  MutexLock lock(g.st.stateMu);
  return g.st.appState.Sync.LastStatus;
}

// linkAndPrepare has already queued the prepared operation's snapshot, so with the two added here
// the queue holds three.
TEST(SyncLoop, DeliversEveryEventsSnapshotOldestFirstThenIdles) {
  StandInBackOffice bo;
  TestGate g;
  linkAndPrepare(g, bo);
  queueSnapshotOf(g, "ev_second");
  queueSnapshotOf(g, "ev_third");

  Loop l(g);
  // One pass drains the whole queue, and a pass that leaves nothing queued returns the 45 s idle
  // wait.
  EXPECT_EQ(l.loop.runPass(), std::chrono::milliseconds(45'000));

  const json::array syncs = syncsReceived(bo);
  ASSERT_EQ(syncs.size(), 3u);
  EXPECT_EQ(syncs[0].at("event_id"), json::value(bo.office().operationID()));
  EXPECT_EQ(syncs[1].at("event_id"), json::value("ev_second"));
  EXPECT_EQ(syncs[2].at("event_id"), json::value("ev_third"));
  // Each recorded sync carries the answer status the back office gave it, and all three were
  // accepted with 200.
  for (const auto& s : syncs) EXPECT_EQ(s.at("status"), json::value(200)) << encodeJSON(s);
  MutexLock lock(g.st.stateMu);
  EXPECT_TRUE(g.st.syncQueue.empty());
  EXPECT_EQ(g.st.appState.Sync.LastStatus, "synced to Wickmere website (0 new usage)");
  EXPECT_FALSE(g.st.appState.Sync.LastSuccess.isZero());
}

// Needs no back office; it checks only how request objects are built from payloads.
TEST(SyncLoop, EveryKeyOfTheRequestIsPresentEvenWhenThePayloadLeftItOut) {
  EventSyncPayload p;  // every list never filled, every text empty
  const json::object o = syncRequestObject(p, MachineIdentity{"h", "n"}, 7);
  for (const char* k : {"gate_summaries", "usage_entries", "tickets", "scanners", "integrity_incidents"})
    EXPECT_TRUE(o.at(k).is_null()) << k;
  for (const char* k : {"window_start", "window_end", "last_activity"}) EXPECT_EQ(o.at(k), json::value("")) << k;
  EXPECT_EQ(o.at("integrity_seq"), json::value(0));
  EXPECT_EQ(o.at("heartbeat_counter"), json::value(7));
  // The full request has 33 keys, so adding or dropping a key in the builder changes this count.
  EXPECT_EQ(o.size(), 33u);

  ScanEventSyncPayload s;
  // The counter sent is the argument, 8, not the payload's own field, 99.
  s.HeartbeatCounter = 99;  // the payload's own counter is never sent
  const json::object so = syncRequestObject(s, MachineIdentity{"h", "n"}, 8);
  EXPECT_EQ(so.size(), 15u);
  EXPECT_EQ(so.at("kind"), json::value("scan_event"));
  EXPECT_EQ(so.at("heartbeat_counter"), json::value(8));
  EXPECT_TRUE(so.at("scan_entry").is_object());
  // A scan event has its own 15-key shape, with a scan_entry object and no unique_admissions.
  EXPECT_FALSE(so.contains("unique_admissions"));
}

// A snapshot's roster and ledger reach the back office as the stored payload
// holds them.
TEST(SyncLoop, TheSnapshotsRowsReachTheBackOfficeAsThePayloadHoldsThem) {
  StandInBackOffice bo;
  TestGate g;
  linkAndPrepare(g, bo);
  SyncEnvelope queued;
  {
    MutexLock lock(g.st.stateMu);
    ASSERT_FALSE(g.st.ticketsByCode.empty());
    const Ticket& t = g.st.ticketsByCode.begin()->second;
    UsageLedgerEntry u;
    u.ID = "use-1";
    u.EventID = g.st.currentEvent.ID;
    u.TicketCode = t.Code;
    u.Attendee = t.Attendee;
    u.Gate = "Main Gate";
    u.ScannerID = "dev-1";
    // The quotes, angle brackets, brackets, braces and backslash check that escaping survives
    // storage and sending unchanged.
    u.ScannerName = "Front \"door\" <1> }],{\\";
    u.CountedAt = "2026-12-16T18:00:00Z";
    g.st.usageByCode[t.Code] = u;
    // Clearing first leaves the scan_batch snapshot, which carries this usage entry, as the only
    // queued envelope.
    g.st.syncQueue.clear();
    queueSyncLocked(g.st, "scan_batch");
    ASSERT_FALSE(g.st.syncQueue.empty());
    // A copy is kept so the expected request can be rebuilt from exactly the payload that was
    // stored.
    queued = g.st.syncQueue.back();
  }
  Loop l(g);
  l.loop.runPass();

  const json::array bodies = bo.look("syncs").at("requests").as_array();
  ASSERT_FALSE(bodies.empty());
  const json::object& body = bodies.back().as_object();
  EventSyncPayload p;
  // fromJSON returns an error value, so a false result means the decode succeeded.
  ASSERT_FALSE(fromJSON(*queued.Payload.parse(), p));
  // Identity and counter are left empty here; only the data keys are compared, and the key count
  // matches because the same builder is used.
  const json::object fromRecords = syncRequestObject(p, MachineIdentity{}, 0);
  // Exactly one usage entry and several tickets make sure the list comparisons compare real rows.
  ASSERT_EQ(items(p.UsageEntries).size(), 1u);
  EXPECT_GT(items(p.Tickets).size(), 1u);
  for (const char* k : {"usage_entries", "tickets", "event", "unique_admissions", "scanners"})
    EXPECT_EQ(body.at(k), fromRecords.at(k)) << k;
  EXPECT_EQ(body.size(), fromRecords.size());

  // A payload whose lists cannot be read is not sent, and says why.
  for (const auto& [payload, why] : std::vector<std::pair<std::string, std::string>>{
           {R"({"event_id":"x","tickets":"A1"})", "tickets: expected a list"},
           {R"({"event_id":"x","usage_entries":{"a":1}})", "usage_entries: expected a list"},
           {R"({"event_id":"x","tickets":[{"code":"A1"})", "payload is not a JSON object"},
           {R"(["tickets"])", "payload is not a JSON object"},
       }) {
    {
      // Each bad case replaces the whole queue with a single event snapshot whose stored text is
      // malformed.
      MutexLock lock(g.st.stateMu);
      g.st.syncQueue.clear();
      SyncEnvelope e;
      e.ID = "sync_bad";
      e.Kind = kEnvelopeEventSnapshot;
      e.EventID = "x";
      e.Payload = JsonText::ofEncoded(payload);
      g.st.syncQueue.push_back(e);
    }
    // The request count is taken before the pass so the check below proves nothing new was sent.
    const size_t before = bo.look("syncs").at("requests").as_array().size();
    l.loop.runPass();
    // The decode error, with the failing key where there is one, is appended to the pending
    // prefix.
    EXPECT_EQ(lastStatus(g), "pending website sync: decode sync payload: " + why) << payload;
    EXPECT_EQ(bo.look("syncs").at("requests").as_array().size(), before) << payload;
  }
}

// A count of 100 keeps the sync path failing with 500 for the whole test.
TEST(SyncLoop, AFailingBackOfficeGetsOneAttemptPerPass) {
  StandInBackOffice bo;
  TestGate g;
  linkAndPrepare(g, bo);
  bo.control("fail", {{"count", 100}, {"status", 500}, {"paths", json::array{"/api/client/sync"}}});

  Loop l(g);
  // Each failing pass makes exactly one call and returns the 3 s retry wait instead of retrying at
  // once.
  for (int pass = 1; pass <= 3; ++pass) {
    EXPECT_EQ(l.loop.runPass(), std::chrono::milliseconds(3'000));
    EXPECT_EQ(callsTo(bo, "/api/client/sync"), pass);
  }
  EXPECT_EQ(lastStatus(g), "pending website sync: back office unavailable (simulated 500)");
  // The failure count is read back from the queue file on disk, so it is persisted after every
  // failed attempt: 3 after three passes.
  auto queue = parseJSON(test::readText(g.file("sync_queue.json")));
  ASSERT_TRUE(queue.ok());
  EXPECT_EQ(queue->as_array().at(0).at("failure_count"), json::value(3));
}

// A count of 2 makes both passes get the 409 with the same integrity-lock message.
TEST(SyncLoop, AnIntegrityLockMessageLocksTheMachineAndCountsTheFailure) {
  StandInBackOffice bo;
  TestGate g;
  linkAndPrepare(g, bo);
  bo.control("fail", {{"count", 2},
                      {"status", 409},
                      {"error", "Sync rejected: QR epoch regression (3 < 4)"},
                      {"paths", json::array{"/api/client/sync"}}});
  Loop l(g);
  l.loop.runPass();
  {
    MutexLock lock(g.st.stateMu);
    EXPECT_EQ(g.st.appState.Operation.State, "locked");
    EXPECT_FALSE(g.st.appState.Operation.LockedAt.isZero());
    EXPECT_EQ(g.st.appState.Sync.LastStatus, "This machine is locked until recovery is completed.");
    EXPECT_EQ(g.st.appState.Account.LastError, "Sync rejected: QR epoch regression (3 < 4)");
    ASSERT_EQ(g.st.syncQueue.size(), 1u);
    // The lock does not drop the envelope; it stays queued with one failure counted.
    EXPECT_EQ(g.st.syncQueue.front().FailureCount, 1);
  }
  // Locked already, the next attempt (which says "syncing" as it starts) is
  // refused the same way: what the machine shows is the lock again.
  l.loop.runPass();
  MutexLock lock(g.st.stateMu);
  EXPECT_EQ(g.st.appState.Sync.LastStatus, "This machine is locked until recovery is completed.");
  // The second refusal adds one more failure, making 2.
  EXPECT_EQ(g.st.syncQueue.front().FailureCount, 2);
}

// Only ended_pending_sync moves to closed on a closed answer; an active operation stays active, as
// in the lifecycle table.
TEST(SyncLoop, AClosedAnswerClosesOnlyAnOperationWaitingForItsEnd) {
  for (const char* state : {"active", "ended_pending_sync"}) {
    SCOPED_TRACE(state);
    StandInBackOffice bo;
    TestGate g;
    linkAndPrepare(g, bo);
    bo.control("sync-answer", {{"operation_state", "closed"}});
    {
      MutexLock lock(g.st.stateMu);
      g.st.appState.Operation.State = state;
    }
    Loop l(g);
    l.loop.runPass();
    const bool ending = std::string(state) == "ended_pending_sync";
    MutexLock lock(g.st.stateMu);
    EXPECT_EQ(g.st.appState.Operation.State, ending ? "closed" : "active");
    const std::string archive = g.file("events_archive");
    // Archiving counts only when the directory exists and holds at least one entry.
    const bool archived = std::filesystem::exists(archive) && !std::filesystem::is_empty(archive);
    EXPECT_EQ(archived, ending);
    if (ending) {
      EXPECT_EQ(g.st.appState.Sync.LastStatus, "Operation closed. Admissions committed.");
      EXPECT_TRUE(g.st.appState.Operation.SyncAccepted);
      // Reads whichever file the directory iterator yields first and looks for the close marker in
      // it.
      const auto file = std::filesystem::directory_iterator(archive)->path().string();
      EXPECT_NE(test::readText(file).find("\"operation_closed_via_sync\""), std::string::npos);
    }
  }
}

// The flag decides whether the back office's answer acknowledges the incidents it received.
TEST(SyncLoop, AcknowledgedIncidentsAreDroppedAndOthersKept) {
  for (const bool ack : {true, false}) {
    SCOPED_TRACE(ack ? "acknowledged" : "not acknowledged");
    StandInBackOffice bo;
    TestGate g;
    linkAndPrepare(g, bo);
    bo.control("sync-answer", {{"ack_incidents", ack}});
    {
      MutexLock lock(g.st.stateMu);
      recordIntegrityIncidentLocked(g.st, "scanners_tampered", "first");
      recordIntegrityIncidentLocked(g.st, "queue_tampered", "second");
      // Queued after both incidents are recorded, so the snapshot carries both of them.
      queueSyncLocked(g.st, "scan_batch");  // the snapshot carries both
    }
    Loop l(g);
    l.loop.runPass();
    MutexLock lock(g.st.stateMu);
    EXPECT_TRUE(g.st.syncQueue.empty());
    // Acknowledged incidents are removed from app state; unacknowledged ones stay for a later
    // sync.
    EXPECT_EQ(items(g.st.appState.IntegrityIncidents).size(), ack ? 0u : 2u);
  }
}

TEST(SyncLoop, TheHeartbeatCounterGrowsByOnePerAttemptAndNeverGoesBackAfterARestart) {
  StandInBackOffice bo;
  TestGate g;
  linkAndPrepare(g, bo);
  // The baseline is read before any pass, since linkAndPrepare may already have moved the counter.
  int64_t start = 0;
  {
    MutexLock lock(g.st.stateMu);
    start = g.st.appState.HeartbeatCounter;
  }
  bo.control("fail", {{"count", 2}, {"status", 503}, {"paths", json::array{"/api/client/sync"}}});
  Loop l(g);
  l.loop.runPass();  // fails
  l.loop.runPass();  // fails
  l.loop.runPass();  // delivered
  queueSnapshotOf(g, "ev_other");
  l.loop.runPass();  // delivered
  const json::array syncs = syncsReceived(bo);
  ASSERT_EQ(syncs.size(), 2u);
  // Two refused attempts and one delivery give start+3, so the counter grows per attempt, not per
  // delivery.
  EXPECT_EQ(syncs[0].at("heartbeat_counter"), json::value(start + 3));
  EXPECT_EQ(syncs[1].at("heartbeat_counter"), json::value(start + 4));

  // StartedDevice reloads from g's files, so this proves the counter was saved as start+4.
  test::StartedDevice restarted(g);
  MutexLock lock(restarted.st.stateMu);
  EXPECT_EQ(restarted.st.appState.HeartbeatCounter, start + 4);
}

TEST(SyncLoop, ARetryRequestEndsTheLongWaitAndStopEndsTheLoop) {
  TestGate g;
  // No back office is linked; only the pass count and the waiting matter here.
  loadDevice(g);
  Loop l(g);
  l.loop.start();
  auto waitForPasses = [&](int64_t n) {
    // Polls every 10 ms for at most 200 tries, about 2 s, and returns whatever count was reached.
    for (int i = 0; i < 200 && l.loop.passes() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return l.loop.passes();
  };
  ASSERT_EQ(waitForPasses(1), 1);
  // After 50 ms the loop is still in its idle wait, so no second pass has run.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(l.loop.passes(), 1) << "an idle loop waits 45 s";

  // The retry handler wakes the waiting loop early, so a second pass runs well before 45 s.
  const auto r = call(syncRetryNowHandler(g.st, l.pool));
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(waitForPasses(2), 2);

  const auto before = std::chrono::steady_clock::now();
  // stop must interrupt the wait; finishing within 5 s shows it did not sit out the 45 s.
  l.loop.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
}

TEST(SyncLoop, ANetworkChangeShowsItsLineAndDropsIdleConnections) {
  TestGate g;
  loadDevice(g);
  // One fingerprint is consumed per pass, five passes in all.
  std::vector<std::string> fingerprints = {"", "10.0.0.2", "10.0.0.2", "10.0.0.3", "10.0.0.3"};
  size_t next = 0;
  SyncLoopOptions opt;
  opt.fingerprint = [&] { return fingerprints[next++]; };
  Loop l(g, opt);
  {
    MutexLock lock(g.st.stateMu);
    g.st.appState.Sync.LastStatus = "before";
  }
  l.loop.runPass();  // first pass
  l.loop.runPass();  // from no address to one
  l.loop.runPass();  // unchanged
  EXPECT_EQ(lastStatus(g), "before");
  // Going from no address to one, or staying the same, neither changes the status nor flushes the
  // pool.
  EXPECT_EQ(l.pool.count(), 0);
  l.loop.runPass();  // changed
  EXPECT_EQ(lastStatus(g), "Network changed, retrying sync\u2026");
  EXPECT_EQ(l.pool.count(), 1);
  l.loop.runPass();
  // An unchanged fingerprint afterwards does not flush again.
  EXPECT_EQ(l.pool.count(), 1);
}

TEST(SyncLoop, TheFingerprintIsTheSortedRoutableIPv4Addresses) {
  platform::NetInterface lo{"lo", true, true, {}, {"127.0.0.1"}, {"::1"}};
  platform::NetInterface wlan{"wlan0", true, false, {}, {"192.168.1.5", "169.254.7.1"}, {"fe80::1", "::FFFF:10.0.0.9"}};
  platform::NetInterface eth{"eth0", false, false, {}, {"10.0.0.2"}, {}};
  EXPECT_EQ(addrFingerprintOf(std::vector<platform::NetInterface>{lo, wlan, eth}), "10.0.0.2,10.0.0.9,192.168.1.5");
  EXPECT_EQ(addrFingerprintOf(std::vector<platform::NetInterface>{lo}), "");
  // No interface list gives the same empty fingerprint as having no routable address.
  EXPECT_EQ(addrFingerprintOf(std::nullopt), "");
}

TEST(Lifecycle, TheTableDecidesEveryMove) {
  using T = LifecycleTrigger;
  struct Case {
    const char* from;
    T trigger;
    const char* target;
    const char* want;  // nullptr: no move
  };
  // Only keyActivated and bundleApplied use a target; the other triggers pass an empty one.
  const Case cases[] = {
      {"", T::keyActivated, "draft", "draft"},
      {"locked", T::keyActivated, "prepared", "prepared"},
      {"closed", T::bundleApplied, "active", "active"},
      {"", T::bundleApplied, "prepared", "prepared"},
      {"locked", T::bundleApplied, "prepared", nullptr},
      {"ended_pending_sync", T::bundleApplied, "prepared", nullptr},
      {"active", T::fetchReportedLock, "", "locked"},
      {"ended_pending_sync", T::fetchReportedLock, "", nullptr},
      {"", T::endRequested, "", nullptr},
      {"prepared", T::endRequested, "", "ended_pending_sync"},
      {"draft", T::endRequested, "", "ended_pending_sync"},
      {"closed", T::endRequested, "", nullptr},
      {"locked", T::endRequested, "", nullptr},
      {"locked", T::endAnsweredClosed, "", "closed"},
      {"closed", T::endAnsweredClosed, "", nullptr},
      {"active", T::syncAnsweredClosed, "", nullptr},
      {"ended_pending_sync", T::syncAnsweredClosed, "", "closed"},
      {"closed", T::lockReported, "", "locked"},
      {"locked", T::lockReported, "", nullptr},
      {"locked", T::remoteRecovery, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " / " + std::to_string(static_cast<int>(c.trigger)));
    auto next = lifecycleNext(c.from, c.trigger, c.target);
    if (!c.want) {
      // gtest streams the message only on failure, so *next is dereferenced only when a move was
      // wrongly returned.
      EXPECT_FALSE(next) << *next;
    } else {
      ASSERT_TRUE(next);
      EXPECT_EQ(*next, c.want);
    }
  }
  // Ending, closed and locked operations refuse scans, while prepared, active and draft admit
  // them.
  for (const char* s : {"ended_pending_sync", "closed", "locked"}) EXPECT_FALSE(lifecycleAdmitsScans(s)) << s;
  for (const char* s : {"prepared", "active", "draft"}) EXPECT_TRUE(lifecycleAdmitsScans(s)) << s;
  // Prepare is refused only while ending or locked; empty, closed and active states allow it.
  for (const char* s : {"ended_pending_sync", "locked"}) EXPECT_FALSE(lifecycleAllowsPrepare(s)) << s;
  for (const char* s : {"", "closed", "active"}) EXPECT_TRUE(lifecycleAllowsPrepare(s)) << s;
}

}  // namespace
}  // namespace wm
