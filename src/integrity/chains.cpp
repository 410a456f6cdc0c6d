// The chained inserts, the anchors and the start-up verification of the two
// chains; formats and key derivations are described in chains.h. Every SQL
// text here is fixed and takes its values through positional parameters.
#include "integrity/chains.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <future>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "core/random.h"
#include "core/text.h"
#include "integrity/incidents.h"
#include "integrity/labels.h"
#include "integrity/mac.h"
#include "storage/local_db.h"

namespace wm {

namespace {

constexpr char kFieldSep = '\x1f';

constexpr const char* kSelectAnchorSQL =
    "SELECT last_seq, last_chain_hmac FROM integrity_anchors WHERE anchor_name = ?";
constexpr const char* kUpsertAnchorSQL =
    "INSERT INTO integrity_anchors (anchor_name, last_seq, last_chain_hmac, updated_at) VALUES (?, ?, ?, ?) "
    "ON CONFLICT(anchor_name) DO UPDATE SET last_seq = excluded.last_seq, "
    "last_chain_hmac = excluded.last_chain_hmac, updated_at = excluded.updated_at";

// What differs between the two chains; the procedures below are shared.
struct ChainSpec {
  std::string_view name;
  const char* nextSeqSQL;
  const char* insertSQL;
  // All ten columns of the rows with seq in [?1, ?2], seq first, chain_hmac last.
  const char* selectRangeSQL;
  // The chain_hmac of the last row before seq ?1.
  const char* prevOfSQL;
  const char* boundsSQL;  // MIN(seq), MAX(seq), COUNT(*)
  int64_t AppState::*tailSeq;
  std::string AppState::*tailHMAC;
  // The columns of the canonical row text after seq, in order (see chains.h).
  std::array<int, 8> canonicalColumns;
};

constexpr int kChainColumns = 10;

const ChainSpec kLedgerChain{
    kUsageLedgerChain,
    "SELECT COALESCE(MAX(seq), 0) + 1 FROM usage_ledger",
    "INSERT INTO usage_ledger (seq, ledger_id, operation_id, ticket_code, attendee, gate, scanner_id, "
    "scanner_name, counted_at, chain_hmac) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
    "SELECT seq, ledger_id, operation_id, ticket_code, attendee, gate, scanner_id, scanner_name, counted_at, "
    "chain_hmac FROM usage_ledger WHERE seq >= ?1 AND seq <= ?2 ORDER BY seq ASC",
    "SELECT chain_hmac FROM usage_ledger WHERE seq < ?1 ORDER BY seq DESC LIMIT 1",
    "SELECT MIN(seq), MAX(seq), COUNT(*) FROM usage_ledger",
    &AppState::UsageChainTailSeq,
    &AppState::UsageChainTailHMAC,
    {2, 3, 4, 5, 6, 7, 8, 1},
};

const ChainSpec kScanChain{
    kScanLogChain,
    "SELECT COALESCE(MAX(seq), 0) + 1 FROM scan_log",
    "INSERT INTO scan_log (seq, operation_id, scan_time, code, attendee, gate, device, result, entry_hmac, "
    "chain_hmac) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
    "SELECT seq, operation_id, scan_time, code, attendee, gate, device, result, entry_hmac, chain_hmac "
    "FROM scan_log WHERE seq >= ?1 AND seq <= ?2 ORDER BY seq ASC",
    "SELECT chain_hmac FROM scan_log WHERE seq < ?1 ORDER BY seq DESC LIMIT 1",
    "SELECT MIN(seq), MAX(seq), COUNT(*) FROM scan_log",
    &AppState::ScanLogChainTailSeq,
    &AppState::ScanLogChainTailHMAC,
    {1, 2, 3, 4, 5, 6, 7, 8},
};

// 2 * kMACSize lower-case hex digits into raw bytes; false for anything else.
// By table: MAC digits are random, so a branch per digit would mostly guess wrong.
bool lowerHexInto(std::string_view hex, unsigned char (&out)[kMACSize]) {
  static constexpr auto kValue = [] {
    std::array<uint8_t, 256> t{};
    t.fill(0xff);
    for (int d = 0; d < 10; ++d) t['0' + d] = static_cast<uint8_t>(d);
    for (int d = 0; d < 6; ++d) t['a' + d] = static_cast<uint8_t>(10 + d);
    return t;
  }();
  if (hex.size() != 2 * kMACSize) return false;
  uint8_t bad = 0;
  for (size_t i = 0; i < kMACSize; ++i) {
    const uint8_t hi = kValue[static_cast<unsigned char>(hex[2 * i])];
    const uint8_t lo = kValue[static_cast<unsigned char>(hex[2 * i + 1])];
    bad |= (hi | lo) & 0xf0;
    out[i] = static_cast<unsigned char>(hi << 4 | (lo & 0x0f));
  }
  return bad == 0;
}

bool dbOpen(const GateState& st) REQUIRES(st.stateMu) { return st.localDB && st.localDB->conn.isOpen(); }

std::string joinFields(std::initializer_list<std::string_view> fields) {
  size_t n = fields.size();
  for (auto f : fields) n += f.size();
  std::string out;
  out.reserve(n);
  bool first = true;
  for (auto f : fields) {
    if (!first) out += kFieldSep;
    first = false;
    out += f;
  }
  return out;
}

// The one place the chain MAC's message is put together.
std::string chainMAC(HmacSHA256& keyed, std::string_view chainName, std::string_view prevMAC,
                     std::string_view rowText) {
  return keyed.mac({chainName, "|", prevMAC, "|", rowText});
}

// Where a chain's next row goes: the seq and MAC (raw) of its last row, read
// once per transaction and then carried in memory from row to row.
struct ChainCursor {
  bool loaded = false;
  int64_t seq = 0;
  std::string prev;     // raw
  std::string prevHex;  // as stored
};

Error loadCursor(SqliteDB& db, const ChainSpec& c, ChainCursor& cur) {
  if (cur.loaded) return Error::none();
  const std::string name(c.name);
  auto prev = loadChainTail(db, c.name);
  if (!prev.ok()) return prev.error();
  auto q = db.cached(c.nextSeqSQL);
  if (!q.ok()) return q.error().wrap("next " + name + " seq");
  auto r = q->step();
  if (!r.ok()) return r.error().wrap("next " + name + " seq");
  if (!*r) return Error::io("next " + name + " seq: no row");
  cur.seq = q->int64(0) - 1;
  cur.prev = std::move(*prev);
  cur.loaded = true;
  return Error::none();
}

// Inserts one row after the cursor, inside the caller's transaction, and
// moves the cursor past it. `bindRow` binds every column of the chain's insert
// for the given seq and chain MAC (hex); `rowText` gives the canonical text
// for a seq. The anchor is the caller's to write.
template <class RowText, class BindRow>
Error insertAfter(SqliteDB& db, const ChainSpec& c, std::string_view chainKey, ChainCursor& cur, RowText rowText,
                  BindRow bindRow, bool mustAffectOneRow) {
  if (Error err = loadCursor(db, c, cur)) return err;
  const int64_t seq = cur.seq + 1;
  std::string mac = computeChainHMAC(chainKey, c.name, cur.prev, rowText(seq));
  std::string macHex = hexEncode(mac);
  {
    auto ins = db.cached(c.insertSQL);
    if (!ins.ok()) return ins.error().wrap("insert " + std::string(c.name));
    bindRow(*ins, seq, macHex);
    if (Error err = ins->run()) return err.wrap("insert " + std::string(c.name));
  }
  if (mustAffectOneRow && sqlite3_changes(db.handle()) != 1) return Error::io("usage ledger insert affected 0 rows");
  cur.seq = seq;
  cur.prev = std::move(mac);
  cur.prevHex = std::move(macHex);
  return Error::none();
}

Error insertLedgerRow(SqliteDB& db, std::string_view chainKey, ChainCursor& cur, const std::string& operationID,
                      const UsageLedgerEntry& e) {
  return insertAfter(
      db, kLedgerChain, chainKey, cur, [&](int64_t seq) { return canonicalUsageLedgerBody(seq, operationID, e); },
      [&](Stmt& s, int64_t seq, const std::string& macHex) {
        s.bind(1, seq)
            .bind(2, e.ID)
            .bind(3, operationID)
            .bind(4, e.TicketCode)
            .bind(5, e.Attendee)
            .bind(6, e.Gate)
            .bind(7, e.ScannerID)
            .bind(8, e.ScannerName)
            .bind(9, e.CountedAt)
            .bind(10, macHex);
      },
      true);
}

Error insertScanLogRow(SqliteDB& db, std::string_view chainKey, ChainCursor& cur, const std::string& operationID,
                       const ScanLog& e) {
  return insertAfter(
      db, kScanChain, chainKey, cur, [&](int64_t seq) { return canonicalScanLogBody(seq, operationID, e); },
      [&](Stmt& s, int64_t seq, const std::string& macHex) {
        s.bind(1, seq)
            .bind(2, operationID)
            .bind(3, e.Time)
            .bind(4, e.Code)
            .bind(5, e.Attendee)
            .bind(6, e.Gate)
            .bind(7, e.Device)
            .bind(8, e.Result)
            .bind(9, e.HMAC)
            .bind(10, macHex);
      },
      false);
}

// One row of its own transaction, outside the door's batches.
template <class Insert>
Error chainedInsertLocked(GateState& st, const ChainSpec& c, Insert insert) REQUIRES(st.stateMu) {
  if (!dbOpen(st)) return Error::io("local DB not open");
  SqliteDB& db = st.localDB->conn;
  Transaction tx(db);
  if (tx.beginError()) return tx.beginError();
  ChainCursor cur;
  if (Error err = insert(db, chainHMACKey(st), cur)) return err;
  if (Error err = updateAnchorRow(db, c.name, cur.seq, cur.prevHex, st.now())) return err;
  if (Error err = tx.commit()) return err.wrap("commit " + std::string(c.name));
  // The mirror never runs ahead of what is on disk (a longer mirror reads as
  // rows cut off the end at the next start).
  st.appState.*c.tailSeq = cur.seq;
  st.appState.*c.tailHMAC = cur.prevHex;
  return Error::none();
}

// The first problem of one chain, if any: incident kind and detail.
using Finding = std::optional<std::pair<std::string, std::string>>;

// What reading a run of a chain's rows found.
struct RangeCheck {
  Finding finding;   // the first problem in the run
  int64_t last = 0;  // seq of its last row (0: none read)
  std::string prev;  // that row's MAC, raw
};

// The canonical row text (chains.h) into `out`, built from the row's own
// columns: start-up reads every row of both chains, so no record per row.
void canonicalRowText(std::string& out, const Stmt& r, const ChainSpec& c, int64_t seq) {
  char digits[24];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, seq);
  out.assign(digits, end);
  for (int col : c.canonicalColumns) {
    out += kFieldSep;
    out += r.view(col);
  }
}

// Reads the rows with seq in [from, to] in order and checks each row's MAC
// against the one computed from its text and `prev`, the raw MAC of the row
// before the run (empty for the first row of the chain). Without a key only
// the first row is looked at: there is nothing to check the rest against.
RangeCheck checkRange(SqliteDB& db, const ChainSpec& c, HmacSHA256* keyed, int64_t from, int64_t to,
                      std::string prev) {
  const std::string name(c.name);
  RangeCheck out;
  auto q = db.prepare(c.selectRangeSQL);
  if (!q.ok()) {
    out.finding = std::make_pair(name + "_query_failed", q.error().message());
    return out;
  }
  q->bind(1, from).bind(2, to);
  std::string rowText;
  unsigned char stored[kMACSize];
  for (;;) {
    auto r = q->step();
    if (!r.ok()) {
      out.finding = std::make_pair(name + "_iter_failed", r.error().message());
      return out;
    }
    if (!*r) break;
    for (int col = 0; col < kChainColumns; ++col)
      if (q->isNull(col)) {
        out.finding = std::make_pair(name + "_scan_failed", "column " + std::to_string(col) + " is NULL");
        return out;
      }
    const int64_t seq = q->int64(0);
    if (!keyed) return out;
    canonicalRowText(rowText, *q, c, seq);
    std::string expected = chainMAC(*keyed, c.name, prev, rowText);
    // Only the lower-case hex of the expected MAC matches, as a text compare would have it.
    if (!lowerHexInto(q->view(kChainColumns - 1), stored) ||
        !constantTimeEqual(std::string_view(reinterpret_cast<const char*>(stored), kMACSize), expected)) {
      out.finding = std::make_pair(name + "_chain_mismatch", "seq=" + std::to_string(seq));
      return out;
    }
    prev = std::move(expected);
    out.last = seq;
  }
  out.prev = std::move(prev);
  return out;
}

// Below this many rows a chain is read in one go; above it, in as many runs
// as there are cores (at most kMaxVerifyRuns), each on a connection of its own.
// Each row is checked against the MAC stored in the row before it, so the runs
// are independent, and a run found sound ends in exactly the MAC the next run
// starts from: together they check what one pass would, and the first problem
// in seq order is the one reported.
constexpr int64_t kRowsPerVerifyRun = 20'000;
constexpr unsigned kMaxVerifyRuns = 4;
std::atomic<int64_t> rowsPerVerifyRun{kRowsPerVerifyRun};

RangeCheck checkChain(SqliteDB& db, const std::string& dbPath, const ChainSpec& c, const std::string& key) {
  std::optional<HmacSHA256> keyed;
  if (!key.empty()) keyed.emplace(key);
  int64_t lo = 0, hi = 0, count = 0;
  {
    auto q = db.prepare(c.boundsSQL);
    if (!q.ok()) return {std::make_pair(std::string(c.name) + "_query_failed", q.error().message()), 0, {}};
    auto r = q->step();
    if (!r.ok()) return {std::make_pair(std::string(c.name) + "_iter_failed", r.error().message()), 0, {}};
    if (!*r || q->isNull(0)) return {};
    lo = q->int64(0);
    hi = q->int64(1);
    count = q->int64(2);
  }
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const int64_t runs = std::min<int64_t>({static_cast<int64_t>(std::min(cores, kMaxVerifyRuns)),
                                          count / rowsPerVerifyRun.load() + 1, hi - lo + 1});
  if (!keyed || runs <= 1 || dbPath.empty()) return checkRange(db, c, keyed ? &*keyed : nullptr, lo, hi, {});

  // Runs split by seq, not by row count: seq has no holes unless rows were removed.
  const int64_t span = (hi - lo) / runs + 1;
  std::vector<std::future<RangeCheck>> later;
  for (int64_t i = 1; i < runs; ++i) {
    const int64_t from = lo + i * span;
    const int64_t to = i + 1 == runs ? hi : from + span - 1;
    if (from > hi) break;
    later.push_back(std::async(std::launch::async, [&c, &dbPath, &key, from, to]() -> RangeCheck {
      SqliteDB own;
      if (Error err = own.open(dbPath)) return {std::make_pair(std::string(c.name) + "_query_failed", err.message()), 0, {}};
      std::string prev;
      {
        auto q = own.prepare(c.prevOfSQL);
        if (!q.ok()) return {std::make_pair(std::string(c.name) + "_query_failed", q.error().message()), 0, {}};
        q->bind(1, from);
        auto r = q->step();
        if (!r.ok()) return {std::make_pair(std::string(c.name) + "_iter_failed", r.error().message()), 0, {}};
        // A stored MAC that is not hex fails its own row in the run before.
        unsigned char raw[kMACSize];
        if (*r && lowerHexInto(q->view(0), raw)) prev.assign(reinterpret_cast<const char*>(raw), kMACSize);
      }
      HmacSHA256 runKey(key);
      return checkRange(own, c, &runKey, from, to, std::move(prev));
    }));
  }
  RangeCheck result = checkRange(db, c, &*keyed, lo, lo + span - 1, {});
  for (auto& f : later) {
    RangeCheck next = f.get();
    if (result.finding) continue;  // the earlier problem stands; the rest are only waited for
    if (next.finding || next.last != 0) result = std::move(next);
  }
  return result;
}

Finding verifyChain(GateState& st, SqliteDB& db, const ChainSpec& c, const std::string& key) REQUIRES(st.stateMu) {
  const std::string name(c.name);
  RangeCheck checked = checkChain(db, st.localDB->path, c, key);
  if (checked.finding || key.empty()) return checked.finding;
  const int64_t last = checked.last;
  const std::string& prev = checked.prev;

  const int64_t mirrorSeq = st.appState.*c.tailSeq;
  const std::string& mirrorMAC = st.appState.*c.tailHMAC;
  const std::string drift = "dpapi_seq=" + std::to_string(mirrorSeq) + " db_seq=" + std::to_string(last);
  if (mirrorSeq <= 0) return std::nullopt;
  // Rows missing at the end: the mirror remembers a longer chain.
  if (mirrorSeq > last) return std::make_pair(name + "_anchor_drift", drift);
  // Same length but another tail: the end was replaced.
  if (mirrorSeq == last && !mirrorMAC.empty() && !prev.empty() && !constantTimeEqual(hexEncode(prev), mirrorMAC))
    return std::make_pair(name + "_anchor_drift", drift);
  // The table ahead of the mirror is a stop between a commit and the next protected save.
  return std::nullopt;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string deriveMachineLogKey(const std::string& seedHex, const std::string& machineHash) {
  const std::string seed = trimSpace(seedHex);
  const std::string hash = trimSpace(machineHash);
  std::string k(kMachineLogKeyLabel);
  k += seed;
  std::string out = hmacSHA256(k, {kMachineLabel, hash});
  secureZero(k);
  return out;
}

std::string deriveEventLogHMACKey(const std::string& eventLogKey, const std::string& machineHash) {
  std::string k(kEventLogKeyLabel);
  k += trimSpace(eventLogKey);
  std::string out = hmacSHA256(k, {kMachineLabel, trimSpace(machineHash)});
  secureZero(k);
  return out;
}

std::string activeLogHMACKey(const GateState& st) {
  if (!trimSpace(st.currentEvent.LogHMACKey).empty())
    return deriveEventLogHMACKey(st.currentEvent.LogHMACKey, st.appState.Account.MachineHash);
  return st.logHMACKey;
}

std::string chainHMACKey(const GateState& st) {
  const std::string seed = trimSpace(st.appState.LogHMACSeed);
  const std::string hash = trimSpace(st.appState.Account.MachineHash);
  if (seed.empty() || hash.empty()) return {};
  const std::string eventKey = trimSpace(st.currentEvent.LogHMACKey);
  std::string k(kChainKeyLabel);
  k += seed;
  std::string out = eventKey.empty() ? hmacSHA256(k, {kMachineLabel, hash})
                                     : hmacSHA256(k, {kMachineLabel, hash, kEventLabel, eventKey});
  secureZero(k);
  return out;
}

std::string canonicalUsageLedgerBody(int64_t seq, std::string_view operationID, const UsageLedgerEntry& e) {
  const std::string s = std::to_string(seq);
  return joinFields({s, operationID, e.TicketCode, e.Attendee, e.Gate, e.ScannerID, e.ScannerName, e.CountedAt, e.ID});
}

std::string canonicalScanLogBody(int64_t seq, std::string_view operationID, const ScanLog& e) {
  const std::string s = std::to_string(seq);
  return joinFields({s, operationID, e.Time, e.Code, e.Attendee, e.Gate, e.Device, e.Result, e.HMAC});
}

std::string computeChainHMAC(std::string_view chainKey, std::string_view chainName, std::string_view prevMAC,
                             std::string_view rowText) {
  if (chainKey.empty()) return {};
  HmacSHA256 keyed(chainKey);
  return chainMAC(keyed, chainName, prevMAC, rowText);
}

std::string computeLogHMACWithKey(std::string_view logKey, const ScanLog& e) {
  return hexEncode(
      hmacSHA256(logKey, {e.Time, "|", e.Code, "|", e.Attendee, "|", e.Gate, "|", e.Device, "|", e.Result}));
}

std::string computeLogHMAC(const GateState& st, const ScanLog& e) {
  std::string key = activeLogHMACKey(st);
  std::string mac = computeLogHMACWithKey(key, e);
  secureZero(key);
  return mac;
}

Result<std::string> hexDecodeStrict(std::string_view hex) {
  if (hex.size() % 2 != 0) return Error::invalid("odd length hex");
  std::string out(hex.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); ++i) {
    const int hi = hexDigit(hex[2 * i]);
    const int lo = hexDigit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return Error::invalid("invalid hex character");
    out[i] = static_cast<char>(hi << 4 | lo);
  }
  return out;
}

Result<AnchorRow> loadAnchorRow(SqliteDB& db, std::string_view chainName) {
  auto q = db.cached(kSelectAnchorSQL);
  if (!q.ok()) return q.error().wrap("read anchor");
  q->bind(1, chainName);
  auto r = q->step();
  if (!r.ok()) return r.error().wrap("read anchor");
  AnchorRow row;
  if (*r) {
    row.lastSeq = q->int64(0);
    row.lastChainHMAC = q->text(1);
  }
  return row;
}

Result<std::string> loadChainTail(SqliteDB& db, std::string_view chainName) {
  auto a = loadAnchorRow(db, chainName);
  if (!a.ok()) return a.error();
  auto decoded = hexDecodeStrict(a->lastChainHMAC);
  // An undecodable tail starts the next row on an empty previous MAC; the
  // verification at the next start then names the row.
  return decoded.ok() ? std::move(*decoded) : std::string();
}

Error updateAnchorRow(SqliteDB& db, std::string_view chainName, int64_t seq, std::string_view chainHMACHex,
                      const Time& now) {
  auto q = db.cached(kUpsertAnchorSQL);
  if (!q.ok()) return q.error().wrap("write anchor");
  q->bind(1, chainName).bind(2, seq).bind(3, chainHMACHex).bind(4, formatRFC3339Nano(now.utc()));
  return q->run().wrap("write anchor");
}

Error insertUsageLedgerEntryLocked(GateState& st, const std::string& operationID, const UsageLedgerEntry& e) {
  return chainedInsertLocked(st, kLedgerChain, [&](SqliteDB& db, std::string_view key, ChainCursor& cur) {
    return insertLedgerRow(db, key, cur, operationID, e);
  });
}

Error insertScanLogEntryLocked(GateState& st, const std::string& operationID, const ScanLog& e) {
  return chainedInsertLocked(st, kScanChain, [&](SqliteDB& db, std::string_view key, ChainCursor& cur) {
    return insertScanLogRow(db, key, cur, operationID, e);
  });
}

Error writeStagedRows(SqliteDB& db, std::string_view chainKey, const Time& at, const std::vector<StagedRows>& rows,
                      BatchWritten& out) {
  // A writer that left halfway (an exception) must not have its rows committed with ours.
  if (!sqlite3_get_autocommit(db.handle())) db.execRaw("ROLLBACK").ignore();
  if (Error err = db.execRaw("BEGIN IMMEDIATE")) return err;
  ChainCursor ledger, scans;
  std::vector<bool> alreadyCounted(rows.size(), false);
  auto write = [&]() -> Error {
    for (size_t i = 0; i < rows.size(); ++i) {
      const StagedRows& r = rows[i];
      // The ledger row first: should the disk already hold the ticket, the
      // failed insert leaves nothing behind and the scan's other rows change.
      if (r.ledger) {
        Error err = insertLedgerRow(db, chainKey, ledger, r.operationID, *r.ledger);
        if (err && !isUniqueViolation(err)) return err;
        alreadyCounted[i] = !err.ok();
      }
      if (!r.ticketCode.empty() && !alreadyCounted[i])
        if (Error err = writeTicketStatusRow(db, r.operationID, r.ticketCode, r.ticketStatus, at))
          return err.wrap("ticket status");
      const std::optional<ScanLog>& log = alreadyCounted[i] ? r.logIfAlreadyCounted : r.log;
      if (log)
        if (Error err = insertScanLogRow(db, chainKey, scans, r.operationID, *log)) return err;
    }
    for (auto [c, cur] : {std::pair{&kLedgerChain, &ledger}, std::pair{&kScanChain, &scans}})
      if (cur->loaded && cur->seq > 0)
        if (Error err = updateAnchorRow(db, c->name, cur->seq, cur->prevHex, at)) return err;
    return db.execRaw("COMMIT");
  };
  Error err = write();
  if (err) {
    // A failed statement may have ended the transaction already (a full disk);
    // a failed COMMIT may leave it open. Either way none of it may stay.
    if (!sqlite3_get_autocommit(db.handle())) db.execRaw("ROLLBACK").ignore();
    return err;
  }
  if (ledger.loaded) {
    out.ledgerTailSeq = ledger.seq;
    out.ledgerTailHMAC = ledger.prevHex;
  }
  if (scans.loaded) {
    out.scanTailSeq = scans.seq;
    out.scanTailHMAC = scans.prevHex;
  }
  out.alreadyCounted = std::move(alreadyCounted);
  return Error::none();
}

void rememberScanLogLocked(GateState& st, const ScanLog& e) {
  st.recentLogs.push_back(e);
  // A deque drops from the front in place; the kept entries are never copied.
  while (st.recentLogs.size() > kRecentLogsCap) st.recentLogs.pop_front();
}

Error appendScanLogLocked(GateState& st, ScanLog e) {
  if (trimSpace(e.HMAC).empty()) e.HMAC = computeLogHMAC(st, e);
  rememberScanLogLocked(st, e);
  if (!dbOpen(st) || trimSpace(st.currentEvent.ID).empty()) return Error::none();
  if (Error err = insertScanLogEntryLocked(st, st.currentEvent.ID, e)) {
    recordIntegrityIncidentLocked(st, "local_db_scan_log_insert_failed", err.message());
    return err;
  }
  return Error::none();
}

void setRowsPerVerifyRunForTesting(int64_t rows) { rowsPerVerifyRun = rows > 0 ? rows : kRowsPerVerifyRun; }

void verifyChainsOnLoadLocked(GateState& st) {
  if (!dbOpen(st)) return;
  SqliteDB& db = st.localDB->conn;
  std::string key = chainHMACKey(st);
  for (const ChainSpec* c : {&kLedgerChain, &kScanChain}) {
    // The statement is finished before the incident is recorded.
    if (Finding f = verifyChain(st, db, *c, key)) recordIntegrityIncidentLocked(st, f->first, f->second);
  }
  secureZero(key);
  refreshChainMirrorsLocked(st);
}

void refreshChainMirrorsLocked(GateState& st) {
  if (!dbOpen(st)) return;
  for (const ChainSpec* c : {&kLedgerChain, &kScanChain}) {
    auto a = loadAnchorRow(st.localDB->conn, c->name);
    if (!a.ok()) continue;
    st.appState.*c->tailSeq = a->lastSeq;
    st.appState.*c->tailHMAC = a->lastChainHMAC;
  }
}

}  // namespace wm
