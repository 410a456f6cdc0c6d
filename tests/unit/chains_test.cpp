// Hash chains and entry MACs: the stored MACs recomputed independently from
// the documented format, the keys without a seed or machine hash, the entry
// MAC and its key choice, the bounded in-memory history, and the corruption
// cases: rows edited, removed or added in local.db between two runs of the
// program are named by the right incident at the next start.
#include "integrity/chains.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/random.h"
#include "device_start.h"
#include "integrity/labels.h"
#include "storage/local_db.h"
#include "storage/state_files.h"
#include "test_support.h"

namespace wm {
namespace {

using test::Incident;
using test::StartedDevice;
using test::TestGate;

const std::string kSeed = "5eed" + std::string(60, 'a');
const std::string kMachineHash = std::string(64, 'b');

// HMAC-SHA256 straight from OpenSSL, independent of the code under test.
std::string refHMAC(const std::string& key, const std::string& msg) {
  unsigned char out[32];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(msg.data()),
       msg.size(), out, &n);
  return std::string(reinterpret_cast<char*>(out), n);
}

std::string str(std::string_view s) { return std::string(s); }

std::string unitSeparated(std::initializer_list<std::string> fields) {
  std::string out;
  for (const auto& f : fields) out += (&f == fields.begin() ? "" : "\x1f") + f;
  return out;
}

UsageLedgerEntry usage(int i) {
  UsageLedgerEntry e;
  e.ID = "led_" + std::to_string(i);
  e.EventID = "ignored";
  e.TicketCode = "T" + std::to_string(i);
  e.Attendee = "Attendee " + std::to_string(i);
  e.Gate = "Main Gate";
  e.ScannerID = "dev-1";
  e.ScannerName = "Door phone";
  e.CountedAt = "2026-12-15T19:00:0" + std::to_string(i) + "+01:00";
  return e;
}

ScanLog scan(int i, std::string result = "admitted") {
  ScanLog e;
  e.Time = "2026-12-15T19:00:0" + std::to_string(i) + ".5+01:00";
  e.Code = "T" + std::to_string(i);
  e.Attendee = "Attendee " + std::to_string(i);
  e.TicketType = "VIP";
  e.Gate = "Main Gate";
  e.Device = "Door phone";
  e.Result = std::move(result);
  return e;
}

// A running device with seed, machine hash, an event with its own log key, and local.db open.
class ChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MutexLock lock(g.st.stateMu);
    g.st.appState.LogHMACSeed = kSeed;
    g.st.appState.Account.MachineHash = kMachineHash;
    g.st.currentEvent.ID = "op-1";
    g.st.currentEvent.Name = "Gala";
    g.st.currentEvent.LogHMACKey = "event-log-key";
    g.st.logHMACKey = deriveMachineLogKey(kSeed, kMachineHash);
    ASSERT_FALSE(ensureLocalDBOpenLocked(g.st));
  }
  SqliteDB& db() REQUIRES(g.st.stateMu) { return g.st.localDB->conn; }
  std::vector<Incident> incidents() REQUIRES(g.st.stateMu) {
    std::vector<Incident> out;
    for (const auto& i : items(g.st.appState.IntegrityIncidents)) out.emplace_back(i.Kind, i.Detail);
    return out;
  }
  // (seq, chain_hmac) of every row of a chain table.
  std::vector<std::pair<int64_t, std::string>> chainColumn(const char* table) REQUIRES(g.st.stateMu) {
    std::vector<std::pair<int64_t, std::string>> out;
    auto q = db().prepare(std::string("SELECT seq, chain_hmac FROM ") + table + " ORDER BY seq");
    EXPECT_TRUE(q.ok());
    while (q.ok() && *q->step()) out.emplace_back(q->int64(0), q->text(1));
    return out;
  }
  TestGate g;
};

TEST_F(ChainTest, StoredMACsFollowTheDocumentedFormat) {
  MutexLock lock(g.st.stateMu);
  ASSERT_FALSE(appendScanLogLocked(g.st, scan(1)));
  ASSERT_FALSE(appendScanLogLocked(g.st, scan(2, "already_used")));
  ASSERT_FALSE(insertUsageLedgerEntryLocked(g.st, "op-1", usage(1)));

  const std::string chainKey =
      refHMAC(str(kChainKeyLabel) + kSeed, str(kMachineLabel) + kMachineHash + str(kEventLabel) + "event-log-key");
  const std::string eventLogKey = refHMAC(str(kEventLogKeyLabel) + "event-log-key", str(kMachineLabel) + kMachineHash);
  const std::string entry1 =
      hexEncode(refHMAC(eventLogKey, "2026-12-15T19:00:01.5+01:00|T1|Attendee 1|Main Gate|Door phone|admitted"));
  const std::string entry2 =
      hexEncode(refHMAC(eventLogKey, "2026-12-15T19:00:02.5+01:00|T2|Attendee 2|Main Gate|Door phone|already_used"));
  const std::string row1 = unitSeparated(
      {"1", "op-1", "2026-12-15T19:00:01.5+01:00", "T1", "Attendee 1", "Main Gate", "Door phone", "admitted", entry1});
  const std::string row2 = unitSeparated({"2", "op-1", "2026-12-15T19:00:02.5+01:00", "T2", "Attendee 2", "Main Gate",
                                          "Door phone", "already_used", entry2});
  // The first row chains to nothing: two "|" in a row.
  const std::string mac1 = refHMAC(chainKey, "scan_log||" + row1);
  const std::string mac2 = refHMAC(chainKey, "scan_log|" + mac1 + "|" + row2);
  EXPECT_EQ(chainColumn("scan_log"),
            (std::vector<std::pair<int64_t, std::string>>{{1, hexEncode(mac1)}, {2, hexEncode(mac2)}}));
  auto q = db().prepare("SELECT entry_hmac FROM scan_log ORDER BY seq");
  ASSERT_TRUE(q.ok());
  ASSERT_TRUE(*q->step());
  EXPECT_EQ(q->text(0), entry1);
  ASSERT_EQ(g.st.recentLogs.size(), 2u);
  EXPECT_EQ(g.st.recentLogs[1].HMAC, entry2);

  const std::string ledgerRow = unitSeparated(
      {"1", "op-1", "T1", "Attendee 1", "Main Gate", "dev-1", "Door phone", "2026-12-15T19:00:01+01:00", "led_1"});
  const std::string ledgerMAC = hexEncode(refHMAC(chainKey, "usage_ledger||" + ledgerRow));
  EXPECT_EQ(chainColumn("usage_ledger"), (std::vector<std::pair<int64_t, std::string>>{{1, ledgerMAC}}));

  // Anchors and mirrors name each chain's last row.
  auto anchor = loadAnchorRow(db(), kScanLogChain);
  ASSERT_TRUE(anchor.ok());
  EXPECT_EQ(anchor->lastSeq, 2);
  EXPECT_EQ(anchor->lastChainHMAC, hexEncode(mac2));
  EXPECT_EQ(g.st.appState.ScanLogChainTailSeq, 2);
  EXPECT_EQ(g.st.appState.ScanLogChainTailHMAC, hexEncode(mac2));
  EXPECT_EQ(g.st.appState.UsageChainTailSeq, 1);
  EXPECT_EQ(g.st.appState.UsageChainTailHMAC, ledgerMAC);
}

TEST_F(ChainTest, EntryMACKeyAndCoverage) {
  MutexLock lock(g.st.stateMu);
  ScanLog a = scan(1), b = scan(1);
  b.TicketType = "Standard";
  EXPECT_EQ(computeLogHMAC(g.st, a), computeLogHMAC(g.st, b)) << "the ticket type is not covered";
  b.Gate = "Side Gate";
  EXPECT_NE(computeLogHMAC(g.st, a), computeLogHMAC(g.st, b));

  // A log key of blanks falls back to the machine-level key, and the chain key loses its event part.
  g.st.currentEvent.LogHMACKey = " \t ";
  const std::string machineLogKey = refHMAC(str(kMachineLogKeyLabel) + kSeed, str(kMachineLabel) + kMachineHash);
  EXPECT_EQ(g.st.logHMACKey, machineLogKey);
  EXPECT_EQ(
      computeLogHMAC(g.st, a),
      hexEncode(refHMAC(machineLogKey, "2026-12-15T19:00:01.5+01:00|T1|Attendee 1|Main Gate|Door phone|admitted")));
  EXPECT_EQ(chainHMACKey(g.st), refHMAC(str(kChainKeyLabel) + kSeed, str(kMachineLabel) + kMachineHash));

  // A given entry MAC is kept; a blank one is computed.
  ScanLog given = scan(2);
  given.HMAC = "given";
  ASSERT_FALSE(appendScanLogLocked(g.st, given));
  ASSERT_FALSE(appendScanLogLocked(g.st, scan(3)));
  EXPECT_EQ(g.st.recentLogs[0].HMAC, "given");
  EXPECT_EQ(g.st.recentLogs[1].HMAC, computeLogHMAC(g.st, scan(3)));
}

TEST_F(ChainTest, WithoutSeedOrMachineHashRowsCarryNoChainMACAndNothingIsReported) {
  for (const char* missing : {"seed", "machine hash"}) {
    SCOPED_TRACE(missing);
    MutexLock lock(g.st.stateMu);
    ASSERT_FALSE(db().exec("DELETE FROM scan_log; DELETE FROM integrity_anchors"));
    g.st.appState = AppState{};
    g.st.appState.LogHMACSeed = std::string(missing) == "seed" ? "  " : kSeed;
    g.st.appState.Account.MachineHash = std::string(missing) == "seed" ? kMachineHash : "";
    EXPECT_EQ(chainHMACKey(g.st), "");
    for (int i = 1; i <= 3; ++i) ASSERT_FALSE(appendScanLogLocked(g.st, scan(i)));
    EXPECT_EQ(chainColumn("scan_log"), (std::vector<std::pair<int64_t, std::string>>{{1, ""}, {2, ""}, {3, ""}}));
    EXPECT_NE(g.st.recentLogs.back().HMAC, "") << "entry MACs do not need the chain key";

    ASSERT_FALSE(db().exec("UPDATE scan_log SET result = 'forged' WHERE seq = 2"));
    verifyChainsOnLoadLocked(g.st);
    EXPECT_TRUE(incidents().empty());
  }
}

TEST_F(ChainTest, SecondCountOfATicketIsAUniqueViolationAndChangesNothing) {
  MutexLock lock(g.st.stateMu);
  ASSERT_FALSE(insertUsageLedgerEntryLocked(g.st, "op-1", usage(1)));
  const auto before = chainColumn("usage_ledger");
  const std::string mirror = g.st.appState.UsageChainTailHMAC;
  UsageLedgerEntry again = usage(1);
  again.ID = "led_other";
  Error err = insertUsageLedgerEntryLocked(g.st, "op-1", again);
  ASSERT_TRUE(err);
  EXPECT_TRUE(isUniqueViolation(err)) << err.message();
  EXPECT_EQ(chainColumn("usage_ledger"), before);
  EXPECT_EQ(g.st.appState.UsageChainTailSeq, 1);
  EXPECT_EQ(g.st.appState.UsageChainTailHMAC, mirror);
  EXPECT_EQ(loadAnchorRow(db(), kUsageLedgerChain)->lastChainHMAC, mirror);
  // The same ticket in another operation is a new count.
  EXPECT_FALSE(insertUsageLedgerEntryLocked(g.st, "op-2", again));
}

TEST_F(ChainTest, InsertsWithoutADatabase) {
  MutexLock lock(g.st.stateMu);
  g.st.localDB.reset();
  EXPECT_EQ(insertUsageLedgerEntryLocked(g.st, "op-1", usage(1)).message(), "local DB not open");
  EXPECT_EQ(insertScanLogEntryLocked(g.st, "op-1", scan(1)).message(), "local DB not open");
  // Without a database (or without an event) the history lives in memory only, without complaint.
  EXPECT_FALSE(appendScanLogLocked(g.st, scan(1)));
  EXPECT_EQ(g.st.recentLogs.size(), 1u);
  EXPECT_TRUE(incidents().empty());
}

TEST_F(ChainTest, FailedScanLogInsertIsAnIncidentAndTheEntryStaysInMemory) {
  MutexLock lock(g.st.stateMu);
  ASSERT_FALSE(db().exec("DROP TABLE scan_log"));
  Error err = appendScanLogLocked(g.st, scan(1));
  ASSERT_TRUE(err);
  EXPECT_EQ(incidents(), (std::vector<Incident>{{"local_db_scan_log_insert_failed", err.message()}}));
  EXPECT_NE(err.message().find("no such table: scan_log"), std::string::npos) << err.message();
  EXPECT_EQ(g.st.recentLogs.size(), 1u);
  EXPECT_EQ(g.st.appState.ScanLogChainTailSeq, 0);
}

TEST_F(ChainTest, RecentLogsKeepTheNewest5000WithoutMovingThem) {
  MutexLock lock(g.st.stateMu);
  g.st.localDB.reset();  // memory only: this is about the bound, not the table
  for (int i = 0; i < 5000; ++i) {
    ScanLog e = scan(1);
    e.Code = "C" + std::to_string(i);
    ASSERT_FALSE(appendScanLogLocked(g.st, e));
  }
  ASSERT_EQ(g.st.recentLogs.size(), 5000u);
  const ScanLog* second = &g.st.recentLogs[1];
  ScanLog last = scan(1);
  last.Code = "C5000";
  ASSERT_FALSE(appendScanLogLocked(g.st, last));
  ASSERT_EQ(g.st.recentLogs.size(), 5000u);
  EXPECT_EQ(g.st.recentLogs.front().Code, "C1");
  EXPECT_EQ(g.st.recentLogs.back().Code, "C5000");
  EXPECT_EQ(&g.st.recentLogs.front(), second) << "the kept entries were copied";
}

TEST_F(ChainTest, DamagedTablesAreNamedByTheirChain) {
  MutexLock lock(g.st.stateMu);
  ASSERT_FALSE(appendScanLogLocked(g.st, scan(1)));
  ASSERT_FALSE(db().exec("DROP TABLE usage_ledger"));
  // A NULL where the schema forbids one: the table rebuilt without its constraints.
  ASSERT_FALSE(db().exec(
      "ALTER TABLE scan_log RENAME TO old_log;"
      "CREATE TABLE scan_log (seq INTEGER PRIMARY KEY, operation_id TEXT, scan_time TEXT, code TEXT, attendee TEXT,"
      " gate TEXT, device TEXT, result TEXT, entry_hmac TEXT, chain_hmac TEXT);"
      "INSERT INTO scan_log SELECT * FROM old_log; UPDATE scan_log SET chain_hmac = NULL"));
  verifyChainsOnLoadLocked(g.st);
  EXPECT_EQ(incidents(), (std::vector<Incident>{{"usage_ledger_query_failed", "no such table: usage_ledger"},
                                                {"scan_log_scan_failed", "column 9 is NULL"}}));
}

TEST_F(ChainTest, GarbledPagesEndTheReadOfTheChain) {
  MutexLock lock(g.st.stateMu);
  // A valid chain of many pages, written in one go; the scan log fills the end of the file.
  {
    Transaction tx(db());
    const std::string key = chainHMACKey(g.st);
    std::string prev;
    for (int seq = 1; seq <= 400; ++seq) {
      ScanLog e = scan(1);
      e.Attendee = std::string(200, 'a') + std::to_string(seq);
      e.HMAC = computeLogHMAC(g.st, e);
      prev = computeChainHMAC(key, kScanLogChain, prev, canonicalScanLogBody(seq, "op-1", e));
      auto ins = db().prepare(
          "INSERT INTO scan_log (seq, operation_id, scan_time, code, attendee, gate, device, result, entry_hmac, "
          "chain_hmac) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
      ASSERT_TRUE(ins.ok());
      ins->bind(1, int64_t{seq}).bind(2, "op-1").bind(3, e.Time).bind(4, e.Code).bind(5, e.Attendee);
      ins->bind(6, e.Gate).bind(7, e.Device).bind(8, e.Result).bind(9, e.HMAC).bind(10, hexEncode(prev));
      ASSERT_FALSE(ins->run());
    }
    ASSERT_FALSE(tx.commit());
  }
  g.st.localDB.reset();  // closing folds the WAL into the file
  const std::string path = g.file("local.db");
  {
    // The second half of the file, where the scan log's pages lie, overwritten with garbage.
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    const auto size = std::filesystem::file_size(path);
    ASSERT_GT(size, 40'000u);
    const std::string garbage(size - size / 2, '\xff');
    f.seekp(static_cast<std::streamoff>(size / 2));
    f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    ASSERT_TRUE(f.good());
  }
  // A bare connection: opening through the schema step would already refuse the file.
  g.st.localDB = std::make_shared<LocalDB>();
  ASSERT_FALSE(g.st.localDB->conn.open(path));
  verifyChainsOnLoadLocked(g.st);
  ASSERT_EQ(incidents().size(), 1u);
  EXPECT_EQ(incidents()[0].first, "scan_log_iter_failed");
  EXPECT_NE(incidents()[0].second.find("malformed"), std::string::npos) << incidents()[0].second;
}

TEST(HexDecodeStrict, DigitsOfEitherCaseOnly) {
  struct Case {
    const char* in;
    bool ok;
    std::string out;
  };
  for (const Case& c :
       {Case{"", true, ""}, Case{"00ff7F", true, std::string("\x00\xff\x7f", 3)}, Case{"ABcd", true, "\xab\xcd"},
        Case{"abc", false, ""}, Case{"0g", false, ""}, Case{"00 1", false, ""}, Case{"+1", false, ""}}) {
    auto r = hexDecodeStrict(c.in);
    EXPECT_EQ(r.ok(), c.ok) << c.in;
    if (r.ok()) {
      EXPECT_EQ(*r, c.out) << c.in;
    }
  }
}

// Two runs of the program on one directory, local.db edited in between.
class ChainRestartTest : public ::testing::Test {
 protected:
  // First run: an operation with its own log key, three counted tickets and four scans,
  // all persisted, then stopped.
  void SetUp() override {
    StartedDevice d(g);
    MutexLock lock(d.st.stateMu);
    d.st.currentEvent.ID = "op-1";
    d.st.currentEvent.Name = "Gala";
    d.st.currentEvent.LogHMACKey = "event-log-key";
    ASSERT_FALSE(saveEventLocked(d.st));
    ASSERT_FALSE(ensureLocalDBOpenLocked(d.st));
    for (int i = 1; i <= 3; ++i) ASSERT_FALSE(insertUsageLedgerEntryLocked(d.st, "op-1", usage(i)));
    for (int i = 1; i <= 4; ++i) ASSERT_FALSE(appendScanLogLocked(d.st, scan(i)));
    ASSERT_NE(d.st.appState.UsageChainTailHMAC, "");
    ASSERT_FALSE(saveAppState(d.st));
  }
  std::string dbPath() { return g.file("local.db"); }
  TestGate g;
};

TEST_F(ChainRestartTest, UntouchedDatabaseReportsNothing) {
  StartedDevice d(g);
  EXPECT_TRUE(d.configured);
  EXPECT_TRUE(d.incidents().empty());
  MutexLock lock(d.st.stateMu);
  EXPECT_EQ(d.st.recentLogs.size(), 4u);
}

TEST_F(ChainRestartTest, DeletedLastLedgerRowIsAnchorDrift) {
  test::editOutside(dbPath(), "DELETE FROM usage_ledger WHERE seq = 3");
  StartedDevice d(g);
  EXPECT_EQ(d.incidents(), (std::vector<Incident>{{"usage_ledger_anchor_drift", "dpapi_seq=3 db_seq=2"}}));
}

TEST_F(ChainRestartTest, TailRemovedTogetherWithItsAnchorIsCaughtByTheMirror) {
  // A consistent table and anchor, one row shorter: only the protected mirror remembers.
  test::editOutside(dbPath(),
                    "DELETE FROM scan_log WHERE seq = 4; UPDATE integrity_anchors SET last_seq = 3, "
                    "last_chain_hmac = (SELECT chain_hmac FROM scan_log WHERE seq = 3) WHERE anchor_name = 'scan_log'");
  StartedDevice d(g);
  EXPECT_EQ(d.incidents(), (std::vector<Incident>{{"scan_log_anchor_drift", "dpapi_seq=4 db_seq=3"}}));
}

TEST_F(ChainRestartTest, EditedMiddleScanRowIsAChainMismatchAtThatRow) {
  test::editOutside(dbPath(), "UPDATE scan_log SET result = 'admitted_forged' WHERE seq = 2");
  StartedDevice d(g);
  // Rows after the first bad one are not examined: one incident for the chain.
  EXPECT_EQ(d.incidents(), (std::vector<Incident>{{"scan_log_chain_mismatch", "seq=2"}}));
}

TEST_F(ChainRestartTest, RowChainedAfterTheAnchorWasDeletedIsAMismatch) {
  test::editOutside(dbPath(), "DELETE FROM integrity_anchors WHERE anchor_name = 'scan_log'");
  {
    StartedDevice d(g);
    MutexLock lock(d.st.stateMu);
    ASSERT_FALSE(appendScanLogLocked(d.st, scan(5)));
    ASSERT_FALSE(saveAppState(d.st));
  }
  StartedDevice d(g);
  EXPECT_EQ(d.incidents(), (std::vector<Incident>{{"scan_log_chain_mismatch", "seq=5"}}));
}

TEST_F(ChainRestartTest, StopBeforeTheProtectedSaveLeavesTheTableAheadWithoutDrift) {
  {
    StartedDevice d(g);
    MutexLock lock(d.st.stateMu);
    ASSERT_FALSE(insertUsageLedgerEntryLocked(d.st, "op-1", usage(4)));
    ASSERT_FALSE(appendScanLogLocked(d.st, scan(5)));
    // No save: the mirror in the store still says 3 and 4.
  }
  StartedDevice d(g);
  EXPECT_TRUE(d.incidents().empty());
  // From here on the mirror follows the database.
  MutexLock lock(d.st.stateMu);
  EXPECT_EQ(d.st.appState.UsageChainTailSeq, 4);
  EXPECT_EQ(d.st.appState.ScanLogChainTailSeq, 5);
}

// A long chain is read in runs side by side, each checking its rows against
// the MACs stored before them: together they must find what one pass finds,
// and name the first problem in seq order.
TEST_F(ChainRestartTest, ChainReadInRunsReportsTheFirstProblemInOrder) {
  {
    StartedDevice d(g);
    MutexLock lock(d.st.stateMu);
    for (int i = 5; i <= 40; ++i) ASSERT_FALSE(appendScanLogLocked(d.st, scan(i)));
    ASSERT_FALSE(saveAppState(d.st));
  }
  setRowsPerVerifyRunForTesting(4);
  struct Restore {
    ~Restore() { setRowsPerVerifyRunForTesting(0); }
  } restore;
  namespace fs = std::filesystem;
  const fs::path pristine = fs::path(g.dir.path()).string() + "-pristine";
  fs::copy(g.dir.path(), pristine, fs::copy_options::recursive);

  struct Case {
    const char* edit;
    std::vector<Incident> want;
  };
  // With two cores the runs are seq 1-20 and 21-40.
  for (const Case& c : {
           Case{"", {}},
           Case{"UPDATE scan_log SET result = 'x' WHERE seq = 30", {{"scan_log_chain_mismatch", "seq=30"}}},
           Case{"UPDATE scan_log SET result = 'x' WHERE seq = 21", {{"scan_log_chain_mismatch", "seq=21"}}},
           Case{"UPDATE scan_log SET result = 'x' WHERE seq = 20", {{"scan_log_chain_mismatch", "seq=20"}}},
           Case{"UPDATE scan_log SET chain_hmac = upper(chain_hmac) WHERE seq = 20",
                {{"scan_log_chain_mismatch", "seq=20"}}},
           Case{"UPDATE scan_log SET result = 'x' WHERE seq IN (3, 33)", {{"scan_log_chain_mismatch", "seq=3"}}},
           Case{"DELETE FROM scan_log WHERE seq = 25", {{"scan_log_chain_mismatch", "seq=26"}}},
           Case{"DELETE FROM scan_log WHERE seq BETWEEN 1 AND 20", {{"scan_log_chain_mismatch", "seq=21"}}},
       }) {
    fs::remove_all(g.dir.path());
    fs::copy(pristine, g.dir.path(), fs::copy_options::recursive);
    if (*c.edit) test::editOutside(dbPath(), c.edit);
    StartedDevice d(g);
    EXPECT_EQ(d.incidents(), c.want) << c.edit;
  }
  fs::remove_all(pristine);
}

}  // namespace
}  // namespace wm
