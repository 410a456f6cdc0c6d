// The connection, schema, hydration and roster writes of local.db. The schema
// is created idempotently on every open and never upgraded (a table is added,
// never a column changed, so an older file simply gains it): user_version is
// written (1) but never read. Every query filters by operation id, and every
// statement's rows are read to the end before the next one is issued, because
// the device holds exactly one connection.
#include "storage/local_db.h"

#include "core/trace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string_view>
#include <unordered_map>

#include "core/door_counts.h"
#include "core/json_form.h"
#include "core/text.h"
#include "storage/files.h"
#include "storage/sliced_sync_vfs.h"

namespace wm {

namespace {

// Each statement starts on its first line with the object it creates, so
// firstLine() names the failing one in an error.
const std::vector<std::string_view> kSchema = {
    R"(CREATE TABLE IF NOT EXISTS tickets (
  operation_id TEXT NOT NULL,
  code TEXT NOT NULL,
  attendee TEXT NOT NULL,
  email TEXT,
  phone TEXT,
  ticket_type TEXT,
  status TEXT NOT NULL DEFAULT 'unused',
  allowed_gates_json TEXT NOT NULL DEFAULT '[]',
  reentry_allowed INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (operation_id, code)
))",
    R"(CREATE INDEX IF NOT EXISTS idx_tickets_operation
  ON tickets(operation_id))",
    R"(CREATE INDEX IF NOT EXISTS idx_tickets_operation_status
  ON tickets(operation_id, status))",
    R"(CREATE TABLE IF NOT EXISTS usage_ledger (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  ledger_id TEXT NOT NULL UNIQUE,
  operation_id TEXT NOT NULL,
  ticket_code TEXT NOT NULL,
  attendee TEXT NOT NULL DEFAULT '',
  gate TEXT NOT NULL DEFAULT '',
  scanner_id TEXT NOT NULL DEFAULT '',
  scanner_name TEXT NOT NULL DEFAULT '',
  counted_at TEXT NOT NULL,
  chain_hmac TEXT NOT NULL,
  UNIQUE (operation_id, ticket_code)
))",
    R"(CREATE INDEX IF NOT EXISTS idx_usage_ledger_operation
  ON usage_ledger(operation_id, seq))",
    R"(CREATE TABLE IF NOT EXISTS scan_log (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  operation_id TEXT NOT NULL DEFAULT '',
  scan_time TEXT NOT NULL,
  code TEXT NOT NULL DEFAULT '',
  attendee TEXT NOT NULL DEFAULT '',
  gate TEXT NOT NULL DEFAULT '',
  device TEXT NOT NULL DEFAULT '',
  result TEXT NOT NULL,
  entry_hmac TEXT NOT NULL,
  chain_hmac TEXT NOT NULL
))",
    R"(CREATE INDEX IF NOT EXISTS idx_scan_log_operation
  ON scan_log(operation_id, seq))",
    R"(CREATE INDEX IF NOT EXISTS idx_scan_log_time
  ON scan_log(scan_time))",
    R"(CREATE TABLE IF NOT EXISTS ticket_blocks (
  operation_id TEXT NOT NULL,
  code TEXT NOT NULL,
  status_before TEXT NOT NULL,
  PRIMARY KEY (operation_id, code)
))",
    R"(CREATE TABLE IF NOT EXISTS integrity_anchors (
  anchor_name TEXT PRIMARY KEY,
  last_seq INTEGER NOT NULL DEFAULT 0,
  last_chain_hmac TEXT NOT NULL DEFAULT '',
  updated_at TEXT NOT NULL DEFAULT ''
))",
};

// Applied on the connection before first use. synchronous=FULL makes every
// commit durable in WAL mode; NORMAL would lose the last scans on a power cut.
Error applyConnectionSettings(SqliteDB& db) {
  if (sqlite3_busy_timeout(db.handle(), kLocalDBBusyTimeoutMs) != SQLITE_OK) return Error::io(db.lastError());
  if (Error err = db.exec("PRAGMA journal_mode = WAL")) return err;
  if (Error err = db.exec("PRAGMA synchronous = FULL")) return err;
  // Checkpoints are the WalCheckpointer's job, away from the door.
  if (Error err = db.exec("PRAGMA wal_autocheckpoint = 0")) return err;
  return db.exec("PRAGMA foreign_keys = ON");
}

// "SELECT 1" read to the end: the first statement that touches the file.
Error ping(SqliteDB& db) {
  auto stmt = db.prepare("SELECT 1");
  if (!stmt.ok()) return stmt.error();
  return stmt->run();
}

Result<int64_t> scalarCount(SqliteDB& db, std::string_view sql, const std::string* param) {
  auto stmt = db.prepare(sql);
  if (!stmt.ok()) return stmt.error();
  if (param) stmt->bind(1, std::string_view(*param));
  auto row = stmt->step();
  if (!row.ok()) return row.error();
  if (!*row) return Error::io("count returned no row");
  const int64_t n = stmt->int64(0);
  if (Error err = stmt->run()) return err;
  return n;
}

Error notOpen() { return Error::io("local DB not open"); }

}  // namespace

std::string dbTimestamp(const Time& t) { return formatRFC3339Nano(t.utc()); }

std::string firstLine(std::string_view text) {
  const size_t nl = text.find('\n');
  if (nl != std::string_view::npos && nl > 0) return trimSpace(text.substr(0, nl));
  return trimSpace(text);
}

Error applyLocalDBSchema(SqliteDB& db) {
  Transaction tx(db);
  if (tx.beginError()) return tx.beginError();
  for (std::string_view stmt : kSchema) {
    if (Error err = db.exec(stmt)) {
      tx.rollback();
      return err.wrap("apply: " + firstLine(stmt));
    }
  }
  if (Error err = db.exec("PRAGMA user_version = " + std::to_string(kLocalDBSchemaVersion))) {
    tx.rollback();
    return err;
  }
  return tx.commit();
}

Result<std::shared_ptr<LocalDB>> openLocalDB(const std::string& appDir) {
  if (appDir.empty()) return Error::invalid("openLocalDB: appDir not set");
  auto db = std::make_shared<LocalDB>();
  db->path = joinPath(appDir, kLocalDBFile);
  // The roster holds attendees' e-mail addresses and phone numbers: create the
  // file owner-only like every other file of the device. SQLite gives its -wal
  // and -shm files the permissions of the database file.
  if (int fd = ::open(db->path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600); fd >= 0) {
#ifdef POSIX_FADV_WILLNEED
    // Start-up reads nearly every page (the roster, the ledger and the whole
    // scan log for the chains), in b-tree order: from a cold cache that is
    // hundreds of megabytes of small reads at a large event. Asked for at once,
    // the kernel reads the file ahead in large pieces while the first tables
    // are being loaded.
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_WILLNEED);
#endif
    ::close(fd);
  }
  if (Error err = db->conn.open(db->path)) return err.wrap("open local.db");
  // The settings take effect when the connection first touches the file, so
  // their failures (a file that is not a database) surface as a failed ping.
  Error err = applyConnectionSettings(db->conn);
  if (!err) err = ping(db->conn);
  if (err) {
    db->conn.close();
    return err.wrap("ping local.db");
  }
  if (Error err2 = applyLocalDBSchema(db->conn)) {
    db->conn.close();
    return err2.wrap("apply schema");
  }
  db->checkpointer = std::make_unique<WalCheckpointer>(db->path);
  return db;
}

namespace {
// Often enough that the log stays a few megabytes at a full door.
constexpr auto kCheckpointInterval = std::chrono::milliseconds(250);
}  // namespace

WalCheckpointer::WalCheckpointer(std::string path) : path_(std::move(path)), restartFrames_(kWalRestartFrames) {
  thread_ = std::thread([this] { run(); });
}

WalCheckpointer::~WalCheckpointer() {
  {
    std::lock_guard<std::mutex> g(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void WalCheckpointer::run() {
  trace::nameThread("checkpointer");
  sqlite3* db = nullptr;
  int fileFd = -1;
  std::unique_lock<std::mutex> g(mu_);
  while (!cv_.wait_for(g, kCheckpointInterval, [this] { return stop_; })) {
    g.unlock();
    // Never creates the file: a database deleted under us is not brought back.
    // Its syncs of the file go out a slice at a time (storage/sliced_sync_vfs.h).
    if (!db && sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, slicedSyncVFS()) !=
                   SQLITE_OK) {
      sqlite3_close(db);
      db = nullptr;
    }
    // A checkpoint that reaches the file is synced like every other write.
    if (db && sqlite3_exec(db, "PRAGMA synchronous = FULL", nullptr, nullptr, nullptr) != SQLITE_OK) {
      sqlite3_close(db);
      db = nullptr;
    }
    // A failed pass leaves the log as it is; the next pass tries again.
    int logFrames = 0, copied = 0;
    const int64_t t0 = trace::on() ? trace::nowMicros() : 0;
    const bool passed =
        db && sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &logFrames, &copied) == SQLITE_OK;
    const int64_t t1 = t0 ? trace::nowMicros() : 0;
    bool synced = false;
    // Asked only right after a pass that saw the end of the log, so the
    // writer has no more than a few commits of frames left to copy.
    if (passed && logFrames >= restartFrames_.load() && copied == logFrames) {
      // SQLite syncs the file only when a pass reaches the very end of the
      // log, which at a busy door is the writer's short pass, not this one:
      // the megabytes copied here would all be flushed on the door's time.
      // They are flushed here first. (Durability never rests on this: the
      // log keeps every frame until SQLite itself has synced the file.)
      if (fileFd < 0) fileFd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
      if (fileFd >= 0 && syncFileInSlices(fileFd)) restartWanted_.store(true, std::memory_order_relaxed);
      synced = true;
    }
    if (t0 && (copied > 0 || synced))
      trace::event("checkpoint", 0, logFrames, copied, t1 - t0, synced ? "synced" : nullptr,
                   synced ? std::to_string(trace::nowMicros() - t1) : std::string());
    g.lock();
  }
  g.unlock();
  if (fileFd >= 0) ::close(fileFd);
  if (db) sqlite3_close(db);
}

void LocalDB::restartLogIfAsked() {
  if (!checkpointer || !checkpointer->takeRestartRequest()) return;
  if (!conn.isOpen() || !sqlite3_get_autocommit(conn.handle())) return;
  // One attempt per request, passive: should a reader hold the log (the sync
  // pass reading the roster) or the checkpointer be at work again, it copies
  // what it may and the checkpointer asks again after a later pass.
  const int64_t t0 = trace::on() ? trace::nowMicros() : 0;
  sqlite3_wal_checkpoint_v2(conn.handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  if (t0) trace::event("logrestart", 0, trace::nowMicros() - t0);
}

namespace {

// The database is closed while the state still holds it: the batch it may have
// open is committed through its owner, which reaches the database that way.
void closeLocalDBOfState(GateState& st) REQUIRES(st.stateMu) {
  if (st.localDB) st.localDB->conn.settlePendingWrites();
  st.localDB.reset();
}

}  // namespace

Error ensureLocalDBOpenLocked(GateState& st) {
  if (st.localDB && !st.appDir.empty()) {
    struct stat sb {};
    if (::stat(joinPath(st.appDir, kLocalDBFile).c_str(), &sb) != 0) {
      // Scans waiting in its batch are settled while the handle is still ours.
      closeLocalDBOfState(st);
    }
  }
  if (st.localDB) return Error::none();
  auto db = openLocalDB(st.appDir);
  if (!db.ok()) return db.error();
  st.localDB = std::move(*db);
  st.closeLocalDB = closeLocalDBOfState;
  return Error::none();
}

int64_t countAllTicketRowsLocked(GateState& st) {
  if (!st.localDB) return 0;
  auto n = scalarCount(st.localDB->conn, "SELECT COUNT(*) FROM tickets", nullptr);
  return n.ok() ? *n : 0;
}

Result<int64_t> countTicketRowsLocked(GateState& st, const std::string& operationID) {
  if (!st.localDB) return notOpen();
  return scalarCount(st.localDB->conn, "SELECT COUNT(*) FROM tickets WHERE operation_id = ?", &operationID);
}

Error hydrateLocalCachesLocked(GateState& st) {
  st.ticketsByCode = {};
  st.usageByCode = {};
  invalidateDoorCountsLocked(st);
  st.recentLogs = {};
  if (!st.localDB || trimSpace(st.currentEvent.ID).empty()) return Error::none();
  const std::string id = st.currentEvent.ID;
  if (Error err = hydrateTicketsLocked(st, id)) return err;
  if (Error err = hydrateUsageLedgerLocked(st, id)) return err;
  return hydrateScanLogLocked(st, id);
}

namespace {

// One reading of a row for the start-up load and the snapshot's read alike.
constexpr std::string_view kTicketColumns =
    "SELECT code, attendee, email, phone, ticket_type, status, allowed_gates_json, reentry_allowed "
    "FROM tickets WHERE operation_id = ?";
constexpr std::string_view kUsageColumns =
    "SELECT ledger_id, ticket_code, attendee, gate, scanner_id, scanner_name, counted_at "
    "FROM usage_ledger WHERE operation_id = ?";

// A roster repeats a handful of gate lists, and parsing each ticket's own
// copy was most of the time a read of 100,000 tickets took: each distinct text
// is parsed once. Bounded, should every ticket carry a list of its own.
class GateListTexts {
 public:
  const List<std::string>& of(std::string_view text) {
    if (auto it = seen_.find(text); it != seen_.end()) return it->second;
    List<std::string> gates;
    // A damaged gate list must not keep the ticket out of the roster: it
    // loads with no gates (what parses of a wrongly typed array is kept).
    if (auto parsed = parseJSON(text); parsed.ok()) fromJSON(*parsed, gates).ignore();
    if (seen_.size() >= kMaxKept) {
      last_ = std::move(gates);
      return last_;
    }
    return seen_.emplace(std::string(text), std::move(gates)).first->second;
  }

 private:
  static constexpr size_t kMaxKept = 64;
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, List<std::string>, Hash, std::equal_to<>> seen_;
  List<std::string> last_;
};

// Fills `t` from the row, reusing what its texts hold.
void readTicketRow(const Stmt& r, GateListTexts& gateLists, Ticket& t) {
  t.Code.assign(r.view(0));
  t.Attendee.assign(r.view(1));
  t.Email.assign(r.view(2));
  t.Phone.assign(r.view(3));
  t.TicketType.assign(r.view(4));
  t.Status.assign(r.view(5));
  t.AllowedGates = gateLists.of(r.view(6));
  t.ReentryAllowed = r.int64(7) != 0;
}

Ticket ticketOfRow(const Stmt& r, GateListTexts& gateLists) {
  Ticket t;
  readTicketRow(r, gateLists, t);
  return t;
}

void readUsageRow(const Stmt& r, const std::string& operationID, UsageLedgerEntry& e) {
  e.ID.assign(r.view(0));
  e.EventID = operationID;
  e.TicketCode.assign(r.view(1));
  e.Attendee.assign(r.view(2));
  e.Gate.assign(r.view(3));
  e.ScannerID.assign(r.view(4));
  e.ScannerName.assign(r.view(5));
  e.CountedAt.assign(r.view(6));
}

UsageLedgerEntry usageOfRow(const Stmt& r, const std::string& operationID) {
  UsageLedgerEntry e;
  readUsageRow(r, operationID, e);
  return e;
}

}  // namespace

Error hydrateTicketsLocked(GateState& st, const std::string& operationID) {
  if (!st.localDB) return notOpen();
  auto stmt = st.localDB->conn.prepare(kTicketColumns);
  if (!stmt.ok()) return stmt.error();
  stmt->bind(1, std::string_view(operationID));
  // Filled aside and moved in whole: the row callback is not where the lock is held.
  decltype(st.ticketsByCode) tickets;
  GateListTexts gateLists;
  Error err = stmt->forEachRow([&tickets, &gateLists](const Stmt& r) {
    Ticket t = ticketOfRow(r, gateLists);
    std::string code = t.Code;
    tickets[code] = std::move(t);
  });
  if (err) return err;
  auto blocks = st.localDB->conn.prepare("SELECT code, status_before FROM ticket_blocks WHERE operation_id = ?");
  if (!blocks.ok()) return blocks.error();
  blocks->bind(1, std::string_view(operationID));
  err = blocks->forEachRow([&tickets](const Stmt& r) {
    auto it = tickets.find(std::string(r.view(0)));
    if (it != tickets.end() && it->second.Status == kTicketBlocked) it->second.StatusBeforeBlock.assign(r.view(1));
  });
  if (err) return err;
  st.ticketsByCode = std::move(tickets);
  return Error::none();
}

Error hydrateUsageLedgerLocked(GateState& st, const std::string& operationID) {
  if (!st.localDB) return notOpen();
  auto stmt = st.localDB->conn.prepare(std::string(kUsageColumns) + " ORDER BY seq ASC");
  if (!stmt.ok()) return stmt.error();
  stmt->bind(1, std::string_view(operationID));
  decltype(st.usageByCode) usage;
  Error err = stmt->forEachRow([&usage, &operationID](const Stmt& r) {
    UsageLedgerEntry e = usageOfRow(r, operationID);
    std::string code = e.TicketCode;
    usage[code] = std::move(e);
  });
  if (err) return err;
  st.usageByCode = std::move(usage);
  return Error::none();
}

Result<std::unique_ptr<RosterRead>> RosterRead::beginLocked(GateState& st) {
  if (!st.localDB || !st.localDB->conn.isOpen()) return notOpen();
  // What is decided but not written yet would be missing from the read.
  st.localDB->conn.settlePendingWrites();
  auto r = std::unique_ptr<RosterRead>(new RosterRead());
  if (Error err = r->db_.openExisting(st.localDB->path)) return err.wrap("open for the roster read");
  if (sqlite3_busy_timeout(r->db_.handle(), kLocalDBBusyTimeoutMs) != SQLITE_OK) return Error::io(r->db_.lastError());
  if (Error err = r->db_.exec("PRAGMA query_only = ON")) return err;
  if (Error err = r->db_.exec("BEGIN")) return err;
  // A read transaction takes its moment at its first read, not at BEGIN.
  auto first = r->db_.prepare("SELECT 1 FROM tickets LIMIT 1");
  if (!first.ok()) return first.error();
  if (Error err = first->run()) return err;
  return r;
}

Error RosterRead::forEachUsage(const std::string& operationID,
                               const std::function<void(const UsageLedgerEntry&)>& onRow) {
  if (!db_.isOpen()) return notOpen();
  auto u = db_.prepare(std::string(kUsageColumns) + " ORDER BY ticket_code");
  if (!u.ok()) return u.error();
  u->bind(1, std::string_view(operationID));
  UsageLedgerEntry e;
  return u->forEachRow([&](const Stmt& r) {
    readUsageRow(r, operationID, e);
    onRow(e);
  });
}

Error RosterRead::forEachTicket(const std::string& operationID, const std::function<void(const Ticket&)>& onRow) {
  if (!db_.isOpen()) return notOpen();
  auto t = db_.prepare(std::string(kTicketColumns) + " ORDER BY code");
  if (!t.ok()) return t.error();
  t->bind(1, std::string_view(operationID));
  GateListTexts gateLists;
  Ticket ticket;
  return t->forEachRow([&](const Stmt& r) {
    readTicketRow(r, gateLists, ticket);
    onRow(ticket);
  });
}

Error hydrateScanLogLocked(GateState& st, const std::string& operationID) {
  if (!st.localDB) return notOpen();
  auto stmt = st.localDB->conn.prepare(
      "SELECT scan_time, code, attendee, gate, device, result, entry_hmac "
      "FROM scan_log WHERE operation_id = ? ORDER BY seq DESC LIMIT ?");
  if (!stmt.ok()) return stmt.error();
  stmt->bind(1, std::string_view(operationID)).bind(2, kHydrateScanLogLimit);
  std::deque<ScanLog> newestFirst;
  Error err = stmt->forEachRow([&](const Stmt& r) {
    ScanLog l;
    l.Time = r.text(0);
    l.Code = r.text(1);
    l.Attendee = r.text(2);
    l.Gate = r.text(3);
    l.Device = r.text(4);
    l.Result = r.text(5);
    l.HMAC = r.text(6);
    newestFirst.push_back(std::move(l));
  });
  if (err) return err;
  std::reverse(newestFirst.begin(), newestFirst.end());
  st.recentLogs = std::move(newestFirst);
  return Error::none();
}

namespace {

// Empty `before`: the ticket is no longer blocked, and its row goes.
Error writeBlockRow(SqliteDB& db, std::string_view operationID, std::string_view code, std::string_view before) {
  auto stmt = before.empty()
                  ? db.cached("DELETE FROM ticket_blocks WHERE operation_id = ? AND code = ?")
                  : db.cached("INSERT OR REPLACE INTO ticket_blocks (operation_id, code, status_before) VALUES (?, ?, ?)");
  if (!stmt.ok()) return stmt.error();
  stmt->bind(1, operationID).bind(2, code);
  if (!before.empty()) stmt->bind(3, before);
  return stmt->run();
}

std::vector<const Ticket*> pointersTo(const std::vector<Ticket>& tickets) {
  std::vector<const Ticket*> out;
  out.reserve(tickets.size());
  for (const Ticket& t : tickets) out.push_back(&t);
  return out;
}

// The roster rows of one operation, inside the caller's transaction.
Error writeTicketRows(SqliteDB& db, const std::string& operationID, std::vector<const Ticket*> byCode,
                      const std::string& now) {
  {
    auto del = db.prepare("DELETE FROM tickets WHERE operation_id = ?");
    Error err = del.ok() ? del->bind(1, std::string_view(operationID)).run() : del.error();
    if (err) return err.wrap("clear tickets");
    auto delBlocks = db.prepare("DELETE FROM ticket_blocks WHERE operation_id = ?");
    err = delBlocks.ok() ? delBlocks->bind(1, std::string_view(operationID)).run() : delBlocks.error();
    if (err) return err.wrap("clear ticket blocks");
  }
  auto ins = db.prepare(
      "INSERT INTO tickets (operation_id, code, attendee, email, phone, ticket_type, status, "
      "allowed_gates_json, reentry_allowed, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  if (!ins.ok()) return ins.error().wrap("prepare insert");
  // In the order of the table's key: each row then goes to the end of the
  // tree instead of splitting pages all over it (a large roster arrives in
  // the back office's order).
  std::sort(byCode.begin(), byCode.end(), [](const Ticket* a, const Ticket* b) { return a->Code < b->Code; });
  for (const Ticket* tp : byCode) {
    const Ticket& t = *tp;
    std::string status = toLowerUnicode(trimSpace(t.Status));
    if (status.empty()) status = kTicketUnused;
    const std::string gates = encodeJSONOf(t.AllowedGates);
    ins->reset();
    ins->bind(1, std::string_view(operationID))
        .bind(2, std::string_view(t.Code))
        .bind(3, std::string_view(t.Attendee))
        .bind(4, std::string_view(t.Email))
        .bind(5, std::string_view(t.Phone))
        .bind(6, std::string_view(t.TicketType))
        .bind(7, std::string_view(status))
        .bind(8, std::string_view(gates))
        .bind(9, int64_t{t.ReentryAllowed ? 1 : 0})
        .bind(10, std::string_view(now))
        .bind(11, std::string_view(now));
    if (Error err = ins->run()) return err.wrap("insert ticket " + t.Code);
    if (status == kTicketBlocked && !t.StatusBeforeBlock.empty())
      if (Error err = writeBlockRow(db, operationID, t.Code, t.StatusBeforeBlock))
        return err.wrap("insert ticket block " + t.Code);
  }
  return Error::none();
}

}  // namespace

Error upsertTicketRowsLocked(GateState& st, const std::string& operationID, const std::vector<Ticket>& tickets) {
  if (!st.localDB) return notOpen();
  SqliteDB& db = st.localDB->conn;
  Transaction tx(db);
  if (tx.beginError()) return tx.beginError();
  if (Error err = writeTicketRows(db, operationID, pointersTo(tickets), dbTimestamp(st.now()))) return err;
  return tx.commit();
}

Error replaceOperationRows(SqliteDB& db, const std::string& operationID, const std::vector<Ticket>& tickets,
                           const std::string& now) {
  return replaceOperationRows(db, operationID, pointersTo(tickets), now);
}

Error replaceOperationRows(SqliteDB& db, const std::string& operationID, std::vector<const Ticket*> tickets,
                           const std::string& now) {
  Transaction tx(db);
  if (tx.beginError()) return tx.beginError();
  if (Error err = writeTicketRows(db, operationID, std::move(tickets), now)) return err;
  for (const char* table : {"usage_ledger", "scan_log", "integrity_anchors"}) {
    auto del = db.prepare(std::string("DELETE FROM ") + table);
    Error err = del.ok() ? del->run() : del.error();
    if (err) return err.wrap(std::string("reset ") + table);
  }
  return tx.commit();
}

Error writeTicketStatusRow(SqliteDB& db, std::string_view operationID, std::string_view code, std::string_view status,
                           const Time& at) {
  auto stmt = db.cached("UPDATE tickets SET status = ?, updated_at = ? WHERE operation_id = ? AND code = ?");
  if (!stmt.ok()) return stmt.error();
  const std::string when = dbTimestamp(at);
  return stmt->bind(1, status).bind(2, std::string_view(when)).bind(3, operationID).bind(4, code).run();
}

Error updateTicketStatusLocked(GateState& st, const std::string& operationID, const std::string& code,
                               const std::string& status) {
  if (!st.localDB) return notOpen();
  SqliteDB& db = st.localDB->conn;
  Transaction tx(db);
  if (tx.beginError()) return tx.beginError();
  if (Error err = writeTicketStatusRow(db, operationID, code, status, st.now())) return err;
  return tx.commit();
}

Error updateTicketBlockLocked(GateState& st, const std::string& operationID, const std::string& code,
                              const std::string& status, const std::string& statusBefore) {
  if (!st.localDB) return notOpen();
  SqliteDB& db = st.localDB->conn;
  Transaction tx(db);
  if (tx.beginError()) return tx.beginError();
  if (Error err = writeTicketStatusRow(db, operationID, code, status, st.now())) return err;
  if (Error err = writeBlockRow(db, operationID, code, statusBefore)) return err;
  return tx.commit();
}

bool isUniqueViolation(const Error& err) {
  return err.code() == SQLITE_CONSTRAINT_UNIQUE || err.code() == SQLITE_CONSTRAINT_PRIMARYKEY;
}

}  // namespace wm
