// Hash chains over the usage ledger and the scan log, and the scan-entry MACs.
// Each chained row carries a MAC over its own text and the MAC of the row
// before it, and the chain's tail is kept twice (in local.db and, as a mirror,
// in the protected store), so that editing, removing or inserting rows outside
// the program is found at the next start. Entry MACs travel with each scan to
// the back office, which checks them with the same event-level log key.
//
// Keys (HMAC-SHA256, 32 bytes; labels in integrity/labels.h; "trimmed" = white
// space removed at both ends):
//   chain key        K = kChainKeyLabel ‖ trimmed seed
//                    M = kMachineLabel ‖ trimmed machine hash
//                        [‖ kEventLabel ‖ trimmed event log key, when that is not blank]
//                    none unless trimmed seed and trimmed machine hash are both non-empty
//   machine log key  K = kMachineLogKeyLabel ‖ trimmed seed,  M = kMachineLabel ‖ trimmed machine hash
//   event log key    K = kEventLogKeyLabel ‖ trimmed event log key,  M as above
//   active log key   the event log key when the current event's log key is not blank, else the
//                    machine log key (derived once per process into GateState::logHMACKey)
//
// Canonical row text: the fields as text joined by 0x1F, seq in plain decimal.
//   usage_ledger: seq, operation_id, ticket_code, attendee, gate, scanner_id, scanner_name,
//                 counted_at, ledger_id
//   scan_log:     seq, operation_id, scan_time, code, attendee, gate, device, result, entry_hmac
//
// Chain MAC of a row: HMAC(chain key, chain name ‖ "|" ‖ previous row's MAC as raw bytes
// (nothing for the first row) ‖ "|" ‖ canonical row text), stored as 64 lower-case hex
// characters in chain_hmac; the empty text when there is no chain key.
//
// Entry MAC: HMAC(active log key, time|code|attendee|gate|device|result) as lower-case hex.
// The ticket type is deliberately not covered (the database does not keep it).
//
// Invariants kept by the inserts: seq grows by one per row from 1; the anchor row in
// integrity_anchors names the last row's seq and MAC; the previous MAC of a new row is
// read from the anchor once per transaction and carried in memory from row to row; the
// in-memory mirror is moved only after the commit and reaches the protected store with
// its next save.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/records.h"
#include "core/state.h"
#include "storage/sqlite.h"

namespace wm {

inline constexpr std::string_view kUsageLedgerChain = "usage_ledger";
inline constexpr std::string_view kScanLogChain = "scan_log";

// --- keys (raw bytes) ---
// The machine-level log key (`logHMACKey`); always exists.
std::string deriveMachineLogKey(const std::string& seedHex, const std::string& machineHash);
std::string deriveEventLogHMACKey(const std::string& eventLogKey, const std::string& machineHash);
std::string activeLogHMACKey(const GateState& st) REQUIRES(st.stateMu);
// Empty when there is no chain key.
std::string chainHMACKey(const GateState& st) REQUIRES(st.stateMu);

// --- MACs and row texts ---
std::string canonicalUsageLedgerBody(int64_t seq, std::string_view operationID, const UsageLedgerEntry& e);
// `e.HMAC` is the entry MAC; `e.TicketType` is not part of the text.
std::string canonicalScanLogBody(int64_t seq, std::string_view operationID, const ScanLog& e);
// Raw MAC bytes; empty when `chainKey` is empty.
std::string computeChainHMAC(std::string_view chainKey, std::string_view chainName, std::string_view prevMAC,
                             std::string_view rowText);
// Entry MAC under the active log key, lower-case hex. `e.HMAC` and `e.TicketType` are ignored.
std::string computeLogHMAC(const GateState& st, const ScanLog& e) REQUIRES(st.stateMu);
// The same under a given key: what the back office recomputes with the event-level log key.
std::string computeLogHMACWithKey(std::string_view logKey, const ScanLog& e);

// Two hex digits per byte (either case); empty gives empty; anything else is an error.
Result<std::string> hexDecodeStrict(std::string_view hex);

// --- chained inserts ---
// Appends one ledger row under `operationID` (e.EventID is not stored). A second entry for
// the same operation and ticket fails with SQLite's unique-constraint error.
Error insertUsageLedgerEntryLocked(GateState& st, const std::string& operationID, const UsageLedgerEntry& e)
    REQUIRES(st.stateMu);
// Appends one scan-log row under `operationID`; e.HMAC is stored as entry_hmac.
Error insertScanLogEntryLocked(GateState& st, const std::string& operationID, const ScanLog& e) REQUIRES(st.stateMu);
// Adds the entry to recentLogs, keeping at most kRecentLogsCap.
void rememberScanLogLocked(GateState& st, const ScanLog& e) REQUIRES(st.stateMu);
// What one scan leaves for local.db: staged under stateMu while the scan is
// decided, written with its batch by the batch writer without the lock
// (admission/scan_batch.h).
struct StagedRows {
  std::string operationID;
  std::optional<UsageLedgerEntry> ledger;  // a first admission
  std::string ticketCode, ticketStatus;    // a status change (ticketCode empty: none)
  std::optional<ScanLog> log;
  // The log row written instead when the ledger on disk already holds the
  // ticket (a row memory did not know): the ledger wins, the scan is refused.
  std::optional<ScanLog> logIfAlreadyCounted;
};

// Where a batch's write left each chain (seq 0: the chain got no row), and
// which of its scans found their ticket already in the ledger on disk.
struct BatchWritten {
  int64_t ledgerTailSeq = 0, scanTailSeq = 0;
  std::string ledgerTailHMAC, scanTailHMAC;
  std::vector<bool> alreadyCounted;  // one per row, in order
};

// Writes a batch's staged rows (ledger rows, ticket statuses, scan-log rows,
// in order) and both anchors in one transaction and commits it. The caller
// holds the connection alone as the batch writer, not stateMu. Each chain's
// tail is read once, inside the transaction, and carried in memory from row
// to row. Any failure rolls the whole transaction back and leaves `out` as it was.
Error writeStagedRows(SqliteDB& db, std::string_view chainKey, const Time& at, const std::vector<StagedRows>& rows,
                      BatchWritten& out);
// Adds the entry to recentLogs (computing its entry MAC when blank), then to local.db when a
// database and an event exist. A failed insert is recorded as an incident and returned; the
// in-memory entry stays.
Error appendScanLogLocked(GateState& st, ScanLog e) REQUIRES(st.stateMu);

// --- anchors ---
struct AnchorRow {
  int64_t lastSeq = 0;
  std::string lastChainHMAC;
};
// A missing row reads as sequence 0 and an empty MAC.
Result<AnchorRow> loadAnchorRow(SqliteDB& db, std::string_view chainName);
// The previous MAC for the next row, read inside the caller's transaction. A missing row,
// an empty or an undecodable MAC all give the empty MAC.
Result<std::string> loadChainTail(SqliteDB& db, std::string_view chainName);
Error updateAnchorRow(SqliteDB& db, std::string_view chainName, int64_t seq, std::string_view chainHMACHex,
                      const Time& now);

// --- start-up ---
// Sets the in-memory mirror of both chains' tails from the database's anchors.
void refreshChainMirrorsLocked(GateState& st) REQUIRES(st.stateMu);
// Recomputes both chains against the protected mirror and records an incident per chain
// for its first problem; then the mirror follows the database's anchors.
void verifyChainsOnLoadLocked(GateState& st) REQUIRES(st.stateMu);
// Long chains are checked in parallel runs of at least this many rows (0
// restores the default), so tests can reach the split with a short chain.
void setRowsPerVerifyRunForTesting(int64_t rows);

}  // namespace wm
