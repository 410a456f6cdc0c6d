// The sync queue: coalescing of snapshots per event, the payload's members in
// order with their omit rules and counts, the gate summaries, the drop of an
// envelope at its 50th failure with its incident, the hot-path flush after
// real scans, and the retry route. The queue file is read back each time.
#include "sync/sync_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "console/operator_tools.h"
#include "scan_fixture.h"
#include "storage/files.h"
#include "storage/state_files.h"
#include "test_support.h"

namespace wm {
namespace {

using test::readText;
using test::rosterTicket;
using test::ScanGate;
using test::TestGate;

// Collects an object's member names in the order iteration yields them, so a test compares member
// order and not only the set of members. It needs an object.
std::vector<std::string> keysOf(const json::value& v) {
  std::vector<std::string> out;
  for (const auto& kv : v.as_object()) out.emplace_back(kv.key());
  return out;
}

// Parses the queue file in the gate's directory. If the text is not a JSON array, it records a
// non-fatal failure and returns an empty array, so later size or index checks in the caller fail
// instead of crashing. Tests that expect no file at all read the raw text instead.
json::array queueFile(const TestGate& g) {
  auto v = parseJSON(readText(g.file("sync_queue.json")));
  if (!v.ok() || !v->is_array()) {
    ADD_FAILURE() << "sync_queue.json is not an array";
    return {};
  }
  return v->as_array();
}

// Builds a hand-made envelope with reason "older" and a payload holding only the schema. That
// reason sets these apart from envelopes built by queueSyncLocked, which carry the reason they
// were queued for.
SyncEnvelope envelope(const std::string& id, const std::string& kind, const std::string& eventID) {
  SyncEnvelope e;
  e.ID = id;
  e.Kind = kind;
  e.EventID = eventID;
  e.Reason = "older";
  e.Payload = JsonText(json::object{{"schema", kSyncSchema}});
  return e;
}

// Each test starts with event op-A running, because queueSyncLocked queues nothing without an
// event (see the test that clears it).
class SyncQueueTest : public ::testing::Test {
 protected:
  // The state is touched under stateMu here, as in every test in this file.
  void SetUp() override {
    MutexLock lock(g.st.stateMu);
    g.st.currentEvent.ID = "op-A";
    g.st.currentEvent.Name = "Gala";
  }
  // Renders the queue in order as event/kind/reason, under the lock. One comparison then checks
  // coalescing, order and reasons at once.
  std::vector<std::string> queueShape() {
    MutexLock lock(g.st.stateMu);
    std::vector<std::string> out;
    for (const auto& e : g.st.syncQueue) out.push_back(e.EventID + "/" + e.Kind + "/" + e.Reason);
    return out;
  }
  // Gives each test its own directory, so the queue file written here is private to it, and a
  // clock that stays put.
  TestGate g;
};

// Hand-made envelopes surround the new snapshots: an op-A snapshot, an op-A scan event and an op-B
// snapshot.
TEST_F(SyncQueueTest, NewSnapshotReplacesOlderSnapshotsOfItsEventOnly) {
  {
    MutexLock lock(g.st.stateMu);
    g.st.syncQueue = {envelope("sync_old_a", kEnvelopeEventSnapshot, "op-A"),
                      envelope("sync_scan_a", kEnvelopeScanEvent, "op-A"),
                      envelope("sync_old_b", kEnvelopeEventSnapshot, "op-B")};
    // Each call replaces the op-A snapshot left by the one before. Only the ticket_block snapshot
    // survives, appended at the back. The op-A scan event and the op-B snapshot keep their places.
    queueSyncLocked(g.st, "scanner_registered");
    queueSyncLocked(g.st, "scanner_accept");
    queueSyncLocked(g.st, "ticket_block");
  }
  EXPECT_EQ(queueShape(), (std::vector<std::string>{"op-A/scan_event/older", "op-B/event_snapshot/older",
                                                    "op-A/event_snapshot/ticket_block"}));
  MutexLock lock(g.st.stateMu);
  const SyncEnvelope& last = g.st.syncQueue.back();
  // Generated IDs are "sync_" followed by 16 lowercase hex digits.
  EXPECT_TRUE(std::regex_match(last.ID, std::regex("sync_[0-9a-f]{16}"))) << last.ID;
  // CreatedAt is taken from the test clock, which never moves on its own.
  EXPECT_TRUE(last.CreatedAt.sameInstant(g.now()));
  EXPECT_EQ(last.Payload.parse()->at("reason"), "ticket_block");
  // PendingCount follows the queue after coalescing: two kept envelopes plus the newest make 3.
  EXPECT_EQ(g.st.appState.Sync.PendingCount, 3);

  // queueSyncLocked also rewrote the queue file, so its contents are read back to check
  // persistence.
  const json::array file = queueFile(g);
  ASSERT_EQ(file.size(), 3u);
  // On disk the members come in this fixed order. An envelope that has never failed has no
  // failure_count member.
  EXPECT_EQ(keysOf(file[2]), (std::vector<std::string>{"id", "kind", "event_id", "reason", "created_at", "payload"}));
  // The payload is stored as a nested object, not as an escaped JSON string.
  EXPECT_TRUE(file[2].at("payload").is_object());  // embedded, not a string
  EXPECT_EQ(file[2].at("id"), json::value(last.ID));
}

TEST_F(SyncQueueTest, NothingIsQueuedWithoutAnEvent) {
  MutexLock lock(g.st.stateMu);
  // A default EventConfig has no event ID, so each of the three reasons below is ignored.
  g.st.currentEvent = EventConfig{};
  for (const char* reason : {"scanner_registered", "scanner_accept", "ticket_restore"}) queueSyncLocked(g.st, reason);
  EXPECT_TRUE(g.st.syncQueue.empty());
  // readText yields nothing for a missing file, so a size of zero means nothing was written.
  EXPECT_FALSE(test::readText(g.file("sync_queue.json")).size());
}

TEST_F(SyncQueueTest, StatusLineFollowsTheAccount) {
  // Each case sets the account state and then queues. The status is recomputed on every queue
  // call, so the cases do not depend on one another's leftovers.
  struct Case {
    bool activated;
    std::string token;
    std::string status;
  };
  // Not activated means waiting for activation, whatever the token. Activated with a token means
  // queued for website sync. Activated with an empty token means queued locally.
  for (const Case& c : {Case{false, "tok", "waiting for Wickmere account activation"},
                        Case{true, "tok", "queued for website sync"}, Case{true, "", "sync queued locally"}}) {
    SCOPED_TRACE(c.status);
    MutexLock lock(g.st.stateMu);
    g.st.appState.Account.Activated = c.activated;
    g.st.appState.Account.OperationDeviceToken = c.token;
    queueSyncLocked(g.st, "ticket_block");
    EXPECT_EQ(g.st.appState.Sync.LastStatus, c.status);
  }
}

// With only the event ID and name set, the payload drops window_start, window_end, last_activity,
// gate_summaries, usage_entries, tickets, scanners, integrity_incidents and integrity_seq. The
// counters, venue, date and status stay even when they are empty or zero.
TEST_F(SyncQueueTest, PayloadOfAnEmptyEventLeavesOutTheEmptyMembers) {
  MutexLock lock(g.st.stateMu);
  const json::value p = toJSON(buildEventSyncPayloadLocked(g.st, "operation_prepared"));
  EXPECT_EQ(keysOf(p), (std::vector<std::string>{"schema",
                                                 "version",
                                                 "reason",
                                                 "sent_at",
                                                 "instance_id",
                                                 "instance_name",
                                                 "event_id",
                                                 "event_name",
                                                 "venue",
                                                 "event_date",
                                                 "event_status",
                                                 "marketing_permission",
                                                 "unique_admissions",
                                                 "inside_now",
                                                 "exited",
                                                 "total_scans",
                                                 "approved_scanners",
                                                 "pending_scanners",
                                                 "event",
                                                 "heartbeat_counter",
                                                 "qr_epoch"}));
  // The schema name and the version are fixed strings, whatever the state holds.
  EXPECT_EQ(p.at("schema"), "wickmere.client_sync.v1");
  EXPECT_EQ(p.at("version"), "5.1");
  EXPECT_EQ(p.at("event").at("id"), "op-A");
}

// With every optional part filled, all 30 members appear in one fixed order.
TEST_F(SyncQueueTest, PayloadOfABusyEventCarriesEveryMemberInOrder) {
  GateState& st = g.st;
  MutexLock lock(st.stateMu);
  st.appState.InstanceID = "instance_0123456789abcdef";
  st.appState.InstanceName = "Gate laptop";
  st.appState.HeartbeatCounter = 41;
  st.appState.IntegritySeq = 3;
  // One incident whose seq of 3 matches IntegritySeq, so both integrity members are emitted.
  st.appState.IntegrityIncidents = std::vector<IntegrityIncident>{{3, "scan_log_chain_mismatch", "seq=2", "x"}};
  EventConfig& ev = st.currentEvent;
  ev.Venue = "Hall";
  ev.Date = "2026-12-15";
  ev.WindowStart = "18:00";
  ev.WindowEnd = "23:00";
  ev.Status = "active";
  ev.MarketingPermission = "private";
  ev.QREpoch = 9;
  ev.Gates = std::vector<std::string>{"North"};
  // Tickets are inserted out of code order. D keeps rosterTicket's default status.
  for (const auto& t :
       {rosterTicket("C", "entered"), rosterTicket("A", "exited"), rosterTicket("B", "entered"), rosterTicket("D")})
    st.ticketsByCode[t.Code] = t;
  // Ledger entries go in as B, A, C. The payload lists them sorted.
  for (const char* code : {"B", "A", "C"}) {
    UsageLedgerEntry u;
    u.TicketCode = code;
    u.Gate = "North";
    st.usageByCode[code] = u;
  }
  // Two approved, one pending and one blocked scanner. The blocked one counts toward neither
  // total.
  for (auto [id, status] :
       {std::pair{"z-dev", "approved"}, {"a-dev", "pending"}, {"m-dev", "approved"}, {"q-dev", "blocked"}}) {
    Scanner s;
    s.DeviceID = id;
    s.Status = status;
    st.scannersByID[id] = s;
  }
  // The second log time has fractional seconds. last_activity must echo it verbatim, not reformat
  // it.
  for (const char* t : {"2026-12-15T19:00:00+01:00", "2026-12-15T19:05:00.5+01:00"}) {
    ScanLog l;
    l.Time = t;
    l.Gate = "North";
    l.Result = "entry_granted";
    st.recentLogs.push_back(l);
  }

  const json::value p = toJSON(buildEventSyncPayloadLocked(st, "scan_entry_granted"));
  EXPECT_EQ(keysOf(p), (std::vector<std::string>{"schema",
                                                 "version",
                                                 "reason",
                                                 "sent_at",
                                                 "instance_id",
                                                 "instance_name",
                                                 "event_id",
                                                 "event_name",
                                                 "venue",
                                                 "event_date",
                                                 "window_start",
                                                 "window_end",
                                                 "event_status",
                                                 "marketing_permission",
                                                 "unique_admissions",
                                                 "inside_now",
                                                 "exited",
                                                 "total_scans",
                                                 "approved_scanners",
                                                 "pending_scanners",
                                                 "last_activity",
                                                 "gate_summaries",
                                                 "usage_entries",
                                                 "event",
                                                 "tickets",
                                                 "scanners",
                                                 "heartbeat_counter",
                                                 "qr_epoch",
                                                 "integrity_incidents",
                                                 "integrity_seq"}));
  // sent_at is the test clock's instant rendered in the local zone.
  EXPECT_EQ(p.at("sent_at"), json::value(formatRFC3339(g.now().local())));
  EXPECT_EQ(p.at("instance_id"), "instance_0123456789abcdef");
  // A, B and C both have ledger entries and a status other than D's default, giving 3. Two are
  // "entered" (inside_now 2) and one is "exited" (exited 1). total_scans counts the two recent
  // logs.
  EXPECT_EQ(p.at("unique_admissions"), 3);
  EXPECT_EQ(p.at("inside_now"), 2);
  EXPECT_EQ(p.at("exited"), 1);
  EXPECT_EQ(p.at("total_scans"), 2);
  EXPECT_EQ(p.at("approved_scanners"), 2);
  EXPECT_EQ(p.at("pending_scanners"), 1);
  EXPECT_EQ(p.at("last_activity"), "2026-12-15T19:05:00.5+01:00");
  EXPECT_EQ(p.at("heartbeat_counter"), 41);
  EXPECT_EQ(p.at("qr_epoch"), 9);
  EXPECT_EQ(p.at("integrity_seq"), 3);
  // Joins one string member of every list item, each followed by a comma, so a list's order is
  // compared as a single string.
  auto field = [](const json::value& list, const char* key) {
    std::string out;
    for (const auto& e : list.as_array()) out += std::string(e.at(key).as_string()) + ",";
    return out;
  };
  EXPECT_EQ(field(p.at("usage_entries"), "ticket_code"), "A,B,C,");
  // Lists are ordered by key, not by insertion: tickets by code, scanners by device ID.
  EXPECT_EQ(field(p.at("tickets"), "code"), "A,B,C,D,");
  EXPECT_EQ(field(p.at("scanners"), "device_id"), "a-dev,m-dev,q-dev,z-dev,");
  EXPECT_EQ(p.at("integrity_incidents").as_array().at(0).at("kind"), "scan_log_chain_mismatch");

  // What the sync loop decodes is what was built.
  EventSyncPayload back;
  // fromJSON yields a false value when decoding succeeds. Re-encoding the decoded payload must
  // give the same text, so nothing is lost in between.
  ASSERT_FALSE(fromJSON(p, back));
  EXPECT_EQ(encodeJSON(toJSON(back)), encodeJSON(p));
}

TEST_F(SyncQueueTest, GateSummariesCountLedgerAndEntriesByExactGate) {
  GateState& st = g.st;
  MutexLock lock(st.stateMu);
  // Configured gate names are trimmed and the blank one yields no summary, so " Main Gate "
  // becomes "Main Gate".
  st.currentEvent.Gates = std::vector<std::string>{" Main Gate ", "North", "  "};
  // Ledger gates are matched exactly, so "north" gets a summary of its own, apart from "North".
  for (auto [code, gate] : {std::pair{"A", "North"}, {"B", "North"}, {"C", "north"}}) {
    UsageLedgerEntry u;
    u.TicketCode = code;
    u.Gate = gate;
    st.usageByCode[code] = u;
  }
  // Only entry_granted and reentry_granted count as entry transitions. exit_recorded and
  // already_used do not. "Side" is not configured but still gets a summary.
  for (auto [gate, result] : {std::pair{"North", "entry_granted"},
                              {"Main Gate", "reentry_granted"},
                              {"North", "exit_recorded"},
                              {"North", "already_used"},
                              {"Side", "entry_granted"}}) {
    ScanLog l;
    l.Gate = gate;
    l.Result = result;
    st.recentLogs.push_back(l);
  }
  std::vector<std::string> got;
  for (const auto& s : gateSyncSummariesLocked(st))
    got.push_back(s.Gate + ":" + std::to_string(s.UniqueAdmissions) + "/" + std::to_string(s.EntryTransitions));
  // Summary order is not under test, so the rendered lines are sorted before comparing. North has
  // 2 ledger entries (A, B) and 1 entry, Main Gate has 0 and 1, Side has 0 and 1, north has 1 and
  // 0.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"Main Gate:0/1", "North:2/1", "Side:0/1", "north:1/0"}));
}

TEST_F(SyncQueueTest, FiftiethFailureDropsTheEnvelopeWithAnIncident) {
  std::string id;
  {
    MutexLock lock(g.st.stateMu);
    // One real snapshot is queued, then an op-B envelope is added by hand and the file is saved,
    // so the file holds both in that order.
    queueSyncLocked(g.st, "scanner_registered");
    id = g.st.syncQueue.back().ID;
    g.st.syncQueue.push_back(envelope("sync_other", kEnvelopeEventSnapshot, "op-B"));
    saveSyncQueueLocked(g.st).ignore();
  }
  // The first failure is persisted at once: failure_count becomes 1 in the file.
  bumpEnvelopeFailureLocked(g.st, id, "worker_rejected");
  EXPECT_EQ(queueFile(g).at(0).at("failure_count"), 1);
  // An empty ID and an unknown ID match nothing and change no count.
  bumpEnvelopeFailureLocked(g.st, "", "worker_rejected");
  bumpEnvelopeFailureLocked(g.st, "sync_gone", "worker_rejected");
  // The loop runs 48 times (i from 2 to 49), taking the count to 49, one short of the drop.
  for (int i = 2; i < 50; ++i) bumpEnvelopeFailureLocked(g.st, id, "worker_rejected");
  EXPECT_EQ(queueFile(g).at(0).at("failure_count"), 49);
  {
    MutexLock lock(g.st.stateMu);
    EXPECT_TRUE(items(g.st.appState.IntegrityIncidents).empty());
  }

  // The 50th failure removes the envelope. The incident detail holds the last failure's reason,
  // the kind and failures=50. The op-B envelope stays, so PendingCount is 1.
  bumpEnvelopeFailureLocked(g.st, id, "decode_event_snapshot");
  const json::array file = queueFile(g);
  ASSERT_EQ(file.size(), 1u);
  EXPECT_EQ(file[0].at("id"), "sync_other");
  MutexLock lock(g.st.stateMu);
  EXPECT_EQ(g.st.appState.Sync.PendingCount, 1);
  const auto& inc = items(g.st.appState.IntegrityIncidents);
  ASSERT_EQ(inc.size(), 1u);
  EXPECT_EQ(inc[0].Kind, "sync_envelope_dropped");
  EXPECT_EQ(inc[0].Detail, "id=" + id + " kind=event_snapshot reason=decode_event_snapshot failures=50");
}

TEST_F(SyncQueueTest, StoredEnvelopeBeyondTheLimitIsDroppedAtItsNextFailure) {
  {
    MutexLock lock(g.st.stateMu);
    SyncEnvelope e = envelope("sync_stale", kEnvelopeScanEvent, "op-A");
    // A stored count already above the limit is left in place until the next failure.
    e.FailureCount = 60;
    g.st.syncQueue.push_back(e);
  }
  // This bump takes the count to 61, which is at or past the limit, so the envelope goes. The
  // limit test is not an exact match at 50.
  bumpEnvelopeFailureLocked(g.st, "sync_stale", "worker_rejected");
  MutexLock lock(g.st.stateMu);
  EXPECT_TRUE(g.st.syncQueue.empty());
  ASSERT_EQ(items(g.st.appState.IntegrityIncidents).size(), 1u);
  EXPECT_EQ(items(g.st.appState.IntegrityIncidents)[0].Detail,
            "id=sync_stale kind=scan_event reason=worker_rejected failures=61");
}

// The sync pass builds its picture from the last snapshot's roster and what
// differs from it. Whatever changed in between, the payload it queues must be
// the one a picture of the whole tables gives.
// The pass reads the roster and the ledger from the database after the lock
// is released. What it queues must be what memory held when it took the
// picture, field for field, however the door goes on meanwhile.
TEST(OwedSnapshot, ReadAfterTheLockItHoldsWhatMemoryHeldAtThePicture) {
  ScanGate s;
  GateState& st = s.g.st;
  std::vector<Ticket> roster;
  for (int i = 0; i < 12; ++i) {
    // Codes R-00 to R-11 are zero-padded, so their text order matches their numeric order.
    const std::string code = std::string("R-") + (i < 10 ? "0" : "") + std::to_string(i);
    // Every third ticket (i = 0, 3, 6, 9) gets the fourth argument set. All tickets get both
    // gates.
    roster.push_back(rosterTicket(code, "unused", {"Main Gate", "North"}, i % 3 == 0));
  }
  // Email, phone, missing allowed gates and non-ASCII names vary the roster, so any difference in
  // how these encode would show.
  roster[1].Email = "guest@example.org";
  roster[2].Phone = "+44 20 7946 0000";
  roster[4].AllowedGates = std::nullopt;
  roster[5].Attendee = "Zoë Ünal";
  s.addTickets(roster);
  // Marks a snapshot as owed, takes it and builds the whole-table payload, all under one lock, so
  // both describe the same instant.
  const auto picture = [&](const std::string& reason) {
    std::optional<OwedSnapshot> owed;
    json::value whole;
    MutexLock lock(st.stateMu);
    markSnapshotOwedLocked(st, reason);
    owed = takeOwedSnapshotLocked(st);
    whole = toJSON(buildEventSyncPayloadLocked(st, reason));
    return std::make_pair(std::move(owed), std::move(whole));
  };
  // Each listed member must be present in both payloads or absent from both, and equal where
  // present.
  const auto expectQueued = [&](const json::value& whole) {
    MutexLock lock(st.stateMu);
    ASSERT_FALSE(st.syncQueue.empty());
    auto queued = st.syncQueue.back().Payload.parse();
    ASSERT_TRUE(queued.ok());
    for (const char* key : {"tickets", "usage_entries", "unique_admissions", "inside_now", "exited", "gate_summaries",
                            "reason"}) {
      ASSERT_EQ(queued->as_object().contains(key), whole.as_object().contains(key)) << key;
      if (whole.as_object().contains(key)) {
        EXPECT_EQ(queued->at(key), whole.at(key)) << key;
      }
    }
    // The lists are written as they are read, in the encoder's own form.
    const std::string& text = st.syncQueue.back().Payload.text();
    for (const char* key : {"tickets", "usage_entries"}) {
      if (whole.as_object().contains(key)) {
        EXPECT_NE(text.find("\"" + std::string(key) + "\":" + encodeJSON(whole.at(key))), std::string::npos) << key;
      }
    }
    // And the file holds what memory holds.
    auto file = queueFile(s.g);
    ASSERT_FALSE(file.empty());
    // The last envelope in the queue file carries the same payload as memory.
    EXPECT_EQ(file.back().at("payload"), *queued);
  };

  // Nobody admitted yet: no ledger to send, as when memory is pictured whole.
  {
    auto [owed, whole] = picture("scanner_registered");
    ASSERT_TRUE(owed && owed->read);
    // The ledger is empty, so usage_entries is left out of the whole-table payload, and the queued
    // one must agree.
    EXPECT_FALSE(whole.as_object().contains("usage_entries"));
    queueOwedSnapshot(st, std::move(*owed));
    expectQueued(whole);
  }

  // Five entries, one exit of R-00 and one admin block of R-07 change the tables before the next
  // picture.
  for (const char* code : {"R-00", "R-01", "R-02", "R-03", "R-05"}) ASSERT_EQ(s.scan(code).result(), "entry_granted");
  ASSERT_EQ(s.scan("R-00", "exit").result(), "exit_recorded");
  HttpRequest block;
  block.method = "POST";
  block.body = R"({"code":"R-07","action":"block"})";
  HttpResponse blocked;
  adminBlockHandler(st)(block, blocked);
  ASSERT_EQ(blocked.status, 200) << blocked.body;

  auto [owed, whole] = picture("ticket_block");
  ASSERT_TRUE(owed);
  EXPECT_TRUE(owed->read) << "the roster is read after the lock";
  // Five admissions at the moment of the picture.
  EXPECT_EQ(whole.at("unique_admissions"), 5);
  // The door goes on before the picture is read.
  ASSERT_EQ(s.scan("R-08").result(), "entry_granted");
  ASSERT_EQ(s.scan("R-01", "exit").result(), "exit_recorded");
  queueOwedSnapshot(st, std::move(*owed));
  expectQueued(whole);

  // The next picture has them.
  auto [next, wholeNext] = picture("scan_batch");
  ASSERT_TRUE(next);
  // R-08 makes the sixth admission, which only a picture taken after it shows.
  EXPECT_EQ(wholeNext.at("unique_admissions"), 6);
  queueOwedSnapshot(st, std::move(*next));
  expectQueued(wholeNext);
}

// The pass encodes its picture without the lock; the operation may end
// meanwhile, and its last snapshot be queued and even delivered. The older
// picture must not follow it to the back office.
TEST_F(SyncQueueTest, APictureFinishedAfterANewerSnapshotOfItsEventIsDropped) {
  std::optional<OwedSnapshot> owed;
  {
    MutexLock lock(g.st.stateMu);
    g.st.ticketsByCode["C-1"] = rosterTicket("C-1");
    markSnapshotOwedLocked(g.st, "scanner_registered");
    owed = takeOwedSnapshotLocked(g.st);
    // The operation_ended snapshot of op-A is queued after the picture was taken.
    queueSyncLocked(g.st, "operation_ended");
    // Clearing the queue stands for delivery, so the older picture must be dropped even though no
    // newer envelope is left in the queue.
    g.st.syncQueue.clear();  // delivered
  }
  ASSERT_TRUE(owed);
  queueOwedSnapshot(g.st, std::move(*owed));
  EXPECT_TRUE(queueShape().empty());
  // A picture taken after it goes out as usual.
  {
    MutexLock lock(g.st.stateMu);
    // A picture taken after the newer snapshot is queued normally.
    markSnapshotOwedLocked(g.st, "ticket_block");
    owed = takeOwedSnapshotLocked(g.st);
  }
  queueOwedSnapshot(g.st, std::move(*owed));
  EXPECT_EQ(queueShape(), std::vector<std::string>{"op-A/event_snapshot/ticket_block"});
}

// The mark on disk: written with the first change, kept while a change came
// after the picture the pass queued, gone once a picture covering every change
// is in the queue file; taken up again by a start of the same event only.
TEST_F(SyncQueueTest, TheOwedMarkOutlivesAStopUntilASnapshotCoveringItIsQueued) {
  const std::string mark = g.file(kSnapshotOwedFile);
  std::optional<OwedSnapshot> owed;
  {
    MutexLock lock(g.st.stateMu);
    // The first change writes the mark file at once.
    markSnapshotOwedLocked(g.st, "scanner_registered");
    ASSERT_TRUE(fileExists(mark));
    owed = takeOwedSnapshotLocked(g.st);
    // This change comes after the picture, so the queued picture does not cover it.
    markSnapshotOwedLocked(g.st, "ticket_block");  // after the picture
  }
  ASSERT_TRUE(owed);
  queueOwedSnapshot(g.st, std::move(*owed));
  EXPECT_TRUE(fileExists(mark)) << "the block is not in the queued picture";

  // A start after a stop here owes the block again (under the reason the mark
  // was written with: the file is not rewritten for every change).
  const auto restarted = [&](const std::string& eventID) {
    TestGate next;
    next.st.appDir = g.st.appDir;
    MutexLock lock(next.st.stateMu);
    next.st.currentEvent.ID = eventID;
    loadSnapshotOwedMark(next.st);
    return std::make_pair(next.st.snapshotOwed.load(), next.st.hotPathReason.load());
  };
  // The reason is still the first one, because the second change did not rewrite the file.
  EXPECT_EQ(restarted("op-A"), std::make_pair(true, std::string("scanner_registered")));

  {
    MutexLock lock(g.st.stateMu);
    // This picture covers the block, so queueing it removes the mark file.
    owed = takeOwedSnapshotLocked(g.st);
  }
  ASSERT_TRUE(owed);
  queueOwedSnapshot(g.st, std::move(*owed));
  EXPECT_FALSE(fileExists(mark));
  EXPECT_EQ(restarted("op-A"), std::make_pair(false, std::string()));

  // A mark of an event the device no longer runs is dropped.
  {
    MutexLock lock(g.st.stateMu);
    // The mark is written under op-A. A start under op-B reports nothing owed and deletes the
    // file.
    markSnapshotOwedLocked(g.st, "ticket_restore");
  }
  EXPECT_EQ(restarted("op-B").first, false);
  EXPECT_FALSE(fileExists(mark));
}

// A handler that writes the mark after the lock may find that a pass took
// its picture in between: the change is in that picture, but the picture is
// in memory only until the pass has written the queue file, and a crash
// before then loses it. The mark is still written before the reply.
TEST_F(SyncQueueTest, AChangeWhosePictureIsNotInTheQueueFileYetKeepsItsMark) {
  const std::string mark = g.file(kSnapshotOwedFile);
  std::optional<OwedSnapshot> owed;
  {
    MutexLock lock(g.st.stateMu);
    // The later variant marks the snapshot as owed in memory only. The file write is left to
    // writeSnapshotOwedMark after the lock is released.
    markSnapshotOwedLaterLocked(g.st, "scanner_block");
    owed = takeOwedSnapshotLocked(g.st);  // the pass, between the handler's lock and its write
  }
  ASSERT_TRUE(owed);
  // The write comes after the pass took its picture but before that picture reached the queue
  // file. The mark must still be written, or a crash now would lose the change.
  writeSnapshotOwedMark(g.st);
  EXPECT_TRUE(fileExists(mark)) << "answered while the change lived in memory only";

  queueOwedSnapshot(g.st, std::move(*owed));
  // Queueing the picture that covers the change removes the mark.
  EXPECT_FALSE(fileExists(mark)) << "the picture covering the change is in the queue file";
  // Once it is there, a handler late with its write has nothing left to keep.
  {
    MutexLock lock(g.st.stateMu);
    markSnapshotOwedLaterLocked(g.st, "scanner_registered");
    owed = takeOwedSnapshotLocked(g.st);
  }
  queueOwedSnapshot(g.st, std::move(*owed));
  // The picture covering this change is already in the queue file, so the late write leaves no
  // mark.
  writeSnapshotOwedMark(g.st);
  EXPECT_FALSE(fileExists(mark));
}

TEST(HotPathFlush, ManyScansBecomeOneSnapshotAndOneScannerWrite) {
  ScanGate s;
  std::vector<Ticket> roster;
  // 150 distinct tickets, all admitted once.
  for (int i = 0; i < 150; ++i) roster.push_back(rosterTicket("H-" + std::to_string(i)));
  s.addTickets(roster);
  for (int i = 0; i < 150; ++i) ASSERT_EQ(s.scan("H-" + std::to_string(i)).result(), "entry_granted");
  ASSERT_EQ(s.scan("H-7", "exit").result(), "exit_recorded");
  // 100 repeat scans are refused as already_used. That makes 150 + 1 + 100 = 251 scans in all.
  for (int i = 0; i < 100; ++i) ASSERT_EQ(s.scan("H-" + std::to_string(i + 10)).result(), "already_used");

  GateState& st = s.g.st;
  {
    MutexLock lock(st.stateMu);
    EXPECT_TRUE(st.syncQueue.empty());  // scans never queue by themselves
    // Scans only set hot-path marks. This flush turns them into one snapshot and one scanner file
    // write.
    flushHotPathDirtiesLocked(st);
    ASSERT_EQ(st.syncQueue.size(), 1u);
    // The reason is that of the exit, not that of the already_used scans that came after it.
    EXPECT_EQ(st.syncQueue[0].Reason, "scan_exit_recorded");
    EXPECT_EQ(st.syncQueue[0].Payload.parse()->at("unique_admissions"), 150);
    EXPECT_EQ(st.syncQueue[0].Payload.parse()->at("total_scans"), 251);
    EXPECT_EQ(st.pendingHotPathScans.load(), 0);
    EXPECT_FALSE(st.scannersDirty.load());
  }
  auto scanners = parseJSON(readText(s.g.file("scanners.json")));
  ASSERT_TRUE(scanners.ok());
  // The scanner's count is 151: 150 entries plus 1 exit. The 100 already_used scans are not
  // counted here, while total_scans counts all 251.
  EXPECT_EQ(scanners->at(0).at("scan_count"), 151);

  // Nothing new: no snapshot, no rewrite.
  std::remove(s.g.file("scanners.json").c_str());
  {
    MutexLock lock(st.stateMu);
    const std::string id = st.syncQueue[0].ID;
    // With no new marks, the flush neither replaces the envelope (same ID) nor recreates the
    // scanner file.
    flushHotPathDirtiesLocked(st);
    ASSERT_EQ(st.syncQueue.size(), 1u);
    EXPECT_EQ(st.syncQueue[0].ID, id);
  }
  EXPECT_FALSE(test::readText(s.g.file("scanners.json")).size());

  // Marks without a reason text become a batch.
  MutexLock lock(st.stateMu);
  // Pending scans with an empty reason text are queued under the reason scan_batch.
  st.pendingHotPathScans = 2;
  st.hotPathReason.store("");
  flushHotPathDirtiesLocked(st);
  EXPECT_EQ(st.syncQueue.back().Reason, "scan_batch");
}

TEST(SyncRetryNow, EachCallCountsAFlushAndLeavesOneWakeToken) {
  TestGate g;
  {
    MutexLock lock(g.st.stateMu);
    // One queued envelope and a known operation state make the reply's members predictable.
    g.st.syncQueue = {envelope("sync_1", kEnvelopeEventSnapshot, "op-A")};
    g.st.appState.Operation.State = "active";
    g.st.appState.Sync.LastStatus = "queued for website sync";
  }
  IdleConnectionFlush pool;
  int dropped = 0;
  // Counts how often the handler asks the pool to drop idle connections.
  pool.setDropper([&] { ++dropped; });
  Handler h = syncRetryNowHandler(g.st, pool);
  for (int i = 1; i <= 2; ++i) {
    HttpRequest req;
    req.method = "POST";
    HttpResponse res;
    h(req, res);
    EXPECT_EQ(res.status, 200);
    // flushes counts up with each call. The reply's members appear in alphabetical order, followed
    // by a newline.
    EXPECT_EQ(res.body, "{\"flushes\":" + std::to_string(i) +
                            ",\"last_status\":\"queued for website sync\",\"ok\":true,\"operation_state\":\"active\","
                            "\"pending_envelopes\":1}\n");
  }
  // Each call dropped the idle connections once.
  EXPECT_EQ(dropped, 2);
  // A zero wait returns at once and consumes the token. With nothing pending afterwards, two calls
  // left only one token.
  EXPECT_TRUE(g.st.syncWake.waitFor(0));
  EXPECT_FALSE(g.st.syncWake.pending());  // both calls left a single token
}

}  // namespace
}  // namespace wm
