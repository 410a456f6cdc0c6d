// local.db: opening and reopening, the connection settings, the schema and its
// error texts, hydration of the memory tables (limits, order, NULLs, blank
// event), the all-or-nothing roster replacement, the status update and the
// recognition of unique-constraint failures. Every test uses a real file.
#include "storage/local_db.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "storage/files.h"
#include "storage/sliced_sync_vfs.h"
#include "test_support.h"

namespace wm {
namespace {

using test::TestGate;

// Runs a query and returns its rows, each as the columns' texts joined by "|".
std::vector<std::string> rows(SqliteDB& db, const std::string& sql) {
  // Each row becomes its column texts joined by "|", with SQL NULL shown as "NULL". On an error
  // the failure is recorded and the rows collected so far are returned.
  std::vector<std::string> out;
  // Having no captures lets the lambda convert to sqlite3_exec's C callback pointer. The output
  // vector travels through arg, and returning 0 lets the query run on.
  auto collect = [](void* arg, int n, char** values, char**) {
    std::string line;
    for (int c = 0; c < n; ++c) line += (c ? "|" : "") + std::string(values[c] ? values[c] : "NULL");
    static_cast<std::vector<std::string>*>(arg)->push_back(line);
    return 0;
  };
  char* err = nullptr;
  if (sqlite3_exec(db.handle(), sql.c_str(), collect, &out, &err) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << (err ? err : "?");
    sqlite3_free(err);
  }
  return out;
}

std::string one(SqliteDB& db, const std::string& sql) {
  auto r = rows(db, sql);
  // On a mismatch, the "<N rows>" text shows how many rows came back instead of one.
  return r.size() == 1 ? r[0] : "<" + std::to_string(r.size()) + " rows>";
}

// Attendee is derived from the code. The gate list stays unset unless it is given.
Ticket ticket(std::string code, std::string status = "unused", List<std::string> gates = std::nullopt) {
  Ticket t;
  t.Code = code;
  t.Attendee = "Attendee " + code;
  t.Status = std::move(status);
  t.AllowedGates = std::move(gates);
  return t;
}

class LocalDBTest : public ::testing::Test {
 protected:
  // The lock is released when SetUp returns, so each test takes stateMu again itself.
  void SetUp() override {
    MutexLock lock(g.st.stateMu);
    ASSERT_FALSE(ensureLocalDBOpenLocked(g.st)) << "open";
  }
  // REQUIRES tells the thread-safety analysis that callers must hold stateMu.
  SqliteDB& db() REQUIRES(g.st.stateMu) { return g.st.localDB->conn; }
  void exec(const std::string& sql) REQUIRES(g.st.stateMu) {
    // ASSERT inside a helper returns only from the helper; the calling test still runs on after
    // the failure.
    ASSERT_FALSE(db().exec(sql)) << sql << ": " << db().lastError();
  }

  TestGate g;
};

// Skips SQLite's own objects, whose names start with sqlite_. rowid order follows creation order.
const char* kSchemaObjects = "SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY rowid";
// Tables and indexes in the order the schema creates them.
const std::vector<std::string> kSchemaObjectList = {"table|tickets",
                                               "index|idx_tickets_operation",
                                               "index|idx_tickets_operation_status",
                                               "table|usage_ledger",
                                               "index|idx_usage_ledger_operation",
                                               "table|scan_log",
                                               "index|idx_scan_log_operation",
                                               "index|idx_scan_log_time",
                                               "table|ticket_blocks",
                                               "table|integrity_anchors"};

TEST_F(LocalDBTest, FreshDatabaseHasTheSchemaAndTheConnectionSettings) {
  MutexLock lock(g.st.stateMu);
  EXPECT_EQ(rows(db(), kSchemaObjects), kSchemaObjectList);
  // user_version records the schema version, which is 1 here.
  EXPECT_EQ(one(db(), "PRAGMA user_version"), "1");
  EXPECT_EQ(one(db(), "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(one(db(), "PRAGMA synchronous"), "2");  // FULL
  EXPECT_EQ(one(db(), "PRAGMA foreign_keys"), "1");
  EXPECT_EQ(one(db(), "PRAGMA busy_timeout"), "5000");
}

TEST_F(LocalDBTest, DeletedFileIsRecreatedEmptyByTheNextEnsure) {
  MutexLock lock(g.st.stateMu);
  ASSERT_FALSE(upsertTicketRowsLocked(g.st, "op_1", {ticket("A")}));
  const LocalDB* first = g.st.localDB.get();

  // Still there: the same handle is kept.
  ASSERT_FALSE(ensureLocalDBOpenLocked(g.st));
  // While the file still exists, ensure keeps the open handle instead of reopening.
  EXPECT_EQ(g.st.localDB.get(), first);

  ASSERT_EQ(::unlink(g.file("local.db").c_str()), 0);
  // With the file gone, ensure opens a new empty database with the full schema, so the earlier row
  // is gone.
  ASSERT_FALSE(ensureLocalDBOpenLocked(g.st));
  ASSERT_TRUE(g.st.localDB);
  EXPECT_TRUE(fileExists(g.file("local.db")));
  EXPECT_EQ(rows(db(), kSchemaObjects), kSchemaObjectList);
  EXPECT_EQ(one(db(), "PRAGMA user_version"), "1");
  EXPECT_EQ(countAllTicketRowsLocked(g.st), 0);
}

TEST_F(LocalDBTest, ReapplyingTheSchemaChangesNothing) {
  MutexLock lock(g.st.stateMu);
  ASSERT_FALSE(upsertTicketRowsLocked(g.st, "op_1", {ticket("A"), ticket("B")}));
  const auto before = rows(db(), "SELECT type, name, sql FROM sqlite_master ORDER BY rowid");
  // Applying the schema again leaves every definition in sqlite_master byte-identical and keeps
  // the data.
  ASSERT_FALSE(applyLocalDBSchema(db()));
  EXPECT_EQ(rows(db(), "SELECT type, name, sql FROM sqlite_master ORDER BY rowid"), before);
  EXPECT_EQ(countAllTicketRowsLocked(g.st), 2);

  // A second process-lifetime open of the same file sees the same.
  g.st.localDB.reset();
  ASSERT_FALSE(ensureLocalDBOpenLocked(g.st));
  EXPECT_EQ(rows(db(), "SELECT type, name, sql FROM sqlite_master ORDER BY rowid"), before);
  EXPECT_EQ(countAllTicketRowsLocked(g.st), 2);
}

TEST(LocalDBOpen, ErrorTexts) {
  // An empty appDir fails before any file is touched.
  EXPECT_EQ(openLocalDB("").error().message(), "openLocalDB: appDir not set");

  TestGate g;
  auto missingDir = openLocalDB(g.file("no/such/dir"));
  ASSERT_FALSE(missingDir.ok());
  EXPECT_EQ(missingDir.error().message(), "open local.db: unable to open database file");

  // A 4096-byte file of 'x' opens, but it fails the first query. That failure is reported under
  // "ping".
  test::writeText(g.file("local.db"), std::string(4096, 'x'));
  auto garbage = openLocalDB(g.dir.path());
  ASSERT_FALSE(garbage.ok());
  EXPECT_EQ(garbage.error().message(), "ping local.db: file is not a database");
}

TEST(LocalDBOpen, FailingSchemaStatementIsNamedByItsFirstLine) {
  TestGate g;
  {
    SqliteDB raw;
    ASSERT_FALSE(raw.open(g.file("local.db")));
    // A view named tickets, with an operation_id column, stands where the schema expects a table.
    ASSERT_FALSE(raw.exec("CREATE TABLE base (x); CREATE VIEW tickets AS SELECT x AS operation_id FROM base"));
  }
  auto db = openLocalDB(g.dir.path());
  ASSERT_FALSE(db.ok());
  // The schema gets as far as the first index on tickets, which fails because views cannot be
  // indexed. The failing statement is named by its first line.
  EXPECT_EQ(db.error().message(),
            "apply schema: apply: CREATE INDEX IF NOT EXISTS idx_tickets_operation: views may not be indexed");

  // The transaction was rolled back: nothing of the schema was left behind.
  SqliteDB raw;
  ASSERT_FALSE(raw.open(g.file("local.db")));
  // scan_log would be created after that index, and user_version is still 0, so nothing of the
  // schema was kept.
  EXPECT_EQ(one(raw, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'scan_log'"), "0");
  EXPECT_EQ(one(raw, "PRAGMA user_version"), "0");
}

// A writer that never pauses (a full door) still gets its log started over;
// left to passive checkpoints alone, the log took in every frame written.
TEST(LocalDBLog, StartsOverUnderAWriterThatNeverPauses) {
  TestGate g;
  auto opened = openLocalDB(g.dir.path());
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  LocalDB& db = **opened;
  // Sets the checkpointer's restart trigger to 64 frames for this test.
  db.checkpointer->setRestartFramesForTesting(64);
  // After each commit SQLite reports how many frames the log holds: fewer
  // than after the commit before means it started over.
  struct Frames {
    // last is the log's frame count after the previous commit, restarts counts the times it
    // shrank, and written totals the frames appended.
    int last = 0, restarts = 0;
    int64_t written = 0;
  } frames;
  sqlite3_wal_hook(
      db.conn.handle(),
      [](void* arg, sqlite3*, const char*, int n) {
        auto* f = static_cast<Frames*>(arg);
        // A count below the previous one means the log started over, so all n frames are new;
        // otherwise only the growth, n - last, is new.
        f->restarts += n < f->last;
        f->written += n < f->last ? n : n - f->last;
        f->last = n;
        return SQLITE_OK;
      },
      &frames);
  const std::string wal = g.file("local.db-wal");
  off_t largestLog = 0;
  int commits = 0;
  // Ten checkpoint passes.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
  while (std::chrono::steady_clock::now() < until) {
    // Runs between transactions, while this connection holds none, the only point at which a
    // restart can be carried out.
    db.restartLogIfAsked();
    // BEGIN IMMEDIATE takes the write lock at once. Each commit inserts four rows, each with a
    // 1000-character hex attendee built from 500 random bytes.
    ASSERT_FALSE(db.conn.exec("BEGIN IMMEDIATE"));
    for (int i = 0; i < 4; ++i)
      ASSERT_FALSE(db.conn.exec(
          "INSERT INTO scan_log (operation_id, scan_time, code, attendee, result, entry_hmac, chain_hmac) "
          "VALUES ('op', 't', 'c', hex(randomblob(500)), 'entry_granted', '', '')"));
    ASSERT_FALSE(db.conn.exec("COMMIT"));
    ++commits;
    struct stat sb {};
    ASSERT_EQ(::stat(wal.c_str(), &sb), 0);
    // The largest size the -wal file reached after any commit.
    largestLog = std::max(largestLog, sb.st_size);
  }
  EXPECT_GE(frames.restarts, 3) << commits << " commits";
  // written * 4096 approximates how large a log that never restarted would grow at 4096 bytes per
  // frame; the real peak must stay under half of that.
  EXPECT_LT(largestLog, frames.written * 4096 / 2) << commits << " commits";
  // Nothing was lost on the way.
  EXPECT_EQ(one(db.conn, "SELECT COUNT(*) FROM scan_log"), std::to_string(commits * 4));
  EXPECT_EQ(one(db.conn, "PRAGMA integrity_check"), "ok");
}

// The checkpointer's file layer changes only how a sync reaches the disk:
// what it writes and checkpoints is read back by a plain connection, and a
// file it cannot open is an error, not a crash.
TEST(SlicedSyncLayer, WritesWhatAPlainConnectionReadsAndFailsOpenCleanly) {
  TestGate g;
  const char* layer = slicedSyncVFS();
  ASSERT_NE(layer, nullptr);
  const std::string path = g.file("layer.db");
  sqlite3* db = nullptr;
  // Without SQLITE_OPEN_CREATE a missing file must give SQLITE_CANTOPEN. The handle SQLite returns
  // even on failure still has to be closed.
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, layer), SQLITE_CANTOPEN);
  sqlite3_close(db);

  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, layer), SQLITE_OK);
  // WAL mode with FULL sync, 2000 rows of 6000 hex characters, then a TRUNCATE checkpoint. This
  // moves everything through the layer into the main file.
  for (const char* sql : {"PRAGMA journal_mode = WAL", "PRAGMA synchronous = FULL", "CREATE TABLE t (v TEXT)",
                          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
                          "INSERT INTO t SELECT hex(randomblob(3000)) FROM n",
                          "PRAGMA wal_checkpoint(TRUNCATE)"})
    ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql << ": " << sqlite3_errmsg(db);
  ASSERT_EQ(sqlite3_close(db), SQLITE_OK);

  // A connection without the layer must read all 2000 rows and find the file intact.
  SqliteDB plain;
  ASSERT_FALSE(plain.open(path));
  EXPECT_EQ(one(plain, "SELECT COUNT(*) FROM t"), "2000");
  EXPECT_EQ(one(plain, "PRAGMA integrity_check"), "ok");
}

TEST(LocalDBOpen, EnsureWithoutAppDirHoldsNoHandle) {
  GateState st;
  MutexLock lock(st.stateMu);
  // With no appDir the error comes back and no handle is kept.
  EXPECT_EQ(ensureLocalDBOpenLocked(st).message(), "openLocalDB: appDir not set");
  EXPECT_FALSE(st.localDB);
}

TEST(FirstLine, Cases) {
  // Surrounding whitespace is trimmed, and the result is cut at the first line break. A text that
  // starts with a line feed is kept whole (trimmed), and a CRLF break cuts before the \r.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"CREATE TABLE x (\n  a TEXT\n)", "CREATE TABLE x ("},
      {"  SELECT 1  ", "SELECT 1"},
      {"\nSELECT\n 1 ", "SELECT\n 1"},  // starts with a line feed: the whole text
      {"\t a \r\nb", "a"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(firstLine(in), want) << in;
}

// --- hydration ---

TEST_F(LocalDBTest, HydrationKeepsTheNewest5000ScansOldestFirst) {
  MutexLock lock(g.st.stateMu);
  // One transaction for all 6001 inserts keeps the test fast.
  exec("BEGIN");
  for (int i = 1; i <= 6000; ++i) {
    const std::string n = std::to_string(i);
    exec("INSERT INTO scan_log (operation_id, scan_time, code, result, entry_hmac, chain_hmac) VALUES ('op_1', 't" + n +
         "', 'C" + n + "', 'admitted', 'h" + n + "', '')");
  }
  // Another operation's rows are newer but never read.
  exec(
      "INSERT INTO scan_log (operation_id, scan_time, code, result, entry_hmac, chain_hmac) "
      "VALUES ('op_2', 'later', 'X', 'admitted', '', '')");
  exec("COMMIT");

  g.st.currentEvent.ID = "op_1";
  ASSERT_FALSE(hydrateLocalCachesLocked(g.st));
  // The newest 5000 of 6000 are kept, so the first is scan 6000 - 5000 + 1 = 1001, and the list
  // runs oldest first.
  ASSERT_EQ(g.st.recentLogs.size(), 5000u);
  EXPECT_EQ(g.st.recentLogs.front().Code, "C1001");
  EXPECT_EQ(g.st.recentLogs.front().Time, "t1001");
  EXPECT_EQ(g.st.recentLogs.front().HMAC, "h1001");
  EXPECT_EQ(g.st.recentLogs.back().Code, "C6000");
  for (size_t i = 0; i < g.st.recentLogs.size(); ++i) {
    const ScanLog& l = g.st.recentLogs[i];
    ASSERT_EQ(l.Code, "C" + std::to_string(1001 + i));
    // ticket_type was never inserted; the SQL NULL hydrates as an empty string.
    ASSERT_TRUE(l.TicketType.empty());
  }
}

TEST_F(LocalDBTest, TicketRowsHydrateAsStored) {
  MutexLock lock(g.st.stateMu);
  // NULL text columns become empty strings. A reentry_allowed value of 2 counts as true. 'not
  // json' and 'null' gate texts both load as no gates. The op_2 row is not read for op_1.
  exec(
      "INSERT INTO tickets (operation_id, code, attendee, email, phone, ticket_type, status, allowed_gates_json, "
      "reentry_allowed, created_at, updated_at) VALUES "
      "('op_1', 'A', 'Ann', NULL, NULL, NULL, 'ENTERED', '[\"North\",\"South\"]', 2, 'c', 'u'),"
      "('op_1', 'B', 'Bob', 'b@x', '555', 'VIP', 'unused', 'not json', 0, 'c', 'u'),"
      "('op_1', 'C', 'Cy', '', '', '', 'unused', 'null', 1, 'c', 'u'),"
      "('op_2', 'D', 'Dee', NULL, NULL, NULL, 'unused', '[]', 0, 'c', 'u')");
  // Only the current operation's usage rows load, keyed by ticket code.
  exec(
      "INSERT INTO usage_ledger (ledger_id, operation_id, ticket_code, attendee, gate, scanner_id, scanner_name, "
      "counted_at, chain_hmac) VALUES ('L1', 'op_1', 'A', 'Ann', 'North', 'dev-1', 'Door', '2026-12-15T18:00:00Z', ''),"
      "('L2', 'op_2', 'D', 'Dee', '', '', '', 'x', '')");

  g.st.currentEvent.ID = "op_1";
  ASSERT_FALSE(hydrateLocalCachesLocked(g.st));
  ASSERT_EQ(g.st.ticketsByCode.size(), 3u);
  const Ticket& a = g.st.ticketsByCode.at("A");
  EXPECT_EQ(a.Attendee, "Ann");
  EXPECT_EQ(a.Email, "");
  EXPECT_EQ(a.Phone, "");
  EXPECT_EQ(a.TicketType, "");
  EXPECT_EQ(a.Status, "ENTERED");  // as stored, not normalised
  EXPECT_EQ(items(a.AllowedGates), (std::vector<std::string>{"North", "South"}));
  EXPECT_TRUE(a.ReentryAllowed);
  const Ticket& b = g.st.ticketsByCode.at("B");
  EXPECT_EQ(b.Email, "b@x");
  EXPECT_EQ(b.Phone, "555");
  EXPECT_EQ(b.TicketType, "VIP");
  EXPECT_TRUE(items(b.AllowedGates).empty());  // a damaged list loads as no gates
  EXPECT_FALSE(b.ReentryAllowed);
  EXPECT_TRUE(items(g.st.ticketsByCode.at("C").AllowedGates).empty());

  ASSERT_EQ(g.st.usageByCode.size(), 1u);
  const UsageLedgerEntry& e = g.st.usageByCode.at("A");
  // Compared through the JSON form, which covers every member.
  EXPECT_EQ(
      encodeJSON(toJSON(e)),
      encodeJSON(toJSON(UsageLedgerEntry{"L1", "op_1", "A", "Ann", "North", "dev-1", "Door", "2026-12-15T18:00:00Z"})));
}

// Gate lists are parsed once per distinct text, up to a bound: tickets that
// share a list, and a roster with more distinct lists than the bound, each
// keep their own.
TEST_F(LocalDBTest, EveryTicketKeepsItsOwnGateListHoweverManyThereAre) {
  MutexLock lock(g.st.stateMu);
  std::vector<Ticket> roster;
  // Odd indexes share one gate list, and each even index has its own: 75 tickets on the shared
  // list plus 75 distinct lists.
  for (int i = 0; i < 150; ++i) {
    Ticket t;
    t.Code = "T" + std::to_string(1000 + i);
    t.Attendee = "A";
    t.AllowedGates = i % 2 ? std::vector<std::string>{"Main", "North"}
                           : std::vector<std::string>{"Gate " + std::to_string(i)};
    roster.push_back(t);
  }
  ASSERT_FALSE(upsertTicketRowsLocked(g.st, "op_1", roster));
  g.st.currentEvent.ID = "op_1";
  ASSERT_FALSE(hydrateLocalCachesLocked(g.st));
  ASSERT_EQ(g.st.ticketsByCode.size(), roster.size());
  for (const Ticket& t : roster) EXPECT_EQ(g.st.ticketsByCode.at(t.Code).AllowedGates, t.AllowedGates) << t.Code;
}

TEST_F(LocalDBTest, BlankEventEmptiesTheTablesAndReadsNothing) {
  MutexLock lock(g.st.stateMu);
  // Even a row stored under the same blank id is not read. A blank event clears all three memory
  // tables.
  exec("INSERT INTO tickets (operation_id, code, attendee, created_at, updated_at) VALUES ('  ', 'A', 'a', 'c', 'u')");
  g.st.currentEvent.ID = "  ";
  g.st.ticketsByCode["OLD"] = ticket("OLD");
  g.st.usageByCode["OLD"] = UsageLedgerEntry{};
  g.st.recentLogs.push_back(ScanLog{});
  ASSERT_FALSE(hydrateLocalCachesLocked(g.st));
  EXPECT_TRUE(g.st.ticketsByCode.empty());
  EXPECT_TRUE(g.st.usageByCode.empty());
  EXPECT_TRUE(g.st.recentLogs.empty());
}

TEST_F(LocalDBTest, ScanLogReadErrorLeavesRecentLogsEmpty) {
  MutexLock lock(g.st.stateMu);
  // A table that no longer has the hydrated columns makes the select fail.
  exec("DROP TABLE scan_log");
  exec("CREATE TABLE scan_log (seq INTEGER PRIMARY KEY, operation_id TEXT)");
  exec(
      "INSERT INTO tickets (operation_id, code, attendee, created_at, updated_at) VALUES ('op_1', 'A', 'a', 'c', 'u')");
  g.st.currentEvent.ID = "op_1";
  g.st.recentLogs.push_back(ScanLog{});
  Error err = hydrateLocalCachesLocked(g.st);
  EXPECT_NE(err.message().find("no such column: scan_time"), std::string::npos) << err.message();
  EXPECT_EQ(g.st.ticketsByCode.size(), 1u);  // what was read before the failure stays
  // The logs are cleared even though their read failed.
  EXPECT_TRUE(g.st.recentLogs.empty());
}

// --- roster and status ---

TEST_F(LocalDBTest, RosterRowsAreWrittenWithNormalisedStatusAndOneBatchTime) {
  MutexLock lock(g.st.stateMu);
  // "  Entered " is stored trimmed and lower-cased as "entered", and a blank status becomes
  // "unused". An unset gate list is stored as the text null, an empty one as [].
  Ticket a = ticket("A", "  Entered ", std::vector<std::string>{"North"});
  a.Email = "a@x";
  a.ReentryAllowed = true;
  ASSERT_FALSE(
      upsertTicketRowsLocked(g.st, "op_1", {a, ticket("B", "   "), ticket("C", "unused", std::vector<std::string>{})}));
  // The gate's clock time, written once for created_at and updated_at on every row of the call.
  const std::string now = "2026-12-15T18:00:00.25Z";
  EXPECT_EQ(rows(db(),
                 "SELECT operation_id, code, attendee, email, phone, ticket_type, status, allowed_gates_json, "
                 "reentry_allowed, created_at, updated_at FROM tickets ORDER BY code"),
            (std::vector<std::string>{
                "op_1|A|Attendee A|a@x|||entered|[\"North\"]|1|" + now + "|" + now,
                "op_1|B|Attendee B||||unused|null|0|" + now + "|" + now,
                "op_1|C|Attendee C||||unused|[]|0|" + now + "|" + now,
            }));

  // Absent and empty gate lists both come back as no gates.
  g.st.currentEvent.ID = "op_1";
  ASSERT_FALSE(hydrateLocalCachesLocked(g.st));
  EXPECT_TRUE(items(g.st.ticketsByCode.at("B").AllowedGates).empty());
  EXPECT_TRUE(items(g.st.ticketsByCode.at("C").AllowedGates).empty());
}

TEST_F(LocalDBTest, RosterReplacementIsAllOrNothing) {
  MutexLock lock(g.st.stateMu);
  ASSERT_FALSE(upsertTicketRowsLocked(g.st, "op_1", {ticket("OLD1"), ticket("OLD2")}));
  ASSERT_FALSE(upsertTicketRowsLocked(g.st, "op_2", {ticket("OTHER")}));

  Error err = upsertTicketRowsLocked(g.st, "op_1", {ticket("NEW"), ticket("DUP"), ticket("DUP")});
  // The error names the code that failed and carries SQLite's message.
  EXPECT_EQ(err.message(), "insert ticket DUP: UNIQUE constraint failed: tickets.operation_id, tickets.code");
  EXPECT_TRUE(isUniqueViolation(err));
  // The failed call changed nothing: NEW was not kept and both old codes remain.
  EXPECT_EQ(rows(db(), "SELECT code FROM tickets WHERE operation_id = 'op_1' ORDER BY code"),
            (std::vector<std::string>{"OLD1", "OLD2"}));

  // A replacement drops the codes it no longer has, and only in its operation.
  ASSERT_FALSE(upsertTicketRowsLocked(g.st, "op_1", {ticket("NEW")}));
  EXPECT_EQ(rows(db(), "SELECT operation_id, code FROM tickets ORDER BY operation_id, code"),
            (std::vector<std::string>{"op_1|NEW", "op_2|OTHER"}));
  ASSERT_FALSE(upsertTicketRowsLocked(g.st, "op_1", {}));
  EXPECT_EQ(rows(db(), "SELECT operation_id, code FROM tickets"), (std::vector<std::string>{"op_2|OTHER"}));
}

TEST_F(LocalDBTest, StatusUpdate) {
  MutexLock lock(g.st.stateMu);
  ASSERT_FALSE(upsertTicketRowsLocked(g.st, "op_1", {ticket("A")}));
  ASSERT_FALSE(upsertTicketRowsLocked(g.st, "op_2", {ticket("A")}));
  g.advanceSeconds(60);
  // Only the op_1 row's status and updated_at change, one minute later. created_at stays, and
  // op_2's row with the same code is untouched.
  ASSERT_FALSE(updateTicketStatusLocked(g.st, "op_1", "A", "entered"));
  ASSERT_FALSE(updateTicketStatusLocked(g.st, "op_1", "NOPE", "entered"));  // no row: not an error
  EXPECT_EQ(rows(db(), "SELECT operation_id, status, created_at, updated_at FROM tickets ORDER BY operation_id"),
            (std::vector<std::string>{
                "op_1|entered|2026-12-15T18:00:00.25Z|2026-12-15T18:01:00.25Z",
                "op_2|unused|2026-12-15T18:00:00.25Z|2026-12-15T18:00:00.25Z",
            }));
}

TEST(LocalDBClosed, WritesReportNotOpen) {
  // No SetUp here, so local.db was never opened.
  TestGate g;
  MutexLock lock(g.st.stateMu);
  EXPECT_EQ(upsertTicketRowsLocked(g.st, "op_1", {ticket("A")}).message(), "local DB not open");
  EXPECT_EQ(updateTicketStatusLocked(g.st, "op_1", "A", "entered").message(), "local DB not open");
  EXPECT_EQ(countAllTicketRowsLocked(g.st), 0);
  g.st.currentEvent.ID = "op_1";
  g.st.recentLogs.push_back(ScanLog{});
  // With no database, hydration returns no error but still empties recentLogs.
  EXPECT_FALSE(hydrateLocalCachesLocked(g.st));
  EXPECT_TRUE(g.st.recentLogs.empty());
}

TEST(IsUniqueViolation, TheCodeDecidesNotTheText) {
  struct Case {
    Error err;
    bool unique;
  };
  // The decision rests on the SQLite extended code carried in the Error, which survives wrap().
  // UNIQUE and PRIMARYKEY codes count, while text alone, NOT NULL and BUSY do not.
  const Case cases[] = {
      {Error::none(), false},
      {Error::io("UNIQUE constraint failed: usage_ledger.ticket_code"), false},  // text without a code
      {Error::io("anything", SQLITE_CONSTRAINT_UNIQUE).wrap("insert usage"), true},
      {Error::io("anything", SQLITE_CONSTRAINT_PRIMARYKEY), true},
      {Error::io("UNIQUE", SQLITE_CONSTRAINT_NOTNULL), false},
      {Error::io("database is locked", SQLITE_BUSY), false},
  };
  for (const Case& c : cases) EXPECT_EQ(isUniqueViolation(c.err), c.unique) << c.err.message();
}

}  // namespace
}  // namespace wm
