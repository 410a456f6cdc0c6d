// The group commit under the door: a reply is final only once its batch is on
// disk, a lost batch takes back every change its scans made,
// and any other writer gets the open batch committed before its own work.
#include "admission/scan_batch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "integrity/chains.h"
#include "integrity/manifests.h"
#include "scan_fixture.h"

namespace wm::test {
namespace {

int64_t rows(ScanGate& s, const char* table) {
  MutexLock lock(s.g.st.stateMu);
  auto q = s.g.st.localDB->conn.prepare(std::string("SELECT COUNT(*) FROM ") + table);
  if (!q.ok()) return -1;
  auto r = q->step();
  return r.ok() && *r ? q->int64(0) : -1;
}

bool hasIncident(ScanGate& s, const std::string& kind) {
  MutexLock lock(s.g.st.stateMu);
  for (const auto& i : items(s.g.st.appState.IntegrityIncidents))
    if (i.Kind == kind) return true;
  return false;
}

void failCommits(ScanGate& s, bool fail) {
  MutexLock lock(s.g.st.stateMu);
  s.g.st.localDB->conn.setCommitFailureForTesting(fail);
}

TEST(ScanBatch, LostBatchTakesBackTheAdmissionAndTheNextScanCountsIt) {
  ScanGate s;
  s.addTickets({rosterTicket("A"), rosterTicket("B", "entered")});

  failCommits(s, true);
  const ScanReply lost = s.scan("A");
  const ScanReply exit = s.scan("B", "exit");
  failCommits(s, false);

  EXPECT_EQ(lost.status, 200);
  EXPECT_EQ(lost.result(), "invalid_state");
  EXPECT_FALSE(lost.flag("counted_this_scan"));
  EXPECT_EQ(lost.str("ticket_status"), "unused");
  EXPECT_EQ(lost.num("usage_count"), 0);
  EXPECT_EQ(lost.num("scan_count"), 0);
  // A lost exit is taken back like an admission: the door did not record it.
  EXPECT_EQ(exit.result(), "invalid_state");
  EXPECT_EQ(exit.str("ticket_status"), "entered");
  EXPECT_EQ(rows(s, "usage_ledger"), 0);
  EXPECT_EQ(rows(s, "scan_log"), 0);
  EXPECT_TRUE(hasIncident(s, "local_db_usage_insert_failed"));
  EXPECT_TRUE(hasIncident(s, "local_db_scan_log_insert_failed"));
  EXPECT_TRUE(hasIncident(s, "local_db_ticket_update_failed"));
  {
    MutexLock lock(s.g.st.stateMu);
    EXPECT_EQ(s.g.st.ticketsByCode.at("A").Status, "unused");
    EXPECT_EQ(s.g.st.ticketsByCode.at("B").Status, "entered");
    EXPECT_TRUE(s.g.st.usageByCode.empty());
    for (const ScanLog& l : s.g.st.recentLogs) EXPECT_NE(l.Result, "entry_granted");
    EXPECT_EQ(s.g.st.appState.UsageChainTailSeq, 0);
  }

  const ScanReply again = s.scan("A");
  EXPECT_EQ(again.result(), "entry_granted");
  EXPECT_TRUE(again.flag("counted_this_scan"));
  EXPECT_EQ(again.num("usage_count"), 1);
  EXPECT_EQ(rows(s, "usage_ledger"), 1);
  EXPECT_EQ(rows(s, "scan_log"), 1);

  // What is on disk still chains, and the mirror follows the committed tail.
  MutexLock lock(s.g.st.stateMu);
  const size_t before = items(s.g.st.appState.IntegrityIncidents).size();
  verifyChainsOnLoadLocked(s.g.st);
  EXPECT_EQ(items(s.g.st.appState.IntegrityIncidents).size(), before);
  EXPECT_EQ(s.g.st.appState.UsageChainTailSeq, 1);
  EXPECT_EQ(s.g.st.appState.ScanLogChainTailSeq, 1);
}

// Waits until `n` batches are sealed and waiting for the disk.
void awaitSealed(GateState& st, size_t n) {
  for (int i = 0; i < 5000 && sealedScanBatches(st) < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_GE(sealedScanBatches(st), n) << "no batch reached the disk";
}

// The writer lock held by the test stands for a commit that takes its time.
TEST(ScanBatch, ScansAreDecidedWhileAnEarlierBatchIsBeingCommitted) {
  ScanGate s;
  s.addTickets({rosterTicket("A"), rosterTicket("B")});
  GateState& st = s.g.st;
  BatchWriterLock disk(st);
  auto a = std::async(std::launch::async, [&] { return s.scan("A"); });
  awaitSealed(st, 1);
  auto b = std::async(std::launch::async, [&] { return s.scan("B"); });
  awaitSealed(st, 2);
  {
    // Both decided while the first batch still waits for the disk; no reply has left.
    MutexLock lock(st.stateMu);
    EXPECT_EQ(st.ticketsByCode.at("A").Status, "entered");
    EXPECT_EQ(st.ticketsByCode.at("B").Status, "entered");
    EXPECT_EQ(st.appState.UsageChainTailSeq, 0);
  }
  EXPECT_EQ(a.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  disk.unlock();
  EXPECT_EQ(a.get().result(), "entry_granted");
  EXPECT_EQ(b.get().result(), "entry_granted");
  EXPECT_EQ(rows(s, "usage_ledger"), 2);
  MutexLock lock(st.stateMu);
  EXPECT_EQ(st.appState.UsageChainTailSeq, 2);
  EXPECT_EQ(st.appState.ScanLogChainTailSeq, 2);
}

TEST(ScanBatch, AFailedBatchTakesBackTheScansDecidedAfterIt) {
  ScanGate s;
  s.addTickets({rosterTicket("A"), rosterTicket("C")});
  GateState& st = s.g.st;
  failCommits(s, true);
  BatchWriterLock disk(st);
  auto entry = std::async(std::launch::async, [&] { return s.scan("A"); });
  awaitSealed(st, 1);
  // Decided on A's admission, which the disk is about to lose.
  auto exit = std::async(std::launch::async, [&] { return s.scan("A", "exit"); });
  awaitSealed(st, 2);
  disk.unlock();
  const ScanReply lostEntry = entry.get(), lostExit = exit.get();
  failCommits(s, false);

  EXPECT_EQ(lostEntry.result(), "invalid_state");
  EXPECT_EQ(lostExit.result(), "invalid_state");
  EXPECT_EQ(lostExit.str("ticket_status"), "unused");
  EXPECT_EQ(rows(s, "usage_ledger"), 0);
  EXPECT_EQ(rows(s, "scan_log"), 0);
  {
    MutexLock lock(st.stateMu);
    EXPECT_EQ(st.ticketsByCode.at("A").Status, "unused");
    EXPECT_TRUE(st.usageByCode.empty());
    EXPECT_TRUE(st.recentLogs.empty());
  }
  // Nothing stays poisoned: the next scans are decided and written as usual.
  EXPECT_EQ(s.scan("A").result(), "entry_granted");
  EXPECT_EQ(s.scan("C").result(), "entry_granted");
  EXPECT_EQ(rows(s, "usage_ledger"), 2);
}

TEST(ScanBatch, AnotherUserOfTheConnectionHasTheStagedRowsWrittenFirst) {
  ScanGate s;
  s.addTickets({rosterTicket("A")});
  GateState& st = s.g.st;
  auto staged = [&](const char* time) NO_THREAD_SAFETY_ANALYSIS {
    auto m = joinScanBatchLocked(st);
    EXPECT_TRUE(m);
    ScanLog e;
    e.Time = time;
    e.Code = "A";
    e.Device = kScanDevice;
    e.Result = "already_used";
    e.HMAC = computeLogHMAC(st, e);
    m->rows.operationID = kScanOp;
    m->rows.log = e;
    return m;
  };
  std::shared_ptr<BatchedScan> first;
  {
    MutexLock lock(st.stateMu);
    first = staged("2026-12-15T18:00:00Z");
    // A row that is not a scan's: the staged one is decided earlier and goes first.
    ScanLog e;
    e.Time = "2026-12-15T18:00:01Z";
    e.Code = "B";
    e.Device = kScanDevice;
    e.Result = "invalid_ticket";
    ASSERT_TRUE(appendScanLogLocked(st, e).ok());
    EXPECT_EQ(openScanBatchLocked(st), 0u);
    EXPECT_EQ(st.appState.ScanLogChainTailSeq, 2);

    // The mirror bound for the protected store moves only with a commit: the
    // manifest anchors take it as it is and leave the batch to its committer;
    // a read of the connection has the batch written first.
    staged("2026-12-15T18:00:02Z");
    recomputeManifestAnchorsLocked(st);
    EXPECT_NE(openScanBatchLocked(st), 0u);
    EXPECT_EQ(st.appState.ScanLogChainTailSeq, 2);
    ASSERT_TRUE(st.localDB->conn.prepare("SELECT COUNT(*) FROM scan_log").ok());
    EXPECT_EQ(openScanBatchLocked(st), 0u);
    EXPECT_EQ(st.appState.ScanLogChainTailSeq, 3);
  }
  EXPECT_TRUE(scanBatchSettled(st, *first));
  MutexLock lock(st.stateMu);
  std::vector<std::string> order;
  auto q = st.localDB->conn.prepare("SELECT scan_time FROM scan_log ORDER BY seq");
  ASSERT_FALSE(q->forEachRow([&](const Stmt& r) { order.push_back(r.text(0)); }));
  EXPECT_EQ(order, (std::vector<std::string>{"2026-12-15T18:00:00Z", "2026-12-15T18:00:01Z", "2026-12-15T18:00:02Z"}));
  const size_t before = items(st.appState.IntegrityIncidents).size();
  verifyChainsOnLoadLocked(st);
  EXPECT_EQ(items(st.appState.IntegrityIncidents).size(), before);
}

}  // namespace
}  // namespace wm::test
