// Ending an operation against the stand-in back office: the report's
// contents, closing with an archive, ending offline and the pending end
// finished by the sync loop's retry, a "locked" answer, and a remote recovery
// that wipes the operation but keeps the link.
#include "cloud/operation_end.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "backoffice_stand_in.h"
#include "cloud/account_link.h"
#include "cloud/operation_lifecycle.h"
#include "cloud/prepare.h"
#include "device_start.h"
#include "integrity/chains.h"
#include "integrity/manifests.h"
#include "storage/archive.h"
#include "storage/files.h"
#include "storage/local_db.h"
#include "storage/state_files.h"
#include "test_support.h"

namespace wm {
namespace {

using test::call;
using test::linkAndPrepare;
using test::loadDevice;
using test::Reply;
using test::StandInBackOffice;
using test::str;
using test::TestGate;

size_t archiveFiles(TestGate& g) {
  const std::string dir = g.file("events_archive");
  if (!std::filesystem::exists(dir)) return 0;
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

json::array endsReceived(StandInBackOffice& bo) { return bo.state().at("ends").as_array(); }

int64_t rows(GateState& st, const std::string& table) NO_THREAD_SAFETY_ANALYSIS {
  auto s = st.localDB->conn.prepare("SELECT COUNT(*) FROM " + table);
  auto row = s->step();
  return row.ok() && *row ? s->int64(0) : -1;
}

TEST(OperationEnd, ReportsTheDefaultsClosesAndArchivesOnce) {
  StandInBackOffice bo;
  TestGate g;
  linkAndPrepare(g, bo);

  Reply r = call(endOperationHandler(g.st));
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(str(r.body, "operation_state"), "closed");
  EXPECT_EQ(str(r.body.at("machine"), "operation_state"), "closed");
  const json::array ends = endsReceived(bo);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].at("client_end_reason"), json::value("operator_end"));
  EXPECT_EQ(ends[0].at("integrity_locked"), json::value(false));
  EXPECT_EQ(ends[0].at("unique_admissions"), ends[0].at("consumed_admissions"));
  EXPECT_EQ(archiveFiles(g), 1u);
  {
    MutexLock lock(g.st.stateMu);
    EXPECT_EQ(g.st.appState.Sync.LastStatus, "Operation closed. Admissions committed.");
    EXPECT_EQ(g.st.currentEvent.Status, "completed");
    EXPECT_TRUE(g.st.syncQueue.empty()) << "the last snapshot was delivered before the report";
  }

  r = call(endOperationHandler(g.st), R"({"reason":"again"})");
  EXPECT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(str(r.body, "operation_state"), "closed");
  EXPECT_EQ(endsReceived(bo).size(), 1u) << "a closed operation is not reported again";
  EXPECT_EQ(archiveFiles(g), 1u);
}

TEST(OperationEnd, OfflineTheEndStaysPendingUntilTheRetryIsAnsweredClosed) {
  StandInBackOffice bo;
  TestGate g;
  linkAndPrepare(g, bo);
  bo.control("fail", {{"count", 1000}, {"status", 503}});

  Reply r = call(endOperationHandler(g.st), R"({"reason":" doors closed "})");
  ASSERT_EQ(r.status, 202) << r.raw;
  EXPECT_EQ(str(r.body, "operation_state"), "ended_pending_sync");
  EXPECT_TRUE(g.st.syncWake.pending()) << "the loop moves to its 3 s cadence at once";
  EXPECT_EQ(str(r.body, "message"),
            "Operation ended. The final sync will finish automatically when the internet is available.");
  Time endedAt, firstFinal;
  {
    MutexLock lock(g.st.stateMu);
    const OperationLifecycle& op = g.st.appState.Operation;
    endedAt = op.EndedAt;
    firstFinal = op.LastFinalSyncAt;
    EXPECT_EQ(op.ClientEndReason, "doors closed");
    EXPECT_EQ(g.st.appState.Sync.LastStatus,
              "Operation ended. Pending sync - finishing automatically when the internet is available.");
  }
  g.advanceSeconds(30);
  r = call(endOperationHandler(g.st), R"({"reason":"doors closed"})");
  ASSERT_EQ(r.status, 202) << r.raw;
  {
    MutexLock lock(g.st.stateMu);
    EXPECT_EQ(formatRFC3339Nano(g.st.appState.Operation.EndedAt), formatRFC3339Nano(endedAt));
    EXPECT_NE(formatRFC3339Nano(g.st.appState.Operation.LastFinalSyncAt), formatRFC3339Nano(firstFinal));
    EXPECT_EQ(g.st.appState.Operation.ClientEndReason, "doors closed");
  }
  r = call(prepareMachineHandler(g.st));
  EXPECT_EQ(r.status, 409) << r.raw;

  bo.control("reset", {});
  retryPendingOperationEnd(g.st);
  const json::array ends = endsReceived(bo);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].at("client_end_reason"), json::value("doors closed"));
  MutexLock lock(g.st.stateMu);
  EXPECT_EQ(g.st.appState.Operation.State, "closed");
  EXPECT_EQ(archiveFiles(g), 1u);
}

TEST(OperationEnd, ALockedAnswerLocksAndPreparingIsThenRefused) {
  StandInBackOffice bo;
  TestGate g;
  linkAndPrepare(g, bo);
  bo.control("lock", {{"locked", true}});
  Reply r = call(endOperationHandler(g.st));
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(str(r.body, "operation_state"), "locked");
  EXPECT_EQ(str(r.body, "message"), "This machine is locked until recovery is completed.");
  r = call(prepareMachineHandler(g.st));
  EXPECT_EQ(r.status, 409) << r.raw;
  EXPECT_EQ(str(r.body, "operation_state"), "locked");
}

TEST(OperationEnd, WithoutAnOperationTheEndIsRefused) {
  TestGate g;
  loadDevice(g);
  const Reply r = call(endOperationHandler(g.st));
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(str(r.body, "error"), "no operation is currently running");
}

TEST(RemoteRecovery, WipesTheOperationKeepsTheLinkAndAllowsANewPreparation) {
  StandInBackOffice bo;
  TestGate g;
  linkAndPrepare(g, bo);
  bo.control("lock", {{"locked", true}});
  ASSERT_EQ(call(endOperationHandler(g.st)).status, 200);
  ASSERT_TRUE(std::filesystem::exists(g.file("event.json")));
  ASSERT_EQ(archiveFiles(g), 0u);
  {
    MutexLock lock(g.st.stateMu);
    g.st.appState.Account.ActivationToken = std::string(bo.state().at("account_token").as_string());
  }
  bo.control("recovery", {{"seq", 4}, {"unlock", true}});
  ASSERT_FALSE(refreshAccountFromCloud(g.st, applyRemoteRecoveryLocked));

  for (const char* f : {"event.json", "scanners.json", "sync_queue.json", "events_archive"})
    EXPECT_FALSE(std::filesystem::exists(g.file(f))) << f;
  {
    MutexLock lock(g.st.stateMu);
    for (const char* t : {"tickets", "usage_ledger", "scan_log", "integrity_anchors"}) EXPECT_EQ(rows(g.st, t), 0) << t;
    EXPECT_EQ(g.st.appState.Operation.State, "");
    EXPECT_EQ(g.st.appState.Account.RecoveryAckSeq, 4);
    EXPECT_EQ(g.st.appState.Sync.LastStatus, "Machine cleared remotely. Ready for a new operation.");
    EXPECT_TRUE(g.st.appState.Account.Activated);
    EXPECT_FALSE(g.st.appState.Account.OperationDeviceToken.empty());
    EXPECT_TRUE(g.st.currentEvent.ID.empty());
    EXPECT_TRUE(g.st.ticketsByCode.empty());
  }
  const Reply r = call(prepareMachineHandler(g.st));
  EXPECT_EQ(r.status, 200) << r.raw;
}

// A recovery stopped after any of its steps (or refused its first save) is
// never read as tampering: the next start finishes it, or finds the old
// operation whole when nothing was wiped yet.
TEST(RemoteRecovery, AStopAtAnyStepIsFinishedByTheNextStartWithoutIncidents) {
  struct Stop {
    const char* after;
    int step;
    bool storeFails;
  };
  for (const Stop& c : {Stop{"saving the store", 1, false}, Stop{"wiping the rows", 2, false},
                        Stop{"removing the files", 3, false}, Stop{"nothing", 0, false},
                        Stop{"a store that cannot be saved", 0, true}}) {
    SCOPED_TRACE(std::string("stopped after ") + c.after);
    StandInBackOffice bo;
    TestGate g;
    linkAndPrepare(g, bo);
    {
      GateState& st = g.st;
      MutexLock lock(st.stateMu);
      // Admissions with their chains and mirrors, and a closed operation's archive, all anchored.
      int n = 0;
      for (const auto& [code, ticket] : st.ticketsByCode) {
        if (++n > 2) break;
        UsageLedgerEntry e;
        e.ID = "usage-" + code;
        e.TicketCode = code;
        e.CountedAt = "2030-05-17T10:00:00Z";
        ASSERT_FALSE(insertUsageLedgerEntryLocked(st, st.currentEvent.ID, e));
        ScanLog l;
        l.Time = e.CountedAt;
        l.Code = code;
        l.Result = "entry_granted";
        ASSERT_FALSE(appendScanLogLocked(st, l));
      }
      ASSERT_FALSE(archiveCurrentEventLocked(st, "operation_closed"));
      recomputeManifestAnchorsLocked(st, false);
      ASSERT_FALSE(saveAppState(st));
      ASSERT_GT(st.appState.UsageChainTailSeq, 0);
      ASSERT_FALSE(st.appState.EventManifestHMAC.empty());
      ASSERT_FALSE(st.appState.ArchiveManifestHMACs.empty());

      stopRecoveryForTesting(c.step);
      if (c.storeFails) setWriteFaultForTesting("no space left on device");
      applyRemoteRecoveryLocked(st, 4);
      setWriteFaultForTesting("");
      stopRecoveryForTesting(0);
    }
    for (int run = 1; run <= 2; ++run) {
      SCOPED_TRACE("start " + std::to_string(run));
      test::StartedDevice again(g);
      for (const auto& [kind, detail] : again.incidents()) ADD_FAILURE() << kind << ": " << detail;
      MutexLock lock(again.st.stateMu);
      const AccountState& acc = again.st.appState.Account;
      EXPECT_EQ(acc.RecoveryPendingSeq, 0);
      if (c.storeFails) {
        // Nothing wiped, nothing acknowledged: the next account refresh asks again.
        EXPECT_TRUE(again.configured);
        EXPECT_EQ(acc.RecoveryAckSeq, 0);
        EXPECT_EQ(rows(again.st, "usage_ledger"), 2);
        continue;
      }
      EXPECT_FALSE(again.configured);
      EXPECT_EQ(acc.RecoveryAckSeq, 4);
      EXPECT_EQ(again.st.appState.Operation.State, "");
      EXPECT_TRUE(acc.Activated);
      for (const char* f : {"event.json", "scanners.json", "sync_queue.json", "events_archive"})
        EXPECT_FALSE(std::filesystem::exists(g.file(f))) << f;
      for (const char* t : {"tickets", "usage_ledger", "scan_log", "integrity_anchors"})
        EXPECT_EQ(rows(again.st, t), 0) << t;
    }
  }
}

}  // namespace
}  // namespace wm
