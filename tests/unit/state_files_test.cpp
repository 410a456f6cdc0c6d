// The state files: what each loader makes of odd or damaged content, the
// legacy loaders and ticket normalisation, and the atomic write that must
// leave the previous file intact when it fails. Files are written by hand in
// a temporary appDir, the way an older version or a crash would leave them.
#include "storage/state_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <string>
#include <vector>

#include "cloud/operation_lifecycle.h"
#include "crash_points.h"
#include "device_start.h"
#include "integrity/protected_store.h"
#include "storage/files.h"
#include "test_support.h"

namespace wm {
namespace {

using test::readText;
using test::StartedDevice;
using test::TestGate;
using test::writeText;

// Builds a Scanner with only the three given fields set, leaving every other member at its
// default, so the tests below can seed or compare tables briefly.
Scanner scanner(const std::string& id, const std::string& name, const std::string& status) {
  Scanner s;
  s.DeviceID = id;
  s.Name = name;
  s.Status = status;
  return s;
}

// Clears the write fault when a test ends, whatever happened in it.
struct WriteFault {
  // The fault stays armed for the object's whole lifetime, so every write inside the enclosing
  // scope fails with msg in its error. The destructor disarms it even when an ASSERT leaves the
  // test early.
  explicit WriteFault(std::string msg) { setWriteFaultForTesting(std::move(msg)); }
  ~WriteFault() { setWriteFaultForTesting(""); }
};

// A missing event.json resets currentEvent to a default EventConfig rather than keeping what
// memory held. Comparing the encoded JSON of both sides checks every field, not just the seeded
// ID.
TEST(EventFile, MissingFileLeavesTheEventEmptyWithoutDefaults) {
  TestGate g;
  // The loaders and savers are driven with stateMu held, the way the rest of the program touches
  // this state.
  MutexLock lock(g.st.stateMu);
  g.st.currentEvent.ID = "stale";
  loadEvent(g.st);
  EXPECT_EQ(encodeJSON(toJSON(g.st.currentEvent)), encodeJSON(toJSON(EventConfig{})));
}

TEST(EventFile, NormalisesStatusPermissionAndGates) {
  struct Case {
    std::string file;
    std::string status, permission;
    std::vector<std::string> gates;
  };
  // Statuses are trimmed but case-sensitive: " draft" stays draft, while "Active" falls back to
  // draft. Permission keeps only exact known values: "" and "Public" become private. Gates are
  // trimmed, empty ones dropped and duplicates removed without regard to case, keeping the first
  // spelling and the original order: " Main ","main","" gives Main, and "B","A","b" gives B,A. An
  // empty, null or absent gate list becomes the single default "Main Gate".
  const std::vector<Case> cases = {
      {R"({"id":"op","name":"N","status":"Active","marketing_permission":"","gates":[" Main ","main",""]})",
       "draft",
       "private",
       {"Main"}},
      {R"({"status":"completed","marketing_permission":"anonymized","gates":["B","A","b"]})",
       "completed",
       "anonymized",
       {"B", "A"}},
      {R"({"status":"active","marketing_permission":"Public","gates":[]})", "active", "private", {"Main Gate"}},
      {R"({"status":" draft","marketing_permission":"public","gates":null})", "draft", "public", {"Main Gate"}},
      {R"({"status":"active","marketing_permission":"private"})", "active", "private", {"Main Gate"}},
  };
  for (const auto& c : cases) {
    // A fresh gate per case keeps one case's file and state from leaking into the next. The file
    // text is streamed into each failure so the failing case can be told apart.
    TestGate g;
    MutexLock lock(g.st.stateMu);
    writeText(g.file("event.json"), c.file);
    loadEvent(g.st);
    EXPECT_EQ(g.st.currentEvent.Status, c.status) << c.file;
    EXPECT_EQ(g.st.currentEvent.MarketingPermission, c.permission) << c.file;
    EXPECT_EQ(items(g.st.currentEvent.Gates), c.gates) << c.file;
  }
}

// A member of the wrong JSON type falls back to its default (a numeric venue gives "", a string
// qr_epoch gives 0) without abandoning the rest of the record.
TEST(EventFile, WrongTypedMemberIsSkippedOthersKept) {
  TestGate g;
  MutexLock lock(g.st.stateMu);
  writeText(g.file("event.json"),
            R"({"id":"op_1","name":"Gala","venue":5,"qr_epoch":"two","gates":["North"],"pairing_required":true})");
  loadEvent(g.st);
  EXPECT_EQ(g.st.currentEvent.ID, "op_1");
  EXPECT_EQ(g.st.currentEvent.Name, "Gala");
  EXPECT_EQ(g.st.currentEvent.Venue, "");
  EXPECT_EQ(g.st.currentEvent.QREpoch, 0);
  EXPECT_EQ(items(g.st.currentEvent.Gates), std::vector<std::string>{"North"});
  EXPECT_TRUE(g.st.currentEvent.PairingRequired);
}

TEST(EventFile, SaveStampsUpdatedAtAndReadsBack) {
  TestGate g;
  MutexLock lock(g.st.stateMu);
  g.st.currentEvent.ID = "op_1";
  g.st.currentEvent.Name = "Gala";
  g.st.currentEvent.Gates = std::vector<std::string>{"Main"};
  // Savers return an Error that is false on success, hence ASSERT_FALSE. The save stamps UpdatedAt
  // with the gate's clock and writes the file owner-only.
  ASSERT_FALSE(saveEventLocked(g.st));
  EXPECT_TRUE(g.st.currentEvent.UpdatedAt.sameInstant(g.now()));
  EXPECT_EQ(test::fileMode(g.file("event.json")), 0600u);
  const std::string text = readText(g.file("event.json"));
  // rfind with position 0 is a starts-with test. The file is pretty-printed with two-space
  // indentation and "id" as its first key, and it has no trailing line feed.
  EXPECT_EQ(text.rfind("{\n  \"id\": \"op_1\",", 0), 0u) << text;
  EXPECT_NE(text.back(), '\n');

  // Reloading what was just saved must give back the stamped UpdatedAt, so the timestamp survives
  // its text form.
  loadEvent(g.st);
  EXPECT_EQ(g.st.currentEvent.Name, "Gala");
  EXPECT_TRUE(g.st.currentEvent.UpdatedAt.sameInstant(g.now()));
}

TEST(ScannersFile, ObjectFormKeyedByDeviceID) {
  TestGate g;
  MutexLock lock(g.st.stateMu);
  // In the object form the member name is only the fallback device ID: dev-b's explicit "dev-b2"
  // becomes its key. A null member is dropped. Status is not trimmed or case-folded here, so
  // "approved " and "Blocked" both become pending. That leaves three entries: dev-a, dev-b2 and
  // dev-d.
  writeText(g.file("scanners.json"), R"({
    "dev-a": {"name": "Door A", "status": "approved "},
    "dev-b": {"device_id": "dev-b2", "status": "approved"},
    "dev-c": null,
    "dev-d": {"status": "Blocked"}
  })");
  loadScanners(g.st);
  ASSERT_EQ(g.st.scannersByID.size(), 3u);
  EXPECT_EQ(g.st.scannersByID.at("dev-a").DeviceID, "dev-a");
  EXPECT_EQ(g.st.scannersByID.at("dev-a").Name, "Door A");
  EXPECT_EQ(g.st.scannersByID.at("dev-a").Status, "pending");
  EXPECT_EQ(g.st.scannersByID.at("dev-b2").Status, "approved");
  EXPECT_EQ(g.st.scannersByID.at("dev-d").Status, "pending");
}

TEST(ScannersFile, ArrayFormLaterRecordWinsAndEmptyIDIsKept) {
  TestGate g;
  MutexLock lock(g.st.stateMu);
  // Two records share device_id "x"; the later one replaces the earlier, so its name "2" and
  // status "blocked" remain. A record with no device_id is kept under the empty key, not dropped.
  writeText(g.file("scanners.json"),
            R"([{"device_id":"x","name":"1","status":"declined"},{"device_id":"x","name":"2","status":"blocked"},)"
            R"({"name":"nameless","status":"approved"}])");
  loadScanners(g.st);
  ASSERT_EQ(g.st.scannersByID.size(), 2u);
  EXPECT_EQ(g.st.scannersByID.at("x").Name, "2");
  EXPECT_EQ(g.st.scannersByID.at("x").Status, "blocked");
  EXPECT_EQ(g.st.scannersByID.at("").Name, "nameless");
}

TEST(ScannersFile, UnusableContentKeepsTheTableMissingFileEmptiesIt) {
  // A bare string, truncated JSON, an array of non-objects and an object with a non-object member
  // all leave the existing table untouched: nothing is added and "keep" is not removed.
  for (const std::string content : {"\"just text\"", "{", "[1,2]", "{\"a\":5}"}) {
    TestGate g;
    MutexLock lock(g.st.stateMu);
    g.st.scannersByID["keep"] = scanner("keep", "", "pending");
    writeText(g.file("scanners.json"), content);
    loadScanners(g.st);
    EXPECT_EQ(g.st.scannersByID.size(), 1u) << content;
    EXPECT_TRUE(g.st.scannersByID.count("keep")) << content;
  }
  // By contrast, no scanners.json at all empties the table, so a missing file and an unusable file
  // are handled differently.
  TestGate g;
  MutexLock lock(g.st.stateMu);
  g.st.scannersByID["gone"] = scanner("gone", "", "pending");
  loadScanners(g.st);
  EXPECT_TRUE(g.st.scannersByID.empty());
}

TEST(ScannersFile, SaveWritesSortedArrayAndEmptyTableAsEmptyArray) {
  TestGate g;
  MutexLock lock(g.st.stateMu);
  // An empty table is still written, as the literal "[]", never as null or an empty file.
  ASSERT_FALSE(saveScannersLocked(g.st));
  EXPECT_EQ(readText(g.file("scanners.json")), "[]");

  g.st.scannersByID["b"] = scanner("b", "", "approved");
  g.st.scannersByID["a"] = scanner("a", "", "pending");
  g.st.scannersByID["B"] = scanner("B", "", "pending");
  ASSERT_FALSE(saveScannersLocked(g.st));
  auto v = parseJSON(readText(g.file("scanners.json")));
  ASSERT_TRUE(v.ok());
  std::vector<std::string> ids;
  for (const auto& e : v->as_array()) ids.push_back(std::string(e.at("device_id").as_string()));
  // Records are ordered by device_id in byte order, so uppercase "B" sorts before "a" and "b".
  EXPECT_EQ(ids, (std::vector<std::string>{"B", "a", "b"}));
}

TEST(SyncQueueFile, NullIsAnEmptyQueueWithoutIncident) {
  TestGate g;
  MutexLock lock(g.st.stateMu);
  // A literal null is taken as an empty queue and records no integrity incident, unlike the
  // undecodable contents in the next test.
  writeText(g.file("sync_queue.json"), "null");
  loadSyncQueue(g.st);
  EXPECT_TRUE(g.st.syncQueue.empty());
  EXPECT_TRUE(items(g.st.appState.IntegrityIncidents).empty());
}

TEST(SyncQueueFile, UndecodableQueueRecordsAnIncident) {
  const std::string prefix = "sync_queue.json could not be JSON-decoded; pending envelopes were not recovered: ";
  // A payload is taken back without a tree, so its own damage is looked for too.
  for (const std::string content : {"{", R"({"id":"sync_1"})", R"([{"id":"sync_1","created_at":"noon"}])",
                                    R"([{"id":"sync_1","payload": {"tickets":[1,2}}])",
                                    R"([{"id":"sync_1","payload": {"n":1e999}}])",
                                    R"([{"id":"sync_1","payload": {"a":"b}])"}) {
    // The cases are: truncated JSON; an object instead of an array; a created_at that is not a
    // time; and payloads with a broken array, a number out of range, or an unterminated string.
    // Each must empty the queue and record exactly one incident.
    TestGate g;
    MutexLock lock(g.st.stateMu);
    writeText(g.file("sync_queue.json"), content);
    loadSyncQueue(g.st);
    EXPECT_TRUE(g.st.syncQueue.empty()) << content;
    const auto& incidents = items(g.st.appState.IntegrityIncidents);
    ASSERT_EQ(incidents.size(), 1u) << content;
    EXPECT_EQ(incidents[0].Kind, "sync_queue_decode_failed");
    EXPECT_EQ(incidents[0].Detail.rfind(prefix, 0), 0u) << incidents[0].Detail;
    // The detail must be the fixed prefix followed by the decoder's own message, so a message that
    // stops at the prefix fails.
    EXPECT_GT(incidents[0].Detail.size(), prefix.size()) << "the decoder's error text follows";
  }
}

TEST(SyncQueueFile, SaveAndLoadKeepOrderAndEmbeddedPayload) {
  TestGate g;
  MutexLock lock(g.st.stateMu);
  for (const char* id : {"sync_b", "sync_a"}) {
    SyncEnvelope e;
    e.ID = id;
    e.Kind = "event_snapshot";
    e.CreatedAt = g.now();
    // A payload of its own that names "payload" does not confuse the reader.
    e.Payload = JsonText(json::object{
        {"tickets", json::array{1, 2}}, {"payload", "\"payload\": {"}, {"event", json::object{{"payload", nullptr}}}});
    g.st.syncQueue.push_back(e);
  }
  // The raw payload text is captured before saving so the reload can be checked byte for byte, not
  // just structurally.
  const std::string payload = g.st.syncQueue[1].Payload.text();
  ASSERT_FALSE(saveSyncQueueLocked(g.st));
  // Saving the queue also updates appState.Sync.PendingCount and writes app_state.json, so the
  // count on disk follows the queue.
  EXPECT_EQ(g.st.appState.Sync.PendingCount, 2);
  EXPECT_TRUE(fileExists(g.file("app_state.json")));

  loadSyncQueue(g.st);
  ASSERT_EQ(g.st.syncQueue.size(), 2u);
  // Order is kept as pushed: sync_b stays first even though sorting by ID would put it second.
  EXPECT_EQ(g.st.syncQueue[0].ID, "sync_b");
  ASSERT_TRUE(g.st.syncQueue[1].Payload.parse()->is_object());
  EXPECT_EQ(g.st.syncQueue[1].Payload.parse()->at("tickets"), json::value(json::array{1, 2}));
  EXPECT_EQ(g.st.syncQueue[0].Payload.text(), payload);
  EXPECT_EQ(g.st.syncQueue[1].Payload.text(), payload);
}

// Files taken under the lock and written after it, in whatever order their
// writers reach the disk: the newest image is what stays, and the next start
// finds every anchor matching its file.
TEST(LateWrite, AnOlderImageNeverFollowsANewerOneAndTheAnchorsMatch) {
  TestGate g;
  {
    StartedDevice d(g);
    ScannersImage older, newer;
    // Both stages are declared outside the locked block and given an empty value, so they can be
    // filled under the lock and written after it is released.
    Result<StoreStage> first = StoreStage{}, second = StoreStage{};
    {
      MutexLock lock(d.st.stateMu);
      d.st.scannersByID["dev-1"] = scanner("dev-1", "first", "approved");
      older = scannersImageLocked(d.st);
      first = stageAppStateLocked(d.st);
      d.st.scannersByID["dev-1"].Name = "second";
      newer = scannersImageLocked(d.st);
      d.st.appState.Sync.LastStatus = "second";
      // The heartbeat value 6 and the status "second" mark the newer app-state stage, so the next
      // start can show which image ended up on disk.
      d.st.appState.HeartbeatCounter = 6;
      second = stageAppStateLocked(d.st);
    }
    ASSERT_TRUE(first.ok() && second.ok());
    // The later stage's writer comes first; the earlier one finds its bytes
    // superseded and on disk already.
    ASSERT_FALSE(writeScannersImage(d.st, newer));
    ASSERT_FALSE(writeScannersImage(d.st, older));
    ASSERT_FALSE(writeStagedStore(d.st, second));
    ASSERT_FALSE(writeStagedStore(d.st, first));
  }
  StartedDevice next(g);
  // An empty incident list at the next start shows that each anchor matched the file it covers
  // after the out-of-order writes.
  EXPECT_TRUE(next.incidents().empty());
  MutexLock lock(next.st.stateMu);
  EXPECT_EQ(next.st.scannersByID.at("dev-1").Name, "second");
  EXPECT_EQ(next.st.appState.Sync.LastStatus, "second");
  EXPECT_EQ(next.st.appState.HeartbeatCounter, 6);
}

TEST(LateWrite, AFailedWriteIsReportedToEveryStageItTookAndLeavesTheStoreOwed) {
  TestGate g;
  StartedDevice d(g);
  const auto stage = [&d] {
    MutexLock lock(d.st.stateMu);
    ++d.st.appState.HeartbeatCounter;
    return stageAppStateLocked(d.st);
  };
  // Each call increments HeartbeatCounter before staging, so theirs is mine plus one and includes
  // mine's change.
  auto mine = stage(), theirs = stage();  // theirs holds mine's change too
  ASSERT_TRUE(mine.ok() && theirs.ok());
  {
    WriteFault fault("disk full");
    Error err = writeStagedStore(d.st, theirs);
    EXPECT_NE(err.message().find("disk full"), std::string::npos) << err.message();
    // A failed protected write sets protectedSaveOwed, marking that memory is ahead of the store.
    EXPECT_TRUE(d.st.protectedSaveOwed.load());
  }
  // Nothing is left to write for mine, and what took it failed: not a success.
  Error err = writeStagedStore(d.st, mine);
  EXPECT_NE(err.message().find("disk full"), std::string::npos) << err.message();

  auto later = stage();
  ASSERT_TRUE(later.ok());
  // A new stage written successfully clears the owed flag; after that, writing the older mine
  // reports success because the newer save covers it.
  EXPECT_FALSE(writeStagedStore(d.st, later));
  EXPECT_FALSE(d.st.protectedSaveOwed.load());
  EXPECT_FALSE(writeStagedStore(d.st, mine));  // a newer save covers it now
  // The store is read straight from the directory, independently of the running device, to check
  // that the counter on disk equals memory.
  auto stored = loadProtectedState(g.dir.path());
  ASSERT_TRUE(stored.ok());
  MutexLock lock(d.st.stateMu);
  EXPECT_EQ(stored->HeartbeatCounter, d.st.appState.HeartbeatCounter);
}

TEST(LateWrite, ImagesTakenBeforeARecoveryDoNotBringItsFilesBack) {
  TestGate g;
  StartedDevice d(g);
  ScannersImage scanners;
  SyncQueueImage queue;
  {
    MutexLock lock(d.st.stateMu);
    d.st.scannersByID["dev-1"] = scanner("dev-1", "Door phone", "approved");
    SyncEnvelope e;
    e.ID = "sync_1";
    e.Kind = "event_snapshot";
    e.Payload = JsonText(json::object{{"event_id", "op-1"}});
    d.st.syncQueue.push_back(e);
    scanners = scannersImageLocked(d.st);
    queue = syncQueueImageLocked(d.st);
    // The images were taken before the recovery call inside the same lock, so they hold the
    // scanner and the envelope that the recovery discards.
    applyRemoteRecoveryLocked(d.st, 1);
  }
  // Writing those older images still reports success, yet neither file may reappear on disk
  // afterwards.
  EXPECT_FALSE(writeScannersImage(d.st, scanners));
  EXPECT_FALSE(writeSyncQueueImage(d.st, queue));
  EXPECT_FALSE(fileExists(g.file("scanners.json")));
  EXPECT_FALSE(fileExists(g.file("sync_queue.json")));
}

TEST(LegacyTickets, NormalisedAndGivenTheEventsGates) {
  TestGate g;
  MutexLock lock(g.st.stateMu);
  g.st.currentEvent.Gates = std::vector<std::string>{"North", "South"};
  writeText(g.file("tickets.json"), R"([
    {"code":" ab-12 ","attendee":"","status":" ENTERED ","allowed_gates":[]},
    {"code":"cd-3","attendee":" Ann ","email":" a@x ","status":"lost","allowed_gates":[" x ","X",""],
     "reentry_allowed":true},
    {"code":"CD-3 ","attendee":"Bea","status":"exited"}
  ])");
  // Codes are trimmed and upper-cased, so "cd-3" and "CD-3 " collide and the later record replaces
  // the earlier. An empty attendee falls back to the code, the status is trimmed and lower-cased,
  // and a ticket with no allowed gates gets the event's gates.
  loadTicketsLegacy(g.st);
  ASSERT_EQ(g.st.ticketsByCode.size(), 2u);
  const Ticket& ab = g.st.ticketsByCode.at("AB-12");
  EXPECT_EQ(ab.Code, "AB-12");
  EXPECT_EQ(ab.Attendee, "AB-12");
  EXPECT_EQ(ab.Status, "entered");
  EXPECT_EQ(items(ab.AllowedGates), (std::vector<std::string>{"North", "South"}));
  const Ticket& cd = g.st.ticketsByCode.at("CD-3");  // the later record with the same code replaces the first
  EXPECT_EQ(cd.Attendee, "Bea");
  EXPECT_EQ(cd.Status, "exited");
  EXPECT_EQ(items(cd.AllowedGates), (std::vector<std::string>{"North", "South"}));

  // Calling the normaliser directly: text fields are trimmed, and the unknown status "lost"
  // becomes "unused". The gates " x ", "X" and "" reduce to "x": trimmed, empties dropped,
  // case-insensitive duplicates removed keeping the first spelling. Because that list is not
  // empty, the event's gates are not used.
  const Ticket n = normalizeTicket(g.st, "cd-3", " Ann ", " a@x ", " 555 ", " VIP ", "lost", {" x ", "X", ""}, true);
  EXPECT_EQ(n.Attendee, "Ann");
  EXPECT_EQ(n.Email, "a@x");
  EXPECT_EQ(n.Phone, "555");
  EXPECT_EQ(n.TicketType, "VIP");
  EXPECT_EQ(n.Status, "unused");
  EXPECT_EQ(items(n.AllowedGates), std::vector<std::string>{"x"});
  EXPECT_TRUE(n.ReentryAllowed);
}

TEST(LegacyTickets, ObjectFormIgnoresMemberNames) {
  TestGate g;
  MutexLock lock(g.st.stateMu);
  g.st.currentEvent.Gates = std::vector<std::string>{"Main Gate"};
  // Member names such as "T-1" play no part: the empty code is kept under the empty key, "z9" is
  // upper-cased with its attendee falling back to the code, and the null member is dropped.
  writeText(g.file("tickets.json"), R"({"T-1":{"code":"","attendee":"Ann"},"T-2":null,"T-3":{"code":"z9"}})");
  loadTicketsLegacy(g.st);
  ASSERT_EQ(g.st.ticketsByCode.size(), 2u);
  EXPECT_EQ(g.st.ticketsByCode.at("").Attendee, "Ann");
  EXPECT_EQ(g.st.ticketsByCode.at("Z9").Attendee, "Z9");
  EXPECT_EQ(g.st.ticketsByCode.count("T-1"), 0u);
}

TEST(LegacyUsageLedger, ObjectFormFillsMissingTicketCodeFromMemberName) {
  TestGate g;
  MutexLock lock(g.st.stateMu);
  // Unlike the tickets loader, here the member name fills a missing ticket_code. An explicit
  // ticket_code wins as the key ("T-9" rather than "T-2"), and the null member is dropped.
  writeText(g.file("usage_ledger.json"),
            R"({"T-1":{"id":"usage_1"},"T-2":{"id":"usage_2","ticket_code":"T-9"},"T-3":null})");
  loadUsageLedgerLegacy(g.st);
  ASSERT_EQ(g.st.usageByCode.size(), 2u);
  EXPECT_EQ(g.st.usageByCode.at("T-1").ID, "usage_1");
  EXPECT_EQ(g.st.usageByCode.at("T-1").TicketCode, "T-1");
  EXPECT_EQ(g.st.usageByCode.at("T-9").ID, "usage_2");
}

TEST(LegacyScanLog, SkipsBadLinesAndStopsAtAnOverlongLine) {
  const std::string a = R"({"time":"t1","code":"A","gate":"G","device":"d","result":"entry_granted"})";
  const std::string b = R"({"time":"t2","code":"B","gate":"G","device":"d","result":"exit_recorded"})";
  const std::string c = R"({"time":"t3","code":"C","gate":"G","device":"d","result":"entry_granted"})";
  // 2 << 20 is 2,097,152 bytes of 'x' inside the code value, so this line is longer than 2 MiB.
  const std::string huge = R"({"time":"t4","code":")" + std::string(2 << 20, 'x') + R"("})";
  struct Case {
    std::string name;
    std::string content;
    std::vector<std::string> codes;
  };
  const std::vector<Case> cases = {
      {"blank, garbage and wrong-typed lines skipped",
       a + "\n\n   \nnot json\n{\"code\":5}\r\n" + b + "\r\n",
       {"A", "B"}},
      {"last line without a line feed", a + "\n" + b, {"A", "B"}},
      {"a 2 MiB line ends the read", a + "\n" + b + "\n" + huge + "\n" + c + "\n", {"A", "B"}},
      {"a 2 MiB last line", a + "\n" + huge, {"A"}},
  };
  for (const auto& tc : cases) {
    TestGate g;
    MutexLock lock(g.st.stateMu);
    // The seeded "stale" entry must not survive, so the loader replaces recentLogs instead of
    // appending to it.
    g.st.recentLogs.emplace_back().Code = "stale";
    writeText(g.file("scan_log.jsonl"), tc.content);
    loadLogsLegacy(g.st);
    std::vector<std::string> codes;
    for (const auto& l : g.st.recentLogs) codes.push_back(l.Code);
    EXPECT_EQ(codes, tc.codes) << tc.name;
  }
}

TEST(AtomicWrite, FailedWriteLeavesThePreviousFile) {
  TestGate g;
  MutexLock lock(g.st.stateMu);
  g.st.scannersByID["a"] = scanner("a", "first", "approved");
  ASSERT_FALSE(saveScannersLocked(g.st));
  const std::string before = readText(g.file("scanners.json"));
  {
    WriteFault fault("disk full");
    g.st.scannersByID["a"].Name = "second";
    Error err = saveScannersLocked(g.st);
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find("disk full"), std::string::npos);
    // A failed save leaves memory changed and does not roll it back; only the file keeps the old
    // bytes.
    EXPECT_EQ(g.st.scannersByID["a"].Name, "second");  // memory keeps the change
  }
  EXPECT_EQ(readText(g.file("scanners.json")), before);

  TestGate next;  // the next start, in the same directory
  // A second gate pointed at the same appDir stands in for the next start, reading only what is on
  // disk.
  next.st.appDir = g.st.appDir;
  MutexLock nextLock(next.st.stateMu);
  loadScanners(next.st);
  EXPECT_EQ(next.st.scannersByID.at("a").Name, "first");
}

TEST(AtomicWrite, OwnerOnlyNeverThroughAPlantedLinkAndNoTemporaryLeftBehind) {
  test::TempDir dir;
  const std::string path = dir.file("x.json");
  // Someone who can write the directory plants links where a temporary file
  // might go, and the target is older and wider open.
  const std::string victim = dir.file("victim");
  writeText(victim, "precious");
  // The planted link sits at the fixed name path + ".tmp" and points at a file that must not
  // change. The target file already exists with mode 0644.
  ASSERT_EQ(::symlink(victim.c_str(), (path + ".tmp").c_str()), 0);
  writeText(path, "old");
  ::chmod(path.c_str(), 0644);

  ASSERT_FALSE(writeJSONFile(path, json::object{{"a", 1}}));
  // Replacing an existing 0644 file still leaves it owner-only at 0600.
  EXPECT_EQ(test::fileMode(path), 0600u);
  EXPECT_EQ(readText(path), "{\n  \"a\": 1\n}");
  EXPECT_EQ(readText(victim), "precious");

  ASSERT_FALSE(writeFileAtomic(dir.file("fresh"), "bytes", 0600));
  EXPECT_EQ(test::fileMode(dir.file("fresh")), 0600u);
  // A path whose directory does not exist returns an error rather than creating the directory.
  Error err = writeFileAtomic(dir.file("no-such-dir/f"), "x", 0600);
  EXPECT_TRUE(err);

  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  // Only these four names remain. x.json.tmp is the planted link itself, neither followed nor
  // removed, and no temporary file from any of the three writes is left behind.
  EXPECT_EQ(names, (std::vector<std::string>{"fresh", "victim", "x.json", "x.json.tmp"}));
}

// A large file goes to disk a slice at a time; what reads back is every byte,
// at sizes around the slices' edges and with a shorter one replaced by it.
TEST(AtomicWrite, ALargeFileWrittenInSlicesReadsBackWhole) {
  test::TempDir dir;
  const std::string path = dir.file("sync_queue.json");
  // The sizes are exactly 4 MiB, one byte past it, and 9 MiB plus 12345 bytes.
  for (const size_t size : {size_t{4} << 20, (size_t{4} << 20) + 1, (size_t{9} << 20) + 12345}) {
    std::string bytes(size, '\0');
    // A position-dependent letter pattern makes a slice written at the wrong offset, or twice,
    // show up in the comparison.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i * 7919 + i / 4096) % 26);
    ASSERT_FALSE(writeFileAtomic(path, bytes, 0600)) << size;
    EXPECT_EQ(readText(path), bytes) << size;
  }
  // A five-byte write must fully replace the 9 MiB file, with no stale tail left past the new end.
  ASSERT_FALSE(writeFileAtomic(path, "short", 0600));
  EXPECT_EQ(readText(path), "short");
}

// A stop in the middle of an atomic write leaves its temporary file; the next
// start removes such files and nothing else.
TEST(AtomicWrite, TemporaryFilesOfAStoppedWriteAreRemovedAtTheNextStart) {
  if (!test::kCanStopAtSteps) GTEST_SKIP() << "stopping a write needs fork";
  TestGate g;
  std::filesystem::create_directory(g.file("events_archive"));
  // The child process is stopped partway through an atomic write of scanners.json, which leaves
  // its temporary file in appDir.
  const auto stop = test::runStoppedAtStep(1, [&] { writeFileAtomic(g.file("scanners.json"), "[]", 0600).ignore(); });
  ASSERT_TRUE(stop.stopped);
  // This name has the same shape as a leftover (a .tmp- suffix of 16 lowercase hex digits), placed
  // in a subdirectory to check that cleanup also reaches events_archive.
  writeText(g.file("events_archive/op-1.json.tmp-00112233445566ff"), "{}");
  // Not ours: another tool's, an older build's fixed name, or not hex.
  for (const char* keep : {"notes.tmp-abc", "event.json.tmp", "x.tmp-0011223344556677a", "x.tmp-00112233445566FF",
                           "events_archive/op-0.json"})
    writeText(g.file(keep), "keep");
  const auto names = [&](const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir))
      if (e.is_regular_file()) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  };
  const auto before = names(g.dir.path());
  // Guards against a vacuous pass: the stopped write must really have left a name that the
  // predicate recognises.
  ASSERT_TRUE(std::any_of(before.begin(), before.end(), [](const std::string& n) { return isAtomicWriteLeftover(n); }));

  { StartedDevice d(g); }
  for (const std::string& n : names(g.dir.path())) EXPECT_FALSE(isAtomicWriteLeftover(n)) << n;
  for (const char* keep : {"notes.tmp-abc", "event.json.tmp", "x.tmp-0011223344556677a", "x.tmp-00112233445566FF"})
    EXPECT_EQ(readText(g.file(keep)), "keep") << keep;
  // The archive keeps only op-0.json, so the leftover planted there was removed along with the one
  // in appDir.
  EXPECT_EQ(names(g.file("events_archive")), (std::vector<std::string>{"op-0.json"}));
}

// Until the directory is synced the rename may still be undone by a power
// cut: a directory that cannot be synced is the write's failure, and the
// savers treat it as one (no anchor taken for what the disk may forget).
TEST(AtomicWrite, AFailedSyncOfTheDirectoryFailsTheWrite) {
  TestGate g;
  MutexLock lock(g.st.stateMu);
  // With both of these set, the first save produces a non-empty ScannersManifestHMAC, which is the
  // anchor checked at the end.
  g.st.appState.LogHMACSeed = std::string(64, 'c');
  g.st.appState.Account.MachineHash = std::string(64, 'd');
  g.st.scannersByID["a"] = scanner("a", "first", "approved");
  ASSERT_FALSE(saveScannersLocked(g.st));
  const std::string anchor = g.st.appState.ScannersManifestHMAC;
  ASSERT_NE(anchor, "");

  // The hook fails only the step after the rename of scanners.json, so the file may already be
  // replaced while the directory sync is reported as failed.
  setWriteStepHookForTesting([](WriteStep step, const std::string& path) {
    return !(step == WriteStep::renamed && path.ends_with("scanners.json"));
  });
  g.st.scannersByID["a"].Name = "second";
  Error err = saveScannersLocked(g.st);
  // The hook is removed before the assertions, so a failing ASSERT cannot leave it installed for
  // later tests.
  setWriteStepHookForTesting(nullptr);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("sync directory"), std::string::npos) << err.message();
  // The failed save must not move the anchor onto bytes the disk may still forget; it keeps the
  // value from the first save.
  EXPECT_EQ(g.st.appState.ScannersManifestHMAC, anchor);
}

}  // namespace
}  // namespace wm
