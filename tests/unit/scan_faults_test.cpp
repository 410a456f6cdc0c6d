// The door's promise under storage errors: whichever statement of a batch's
// writes fails, and however (a full disk or an I/O error that makes SQLite
// roll the whole batch back, or a lack of memory that fails one statement),
// memory and local.db agree afterwards, every reply that claims a change is on
// disk, and the next scan of each ticket is answered as the ledger implies.
// Also the ways a batch could be left without its committer, a writer that is
// not a scan, and the end of the state with a batch open.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <set>
#include <string>
#include <thread>

#include "admission/scan_batch.h"
#include "device_start.h"
#include "integrity/chains.h"
#include "scan_fixture.h"
#include "storage/files.h"

namespace wm::test {
namespace {

struct DiskView {
  std::map<std::string, std::string> status;  // code -> tickets.status
  std::set<std::string> ledger;               // ticket codes
  std::set<std::string> logs;                 // "time|code|result"
  int64_t ledgerAnchor = 0, scanAnchor = 0;
};

// What local.db holds, read through a connection of its own.
DiskView readDisk(const std::string& dbPath) {
  DiskView v;
  SqliteDB db;
  EXPECT_FALSE(db.open(dbPath));
  auto q = db.prepare("SELECT code, status FROM tickets");
  EXPECT_FALSE(q->forEachRow([&](const Stmt& r) { v.status[r.text(0)] = r.text(1); }));
  q = db.prepare("SELECT ticket_code FROM usage_ledger");
  EXPECT_FALSE(q->forEachRow([&](const Stmt& r) { v.ledger.insert(r.text(0)); }));
  q = db.prepare("SELECT scan_time, code, result FROM scan_log");
  EXPECT_FALSE(q->forEachRow([&](const Stmt& r) { v.logs.insert(r.text(0) + "|" + r.text(1) + "|" + r.text(2)); }));
  q = db.prepare("SELECT anchor_name, last_seq FROM integrity_anchors");
  EXPECT_FALSE(q->forEachRow(
      [&](const Stmt& r) { (r.text(0) == "usage_ledger" ? v.ledgerAnchor : v.scanAnchor) = r.int64(1); }));
  return v;
}

void expectMemoryMatchesDisk(ScanGate& s) {
  const DiskView disk = readDisk(s.g.file("local.db"));
  GateState& st = s.g.st;
  MutexLock lock(st.stateMu);
  for (const auto& [code, t] : st.ticketsByCode) EXPECT_EQ(t.Status, disk.status.at(code)) << code;
  std::set<std::string> used, logs;
  int64_t successes = 0;
  for (const auto& [code, e] : st.usageByCode) used.insert(code);
  for (const ScanLog& l : st.recentLogs) {
    logs.insert(l.Time + "|" + l.Code + "|" + l.Result);
    if (isSuccessfulScanResult(l.Result)) ++successes;
  }
  EXPECT_EQ(used, disk.ledger);
  // A decision whose own log row failed stays in memory (an incident says
  // so); a log row on disk is always in memory.
  EXPECT_TRUE(std::includes(logs.begin(), logs.end(), disk.logs.begin(), disk.logs.end()));
  EXPECT_EQ(st.scannersByID.at(kScanDevice).ScanCount, successes);
  EXPECT_EQ(st.appState.UsageChainTailSeq, disk.ledgerAnchor);
  EXPECT_EQ(st.appState.ScanLogChainTailSeq, disk.scanAnchor);
}

// Waits until the open batch has `n` members or has been resolved.
void awaitMembers(GateState& st, size_t n, uint64_t batchID) {
  for (int i = 0; i < 5000; ++i) {
    {
      MutexLock lock(st.stateMu);
      if (openScanBatchSizeLocked(st) >= n || openScanBatchLocked(st) != batchID) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ADD_FAILURE() << "the batch never reached " << n << " members";
}

struct Fault {
  const char* match;
  int skip;  // earlier statements of the same text in the failing scan
};

// The batch's writes, in order: its transaction, B's exit (status, then the
// scan-log tail, next seq and row), A's admission (the ledger tail, next seq
// and row, its status, its scan-log row), both anchors and the commit.
const Fault kScanStatements[] = {
    {"BEGIN IMMEDIATE", 0},
    {"UPDATE tickets", 0},
    {"SELECT last_seq", 0},
    {"FROM scan_log", 0},
    {"INSERT INTO scan_log", 0},
    {"SELECT last_seq", 1},
    {"FROM usage_ledger", 0},
    {"INSERT INTO usage_ledger", 0},
    {"UPDATE tickets", 1},
    {"INSERT INTO scan_log", 1},
    {"INSERT INTO integrity_anchors", 0},
    {"INSERT INTO integrity_anchors", 1},
    {"COMMIT", 0},
};

TEST(ScanFaults, MemoryAndDiskAgreeWhicheverStatementFails) {
  struct How {
    const char* name;
    int code;
    bool rollsBack;
  };
  for (const How how : {How{"full disk", SQLITE_FULL, true}, How{"I/O error", SQLITE_IOERR_WRITE, true},
                        How{"no memory", SQLITE_NOMEM, false}}) {
    for (const Fault& f : kScanStatements) {
      SCOPED_TRACE(std::string(how.name) + " at " + f.match + " #" + std::to_string(f.skip));
      ScanGate s;
      // B is inside and leaves; A is admitted in the same batch, and its writes fail.
      s.addTickets({rosterTicket("A"), rosterTicket("B", "entered")});
      GateState& st = s.g.st;
      setScanBatchFollowerWait(st, std::chrono::seconds(30));

      // The batch's first member stands in for a leader that has not committed
      // yet, so both scans wait in the same open batch.
      uint64_t batchID = 0;
      std::shared_ptr<BatchedScan> holder;
      {
        MutexLock lock(st.stateMu);
        holder = joinScanBatchLocked(st);
        batchID = openScanBatchLocked(st);
      }
      ASSERT_TRUE(holder);
      auto exitB = std::async(std::launch::async, [&] { return s.scan("B", "exit"); });
      awaitMembers(st, 2, batchID);
      {
        MutexLock lock(st.stateMu);
        st.localDB->conn.injectFaultForTesting({f.match, how.code, how.rollsBack, f.skip});
      }
      auto entryA = std::async(std::launch::async, [&] { return s.scan("A"); });
      awaitMembers(st, 3, batchID);
      {
        MutexLock lock(st.stateMu);  // after A's writes: it holds the lock through them
        if (openScanBatchLocked(st) == batchID) closeScanBatchLocked(st);
        EXPECT_FALSE(st.localDB->conn.faultPendingForTesting()) << "the fault never fired";
        st.localDB->conn.injectFaultForTesting({});
      }
      const ScanReply b = exitB.get(), a = entryA.get();

      expectMemoryMatchesDisk(s);
      // Every reply that claims a change has it on disk, and no other does.
      const DiskView disk = readDisk(s.g.file("local.db"));
      EXPECT_EQ(a.flag("counted_this_scan"), disk.ledger.count("A") == 1) << a.result();
      EXPECT_EQ(a.result() == "entry_granted", disk.ledger.count("A") == 1) << a.result();
      EXPECT_EQ(b.result() == "exit_recorded", disk.status.at("B") == "exited") << b.result();

      // The next scans are answered as the disk implies, and commit.
      const ScanReply a2 = s.scan("A");
      EXPECT_EQ(a2.result(), disk.ledger.count("A") ? "already_used" : "entry_granted");
      const ScanReply b2 = s.scan("B", "exit");
      EXPECT_EQ(b2.result(), disk.status.at("B") == "exited" ? "already_exited" : "exit_recorded");
      expectMemoryMatchesDisk(s);
      EXPECT_EQ(readDisk(s.g.file("local.db")).ledger, std::set<std::string>{"A"});

      // What reached the disk still chains.
      MutexLock lock(st.stateMu);
      verifyChainsOnLoadLocked(st);
      for (const auto& i : items(st.appState.IntegrityIncidents))
        EXPECT_EQ(i.Kind.rfind("local_db_", 0), 0u) << i.Kind << ": " << i.Detail;
    }
  }
}

TEST(ScanFaults, AScanThatThrowsBeforeItsWaitStillHasItsBatchCommitted) {
  ScanGate s;
  s.addTickets({rosterTicket("A")});
  GateState& st = s.g.st;
  bool thrown = false;
  setBeforeScanReplyForTesting(st, [&] {
    if (!std::exchange(thrown, true)) throw std::bad_alloc();
  });
  EXPECT_THROW(s.scan("A"), std::bad_alloc);
  {
    MutexLock lock(st.stateMu);
    EXPECT_EQ(openScanBatchLocked(st), 0u) << "the batch was left open without its committer";
  }
  // The admission was on its way to the disk and is counted once: the phone's
  // resend (its reply was lost) is told the ticket is used.
  EXPECT_EQ(readDisk(s.g.file("local.db")).ledger, std::set<std::string>{"A"});
  EXPECT_EQ(s.scan("A").result(), "already_used");
  expectMemoryMatchesDisk(s);
}

TEST(ScanFaults, ALaterScanCommitsABatchWhoseFirstScanNeverDoes) {
  ScanGate s;
  s.addTickets({rosterTicket("A")});
  GateState& st = s.g.st;
  setScanBatchFollowerWait(st, std::chrono::milliseconds(20));
  std::shared_ptr<BatchedScan> stuck;
  {
    MutexLock lock(st.stateMu);
    stuck = joinScanBatchLocked(st);
  }
  auto later = std::async(std::launch::async, [&] { return s.scan("A"); });
  if (later.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    MutexLock lock(st.stateMu);
    closeScanBatchLocked(st);  // frees the waiter so the test can end
    FAIL() << "a scan waited without bound for a batch nobody committed";
  }
  EXPECT_EQ(later.get().result(), "entry_granted");
  EXPECT_EQ(readDisk(s.g.file("local.db")).ledger, std::set<std::string>{"A"});
  EXPECT_TRUE(scanBatchSettled(st, *stuck));
}

TEST(ScanFaults, WritersOtherThanScansNeverJoinTheBatch) {
  struct Writer {
    const char* name;
    Error (*write)(GateState&);
  };
  const Writer writers[] = {
      {"ticket status of the operator tools",
       [](GateState& st) NO_THREAD_SAFETY_ANALYSIS { return updateTicketStatusLocked(st, kScanOp, "A", "blocked"); }},
      {"a plain statement",
       [](GateState& st) NO_THREAD_SAFETY_ANALYSIS {
         return st.localDB->conn.exec("UPDATE tickets SET status = 'blocked' WHERE code = 'A'");
       }},
  };
  for (const Writer& w : writers) {
    SCOPED_TRACE(w.name);
    ScanGate s;
    s.addTickets({rosterTicket("A")});
    GateState& st = s.g.st;
    MutexLock lock(st.stateMu);
    auto member = joinScanBatchLocked(st);
    ASSERT_TRUE(member);
    ASSERT_FALSE(w.write(st));
    // Its own transaction, committed: another connection sees it at once, and
    // a failed batch could not take it back.
    EXPECT_EQ(openScanBatchLocked(st), 0u);
    EXPECT_EQ(readDisk(s.g.file("local.db")).status.at("A"), "blocked");
  }
}

TEST(ScanFaults, ABatchOpenWhenTheStateGoesIsCommitted) {
  TempDir dir;
  {
    TestGate g;
    g.st.appDir = dir.path();
    MutexLock lock(g.st.stateMu);
    g.st.currentEvent.ID = kScanOp;
    ASSERT_FALSE(ensureLocalDBOpenLocked(g.st));
    ASSERT_TRUE(joinScanBatchLocked(g.st));
    ScanLog e;
    e.Time = "2026-12-15T18:00:00Z";
    e.Code = "A";
    e.Device = kScanDevice;
    e.Result = "already_used";
    ASSERT_FALSE(appendScanLogLocked(g.st, e));
  }
  EXPECT_EQ(readDisk(dir.file("local.db")).logs.size(), 1u);
}

TEST(ScanFaults, IncidentsOfAFullDiskAreSavedOnceSpaceReturns) {
  ScanGate s;
  s.addTickets({rosterTicket("A"), rosterTicket("B")});
  GateState& st = s.g.st;
  {
    MutexLock lock(st.stateMu);
    ASSERT_FALSE(saveAppState(st));
    st.localDB->conn.setCommitFailureForTesting(true);
  }
  setWriteFaultForTesting("no space left on device");
  EXPECT_EQ(s.scan("A").result(), "invalid_state");
  setWriteFaultForTesting("");
  {
    MutexLock lock(st.stateMu);
    st.localDB->conn.setCommitFailureForTesting(false);
  }
  // Nothing but the next scan is written meanwhile.
  EXPECT_EQ(s.scan("B").result(), "entry_granted");

  StartedDevice again(s.g);
  bool found = false;
  for (const auto& [kind, detail] : again.incidents()) found |= kind == "local_db_usage_insert_failed";
  EXPECT_TRUE(found) << "the incident of the full disk did not survive the restart";
}

}  // namespace
}  // namespace wm::test
