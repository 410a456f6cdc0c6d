// The local SQLite database, local.db in appDir: the roster, the usage ledger
// and the scan log of the current operation, and the chain anchors. This file
// owns the door's connection, the schema, the hydration of the memory tables,
// the roster replacement and the status update; the chained inserts and their
// anchors live with the chains (integrity/chains.h) but use this connection.
//
// Connection contract: the door's connection makes every write and the reads
// done under stateMu, WAL with synchronous=FULL (a committed scan survives a
// power cut), busy timeout 5000 ms, foreign keys on, every transaction BEGIN
// IMMEDIATE. Values are always bound positionally. The other connections only
// read or copy: the checkpointer's (passive checkpoints), a sync pass's
// RosterRead (one read transaction) and the chain checks at start-up.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/state.h"
#include "storage/sqlite.h"

namespace wm {

// Frames the log may hold before the writer is asked to let it start over
// (64 MiB at SQLite's default page size; at a full door, a new start every second or two).
inline constexpr int kWalRestartFrames = 16384;

// Copies the write-ahead log back into local.db from a connection and thread
// of its own. The door's connection never runs these long copies (its
// automatic checkpoint is off): a checkpoint fsyncs the database file and
// would stall every scan waiting on stateMu. This second connection only ever
// runs passive checkpoints, which never wait for or block the door's writes.
//
// A passive checkpoint alone never lets the log start over at a busy door:
// SQLite rewinds it only for a writer that begins while every frame is
// already copied, and the door has always added a commit or two while the
// pass ran. The log grew by about 50 MB a second at 1,000 scans a second, for
// as long as scans came in. So a pass that has copied a log longer than
// kWalRestartFrames syncs the file and asks the writer to copy the few frames
// added since (LocalDB::restartLogIfAsked); its next commit then writes from
// the start of the log again, over blocks the file already has.
class WalCheckpointer {
 public:
  explicit WalCheckpointer(std::string path);
  ~WalCheckpointer();
  WalCheckpointer(const WalCheckpointer&) = delete;
  WalCheckpointer& operator=(const WalCheckpointer&) = delete;

  // True once per request.
  bool takeRestartRequest() { return restartWanted_.exchange(false, std::memory_order_relaxed); }
  void setRestartFramesForTesting(int frames) { restartFrames_.store(frames); }

 private:
  void run();
  std::string path_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::atomic<bool> restartWanted_{false};
  std::atomic<int> restartFrames_;
  std::thread thread_;
};

// The door's connection, held in GateState::localDB, with its checkpointer.
struct LocalDB {
  std::string path;  // the file it was opened from, to notice when it vanishes
  SqliteDB conn;
  // Declared after conn so it stops first; the door's connection then closes
  // last and folds what is left of the log into the file.
  std::unique_ptr<WalCheckpointer> checkpointer;

  // When the checkpointer asks, copies the frames it has not seen, so the
  // next write transaction starts the log over. Only by whoever holds the
  // connection alone (the door's batch writer), outside a transaction. One
  // attempt per request: one that a reader held back waits for the next.
  void restartLogIfAsked();
};

inline constexpr const char* kLocalDBFile = "local.db";
inline constexpr int kLocalDBSchemaVersion = 1;
inline constexpr int kLocalDBBusyTimeoutMs = 5000;
// Hydration reads at most this many scan-log rows, however long the log is.
inline constexpr int64_t kHydrateScanLogLimit = 5000;

// Opens (creating) appDir/local.db with the connection settings and the schema.
Result<std::shared_ptr<LocalDB>> openLocalDB(const std::string& appDir);
// Applies the ten statements and the user_version in one transaction.
Error applyLocalDBSchema(SqliteDB& db);
// The text up to the first line feed, trimmed; the whole text trimmed when
// there is none or the text starts with one.
std::string firstLine(std::string_view text);

// Makes st.localDB usable: drops a handle whose file vanished, opens when none is held.
Error ensureLocalDBOpenLocked(GateState& st) REQUIRES(st.stateMu);
// "SELECT COUNT(*) FROM tickets"; a failed count counts as 0.
int64_t countAllTicketRowsLocked(GateState& st) REQUIRES(st.stateMu);
// "SELECT COUNT(*) FROM tickets WHERE operation_id = ?".
Result<int64_t> countTicketRowsLocked(GateState& st, const std::string& operationID) REQUIRES(st.stateMu);

Error hydrateLocalCachesLocked(GateState& st) REQUIRES(st.stateMu);
Error hydrateTicketsLocked(GateState& st, const std::string& operationID) REQUIRES(st.stateMu);
Error hydrateUsageLedgerLocked(GateState& st, const std::string& operationID) REQUIRES(st.stateMu);
Error hydrateScanLogLocked(GateState& st, const std::string& operationID) REQUIRES(st.stateMu);

// Replaces the operation's roster: all of it or nothing.
Error upsertTicketRowsLocked(GateState& st, const std::string& operationID, const std::vector<Ticket>& tickets)
    REQUIRES(st.stateMu);
// A new operation's rows: its roster replaces any of the same id, and the
// ledger, the scan log and their anchors are emptied, all in one transaction.
// On the door's connection, by a caller that has it to itself (see prepare);
// `now` stamps the rows (dbTimestamp).
// The same from tickets held elsewhere (the memory table), not copied.
Error replaceOperationRows(SqliteDB& db, const std::string& operationID, std::vector<const Ticket*> tickets,
                           const std::string& now);
Error replaceOperationRows(SqliteDB& db, const std::string& operationID, const std::vector<Ticket>& tickets,
                           const std::string& now);
// A code that matches no row is not an error. Its own transaction.
Error updateTicketStatusLocked(GateState& st, const std::string& operationID, const std::string& code,
                               const std::string& status) REQUIRES(st.stateMu);
// The status and what a restore returns the ticket to (empty: not blocked), together. Its own transaction.
Error updateTicketBlockLocked(GateState& st, const std::string& operationID, const std::string& code,
                              const std::string& status, const std::string& statusBefore) REQUIRES(st.stateMu);
// The same statement inside the caller's transaction (the door's batch writer).
Error writeTicketStatusRow(SqliteDB& db, std::string_view operationID, std::string_view code,
                          std::string_view status, const Time& at);

// The roster and the usage ledger of an operation as one moment of local.db,
// read on a connection of its own, each sorted by ticket code. Begun under
// stateMu once the door's staged writes are settled, it sees exactly what
// memory holds then (as a restart would load it); read after the lock is
// released, while the door goes on writing. For the back office's snapshot
// of a large event, whose copy under the lock would keep the door waiting.
class RosterRead {
 public:
  // Settles the door's staged writes and starts the read transaction.
  static Result<std::unique_ptr<RosterRead>> beginLocked(GateState& st) REQUIRES(st.stateMu);
  // Read the moment the read began, row by row: the usage ledger by ticket
  // code, the roster by code (bytewise, the order of the memory tables
  // sorted). The record passed is reused for the next row, so a roster of
  // 100,000 is never held as records.
  Error forEachUsage(const std::string& operationID, const std::function<void(const UsageLedgerEntry&)>& onRow);
  Error forEachTicket(const std::string& operationID, const std::function<void(const Ticket&)>& onRow);

 private:
  SqliteDB db_;
};

// True when SQLite refused a row for a unique constraint or a primary key,
// as its extended result code says (the message is for people).
bool isUniqueViolation(const Error& err);

// Current time in the database's timestamp form: UTC, up to nine fractional digits, Z.
std::string dbTimestamp(const Time& t);

}  // namespace wm
