// Legacy migration (legacy JSON store into chained rows, once, then renamed
// aside) and the event archive (safe names, snapshot content, pruning at 180
// days). Real files and a real local.db in a fresh directory per test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "startup/device_load.h"
#include "storage/state_files.h"
#include "integrity/chains.h"
#include "storage/archive.h"
#include "storage/files.h"
#include "storage/local_db.h"
#include "storage/migration.h"
#include "test_support.h"

namespace wm {
namespace {

using test::readText;
using test::TestGate;
using test::writeText;

std::vector<std::string> rows(GateState& st, const std::string& sql) REQUIRES(st.stateMu) {
  std::vector<std::string> out;
  auto collect = [](void* arg, int n, char** values, char**) {
    std::string line;
    for (int c = 0; c < n; ++c) line += (c ? "|" : "") + std::string(values[c] ? values[c] : "NULL");
    static_cast<std::vector<std::string>*>(arg)->push_back(line);
    return 0;
  };
  char* err = nullptr;
  if (sqlite3_exec(st.localDB->conn.handle(), sql.c_str(), collect, &out, &err) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << (err ? err : "?");
    sqlite3_free(err);
  }
  return out;
}

std::vector<std::string> dirNames(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

const char* kLegacyTickets = R"([{"code":" b-2 ","attendee":"Bea","status":"ENTERED"},{"code":"A-1","attendee":"Al"}])";
// A-1 was counted after B-2, but the chain follows ticket-code order.
const char* kLegacyLedger =
    R"([{"id":"L-b","event_id":"op_1","ticket_code":"B-2","attendee":"Bea","gate":"North","counted_at":"2026-12-15T10:00:00+01:00"},)"
    R"({"id":"L-a","event_id":"op_1","ticket_code":"A-1","attendee":"Al","counted_at":"2026-12-15T11:00:00+01:00"}])";
const char* kLegacyLog = R"({"time":"2026-12-15T10:00:00+01:00","code":"B-2","result":"admitted","hmac":"aa11"})"
                         "\n"
                         R"({"time":"2026-12-15T10:30:00+01:00","code":"B-2","result":"already_used"})"
                         "\n"
                         R"({"time":"2026-12-15T11:00:00+01:00","code":"A-1","result":"admitted","hmac":"cc33"})"
                         "\n";

class MigrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MutexLock lock(g.st.stateMu);
    // With a seed and a machine hash there is a chain key, so the chains are real.
    g.st.appState.LogHMACSeed = "5eed5eed5eed5eed";
    g.st.appState.Account.MachineHash = "machine-hash";
  }
  void writeEvent(const std::string& id) {
    writeText(g.file("event.json"), R"({"id":")" + id + R"(","name":"Gala","gates":["North"]})");
  }
  void writeLegacy(const char* ledger = kLegacyLedger) {
    writeText(g.file("tickets.json"), kLegacyTickets);
    writeText(g.file("usage_ledger.json"), ledger);
    writeText(g.file("scan_log.jsonl"), kLegacyLog);
  }
  // The start-up steps up to the migration, with the lock a test must hold.
  Error openAndLoadLegacy() {
    MutexLock lock(g.st.stateMu);
    if (Error err = ensureLocalDBOpenLocked(g.st)) return err;
    loadEvent(g.st);
    loadTicketsLegacy(g.st);
    loadUsageLedgerLegacy(g.st);
    loadLogsLegacy(g.st);
    return Error::none();
  }

  TestGate g;
};

TEST_F(MigrationTest, LegacyStoreBecomesValidChainsOnce) {
  writeEvent("op_1");
  writeLegacy();
  ASSERT_FALSE(openAndLoadLegacy());
  MutexLock lock(g.st.stateMu);
  ASSERT_FALSE(migrateJSONIntoDBLocked(g.st));

  EXPECT_EQ(rows(g.st, "SELECT operation_id, code, attendee, status, allowed_gates_json FROM tickets ORDER BY code"),
            (std::vector<std::string>{"op_1|A-1|Al|unused|[\"North\"]", "op_1|B-2|Bea|entered|[\"North\"]"}));
  EXPECT_EQ(rows(g.st, "SELECT seq, operation_id, ticket_code, ledger_id, counted_at FROM usage_ledger ORDER BY seq"),
            (std::vector<std::string>{"1|op_1|A-1|L-a|2026-12-15T11:00:00+01:00",
                                      "2|op_1|B-2|L-b|2026-12-15T10:00:00+01:00"}));
  // Stored entry MACs are kept; a missing one stays empty.
  EXPECT_EQ(
      rows(g.st, "SELECT seq, operation_id, code, result, entry_hmac FROM scan_log ORDER BY seq"),
      (std::vector<std::string>{"1|op_1|B-2|admitted|aa11", "2|op_1|B-2|already_used|", "3|op_1|A-1|admitted|cc33"}));
  EXPECT_EQ(rows(g.st,
                 "SELECT COUNT(*) FROM usage_ledger WHERE length(chain_hmac) = 64 UNION ALL "
                 "SELECT COUNT(*) FROM scan_log WHERE length(chain_hmac) = 64"),
            (std::vector<std::string>{"2", "3"}));
  verifyChainsOnLoadLocked(g.st);
  EXPECT_TRUE(items(g.st.appState.IntegrityIncidents).empty());

  // A second run finds the event's tickets and writes nothing more.
  ASSERT_FALSE(migrateJSONIntoDBLocked(g.st));
  EXPECT_EQ(rows(g.st,
                 "SELECT (SELECT COUNT(*) FROM tickets), (SELECT COUNT(*) FROM usage_ledger), "
                 "(SELECT COUNT(*) FROM scan_log)"),
            std::vector<std::string>{"2|2|3"});

  archiveLegacyJSONFilesLocked(g.st);
  EXPECT_EQ(dirNames(g.dir.path()),
            (std::vector<std::string>{
                "event.json", "local.db", "local.db-shm", "local.db-wal", "scan_log.jsonl.migrated_20261215T180000Z",
                "tickets.json.migrated_20261215T180000Z", "usage_ledger.json.migrated_20261215T180000Z"}));
  EXPECT_EQ(readText(g.file("tickets.json.migrated_20261215T180000Z")), kLegacyTickets);
}

TEST_F(MigrationTest, FailureKeepsTheRowsCommittedBeforeIt) {
  writeEvent("op_1");
  // Two entries with one ledger id: the second violates the ledger's unique id.
  writeLegacy(
      R"([{"id":"L-dup","ticket_code":"A-1","counted_at":"t1"},{"id":"L-dup","ticket_code":"B-2","counted_at":"t2"}])");
  ASSERT_FALSE(openAndLoadLegacy());
  MutexLock lock(g.st.stateMu);
  const std::string err = migrateJSONIntoDBLocked(g.st).message();
  EXPECT_EQ(err.rfind("migrate usage entry L-dup: ", 0), 0u) << err;
  EXPECT_NE(err.find("UNIQUE constraint failed: usage_ledger.ledger_id"), std::string::npos) << err;
  EXPECT_EQ(rows(g.st,
                 "SELECT (SELECT COUNT(*) FROM tickets), (SELECT group_concat(ticket_code) FROM usage_ledger), "
                 "(SELECT COUNT(*) FROM scan_log)"),
            std::vector<std::string>{"2|A-1|0"});
}

TEST_F(MigrationTest, NothingToMigrateWithoutDatabaseOrEvent) {
  writeLegacy();
  MutexLock lock(g.st.stateMu);
  EXPECT_EQ(migrateJSONIntoDBLocked(g.st).message(), "local DB not open");

  ASSERT_FALSE(ensureLocalDBOpenLocked(g.st));
  g.st.currentEvent.ID = "   ";
  g.st.ticketsByCode["A"] = Ticket{"A", "Al", "", "", "", "unused", std::nullopt, false, ""};
  EXPECT_FALSE(migrateJSONIntoDBLocked(g.st));
  EXPECT_EQ(countAllTicketRowsLocked(g.st), 0);
}

// The whole start-up road: tickets anywhere in the database keep the legacy
// files unread; without them the store is migrated, renamed and hydrated once.
TEST_F(MigrationTest, StartUpMigratesOnlyIntoAnEmptyTicketTable) {
  writeEvent("op_1");
  writeLegacy();
  {
    MutexLock lock(g.st.stateMu);
    ASSERT_FALSE(ensureLocalDBOpenLocked(g.st));
    ASSERT_FALSE(
        upsertTicketRowsLocked(g.st, "op_old", {Ticket{"Z", "Zed", "", "", "", "unused", std::nullopt, false, ""}}));
  }
  EXPECT_TRUE(tryLoad(g.st));
  {
    MutexLock lock(g.st.stateMu);
    EXPECT_TRUE(g.st.ticketsByCode.empty());
    EXPECT_TRUE(fileExists(g.file("tickets.json")));
    ASSERT_FALSE(upsertTicketRowsLocked(g.st, "op_old", {}));
  }

  EXPECT_TRUE(tryLoad(g.st));
  {
    MutexLock lock(g.st.stateMu);
    EXPECT_FALSE(fileExists(g.file("tickets.json")));
    EXPECT_TRUE(fileExists(g.file("tickets.json.migrated_20261215T180000Z")));
    EXPECT_EQ(g.st.ticketsByCode.size(), 2u);
    EXPECT_EQ(g.st.usageByCode.size(), 2u);
    EXPECT_EQ(g.st.recentLogs.size(), 3u);
  }
  writeLegacy();  // put back by hand: the table is no longer empty, so it is left alone
  EXPECT_TRUE(tryLoad(g.st));
  MutexLock lock(g.st.stateMu);
  EXPECT_TRUE(fileExists(g.file("tickets.json")));
  EXPECT_EQ(rows(g.st, "SELECT COUNT(*) FROM scan_log"), std::vector<std::string>{"3"});
}

TEST_F(MigrationTest, LegacyStoreWithoutEventIsRenamedUnmigrated) {
  writeLegacy();
  EXPECT_FALSE(tryLoad(g.st));
  MutexLock lock(g.st.stateMu);
  EXPECT_FALSE(fileExists(g.file("tickets.json")));
  EXPECT_FALSE(fileExists(g.file("usage_ledger.json")));
  EXPECT_TRUE(fileExists(g.file("scan_log.jsonl.migrated_20261215T180000Z")));
  EXPECT_EQ(countAllTicketRowsLocked(g.st), 0);
}

// --- event archive ---

TEST(ArchiveName, OutsideIdsNeverLeaveTheDirectory) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"op-2025_A9", "op-2025_A9"},
      {"../../etc/passwd", "______etc_passwd"},
      {"a/b", "a_b"},
      {"..", "__"},
      {"a\\b:c", "a_b_c"},
      {"x\ny\x01z\x7f", "x_y_z_"},
      {"caf\xc3\xa9", "caf_"},  // one character, one underscore
      {"\xff\xfe", "__"},       // stray bytes each count as one
      {"a b.json", "a_b_json"},
  };
  for (const auto& [id, want] : cases) EXPECT_EQ(safeArchiveName(id), want) << id;
}

TEST(ArchiveName, NamesSortInWritingOrderAcrossMidnight) {
  std::tm tm{};
  tm.tm_year = 2025 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 1;
  tm.tm_hour = 23;
  tm.tm_min = 59;
  tm.tm_sec = 59;
  tm.tm_isdst = -1;
  const Time t = timeFromUnix(std::mktime(&tm), 999999999);
  const std::string a = eventArchiveFileName(t, "E");
  const std::string b = eventArchiveFileName(t.addNanos(1), "E");
  EXPECT_EQ(a, "20250301_235959_E.json");
  EXPECT_EQ(b, "20250302_000000_E.json");
  EXPECT_LT(a, b);
}

class ArchiveTest : public ::testing::Test {
 protected:
  std::string archiveDir() { return g.file("events_archive"); }
  TestGate g;
};

TEST_F(ArchiveTest, SnapshotOfTheCurrentEvent) {
  MutexLock lock(g.st.stateMu);
  g.st.currentEvent.ID = "../op/1";
  g.st.currentEvent.Name = "Gala";
  g.st.ticketsByCode["B"] = Ticket{"B", "Bea", "", "", "", "entered", std::nullopt, false, ""};
  g.st.ticketsByCode["A"] = Ticket{"A", "Al", "", "", "", "unused", std::nullopt, false, ""};
  g.st.usageByCode["B"] = UsageLedgerEntry{"L-b", "../op/1", "B", "Bea", "", "", "", "t"};
  g.st.recentLogs.push_back(ScanLog{"t1", "B", "Bea", "", "", "", "admitted", "h"});
  g.st.recentLogs.push_back(ScanLog{"t2", "X", "", "", "", "", "unknown", "h"});
  for (const auto& [id, status] :
       std::vector<std::pair<std::string, std::string>>{{"d1", "approved"}, {"d2", "Approved"}, {"d3", "pending"}}) {
    g.st.scannersByID[id].DeviceID = id;
    g.st.scannersByID[id].Status = status;
  }

  ASSERT_FALSE(archiveCurrentEventLocked(g.st, "operation_closed"));
  EXPECT_EQ(test::fileMode(archiveDir()), 0700u);
  const std::string name = eventArchiveFileName(g.now(), "../op/1");
  EXPECT_EQ(name.substr(15), "____op_1.json");
  ASSERT_EQ(dirNames(archiveDir()), std::vector<std::string>{name});
  const std::string path = archiveDir() + "/" + name;
  EXPECT_EQ(test::fileMode(path), 0600u);

  auto v = parseJSON(readText(path));
  ASSERT_TRUE(v.ok() && v->is_object());
  const json::object& o = v->as_object();
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"archived_at", "reason", "event", "tickets", "logs", "usage_ledger",
                                            "unique_count", "total_scans", "approved_scanners"}));
  EXPECT_EQ(o.at("archived_at"), json::value(formatRFC3339Nano(g.now().local())));
  EXPECT_EQ(o.at("reason"), json::value("operation_closed"));
  EXPECT_EQ(o.at("event").at("id"), json::value("../op/1"));
  EXPECT_EQ(o.at("tickets").as_array().at(0).at("code"), json::value("A"));  // ordered by code
  EXPECT_EQ(o.at("logs").as_array().at(1).at("code"), json::value("X"));     // oldest first
  EXPECT_EQ(o.at("unique_count"), json::value(1));
  EXPECT_EQ(o.at("total_scans"), json::value(2));
  EXPECT_EQ(o.at("approved_scanners"), json::value(1));  // exactly "approved"

  // Same event, same second: the file is replaced, not duplicated.
  ASSERT_FALSE(archiveCurrentEventLocked(g.st, "operation_closed_via_sync"));
  EXPECT_EQ(dirNames(archiveDir()).size(), 1u);
}

TEST_F(ArchiveTest, NoEventWritesNothing) {
  MutexLock lock(g.st.stateMu);
  EXPECT_FALSE(archiveCurrentEventLocked(g.st, "operation_closed"));
  EXPECT_FALSE(fileExists(archiveDir()));
}

TEST_F(ArchiveTest, UncreatableDirectoryIsReturned) {
  writeText(archiveDir(), "not a directory");
  MutexLock lock(g.st.stateMu);
  g.st.currentEvent.ID = "op_1";
  Error err = archiveCurrentEventLocked(g.st, "operation_closed");
  EXPECT_TRUE(err) << "expected an error";
  EXPECT_EQ(readText(archiveDir()), "not a directory");
}

TEST_F(ArchiveTest, PruneRemovesOnlyOldJSONFiles) {
  ASSERT_EQ(::mkdir(archiveDir().c_str(), 0700), 0);
  const Time now = g.now();
  auto place = [&](const std::string& name, int64_t ageDays, bool dir = false) {
    const std::string p = archiveDir() + "/" + name;
    if (dir) {
      ASSERT_EQ(::mkdir(p.c_str(), 0700), 0);
    } else {
      writeText(p, "{}");
    }
    const Time m = now.addSeconds(-ageDays * 86400);
    const timespec ts[2] = {{m.sec, m.nsec}, {m.sec, m.nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
  };
  place("old.json", 181);
  place("young.json", 179);
  place("old.txt", 400);
  place("olddir.json", 400, true);
  pruneEventArchiveDir(archiveDir(), kEventArchiveMaxAgeSeconds, now);
  EXPECT_EQ(dirNames(archiveDir()), (std::vector<std::string>{"old.txt", "olddir.json", "young.json"}));

  pruneEventArchiveDir(g.file("missing"), kEventArchiveMaxAgeSeconds, now);  // nothing to list: no effect
}

}  // namespace
}  // namespace wm
