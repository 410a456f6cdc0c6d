// The chained inserts, the anchors and the start-up verification of the two
// chains; formats and key derivations are described in chains.h. Every SQL
// text here is fixed and takes its values through positional parameters.
#include "integrity/chains.h"

#include <optional>
#include <utility>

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
  const char* selectAllSQL;  // all ten columns, seq first, chain_hmac last
  int64_t AppState::*tailSeq;
  std::string AppState::*tailHMAC;
  // Canonical text of a row of selectAllSQL.
  std::string (*rowText)(const Stmt& row, int64_t seq);
};

constexpr int kChainColumns = 10;

std::string ledgerRowText(const Stmt& r, int64_t seq) {
  UsageLedgerEntry e;
  e.ID = r.text(1);
  e.TicketCode = r.text(3);
  e.Attendee = r.text(4);
  e.Gate = r.text(5);
  e.ScannerID = r.text(6);
  e.ScannerName = r.text(7);
  e.CountedAt = r.text(8);
  return canonicalUsageLedgerBody(seq, r.text(2), e);
}

std::string scanLogRowText(const Stmt& r, int64_t seq) {
  ScanLog e;
  e.Time = r.text(2);
  e.Code = r.text(3);
  e.Attendee = r.text(4);
  e.Gate = r.text(5);
  e.Device = r.text(6);
  e.Result = r.text(7);
  e.HMAC = r.text(8);
  return canonicalScanLogBody(seq, r.text(1), e);
}

const ChainSpec kLedgerChain{
    kUsageLedgerChain,
    "SELECT COALESCE(MAX(seq), 0) + 1 FROM usage_ledger",
    "INSERT INTO usage_ledger (seq, ledger_id, operation_id, ticket_code, attendee, gate, scanner_id, "
    "scanner_name, counted_at, chain_hmac) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
    "SELECT seq, ledger_id, operation_id, ticket_code, attendee, gate, scanner_id, scanner_name, counted_at, "
    "chain_hmac FROM usage_ledger ORDER BY seq ASC",
    &AppState::UsageChainTailSeq,
    &AppState::UsageChainTailHMAC,
    ledgerRowText,
};

const ChainSpec kScanChain{
    kScanLogChain,
    "SELECT COALESCE(MAX(seq), 0) + 1 FROM scan_log",
    "INSERT INTO scan_log (seq, operation_id, scan_time, code, attendee, gate, device, result, entry_hmac, "
    "chain_hmac) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
    "SELECT seq, operation_id, scan_time, code, attendee, gate, device, result, entry_hmac, chain_hmac "
    "FROM scan_log ORDER BY seq ASC",
    &AppState::ScanLogChainTailSeq,
    &AppState::ScanLogChainTailHMAC,
    scanLogRowText,
};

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

// The shared procedure of both chained inserts. `bindRow` binds every column
// of the chain's insert for the given seq and chain MAC (hex); `rowText` gives
// the canonical text for a seq.
template <class RowText, class BindRow>
Error chainedInsertLocked(GateState& st, const ChainSpec& c, RowText rowText, BindRow bindRow, bool mustAffectOneRow)
    REQUIRES(st.stateMu) {
  if (!dbOpen(st)) return Error::io("local DB not open");
  SqliteDB& db = st.localDB->conn;
  std::string name(c.name);
  // Inside an open scan batch this is a savepoint: the row becomes durable
  // with the batch, and a failed insert undoes only itself.
  Transaction tx(db, Transaction::kJoinBatch);
  if (tx.beginError()) return tx.beginError();

  auto prev = loadChainTail(db, c.name);
  if (!prev) return prev.error();

  int64_t seq = 0;
  {
    auto q = db.cached(c.nextSeqSQL);
    if (!q) return q.error().wrap("next " + name + " seq");
    auto r = q->step();
    if (!r) return r.error().wrap("next " + name + " seq");
    if (!*r) return Error::io("next " + name + " seq: no row");
    seq = q->int64(0);
  }

  const std::string macHex = hexEncode(computeChainHMAC(chainHMACKey(st), c.name, *prev, rowText(seq)));

  {
    auto ins = db.cached(c.insertSQL);
    if (!ins) return ins.error().wrap("insert " + name);
    bindRow(*ins, seq, macHex);
    if (Error err = ins->run()) return err.wrap("insert " + name);
  }
  if (mustAffectOneRow && sqlite3_changes(db.handle()) != 1) return Error::io("usage ledger insert affected 0 rows");
  if (Error err = updateAnchorRow(db, c.name, seq, macHex, st.now())) return err;
  const bool inBatch = tx.inBatch();
  if (Error err = tx.commit()) return err.wrap("commit " + name);

  // The mirror never runs ahead of what is on disk (a longer mirror reads as
  // rows cut off the end at the next start); a batch's owner sets it after
  // the batch commits.
  if (!inBatch) {
    st.appState.*c.tailSeq = seq;
    st.appState.*c.tailHMAC = macHex;
  }
  return Error::none();
}

// The first problem of one chain, if any: incident kind and detail.
using Finding = std::optional<std::pair<std::string, std::string>>;

Finding verifyChain(GateState& st, SqliteDB& db, const ChainSpec& c, const std::string& key) REQUIRES(st.stateMu) {
  const std::string name(c.name);
  // Keyed once for the whole table: start-up reads every row of both chains.
  std::optional<HmacSHA256> keyed;
  if (!key.empty()) keyed.emplace(key);
  auto q = db.prepare(c.selectAllSQL);
  if (!q) return std::make_pair(name + "_query_failed", q.error().message());

  std::string prev;  // raw bytes
  int64_t last = 0;
  for (;;) {
    auto r = q->step();
    if (!r) return std::make_pair(name + "_iter_failed", r.error().message());
    if (!*r) break;
    for (int col = 0; col < kChainColumns; ++col)
      if (q->isNull(col)) return std::make_pair(name + "_scan_failed", "column " + std::to_string(col) + " is NULL");
    const int64_t seq = q->int64(0);
    // Without a chain key there is nothing to check, the anchor included.
    if (!keyed) return std::nullopt;
    std::string expected = chainMAC(*keyed, c.name, prev, c.rowText(*q, seq));
    if (!constantTimeEqual(q->text(kChainColumns - 1), hexEncode(expected)))
      return std::make_pair(name + "_chain_mismatch", "seq=" + std::to_string(seq));
    // The stored text equals the expected one, so its decoding is the expected MAC itself.
    prev = std::move(expected);
    last = seq;
  }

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
  if (!q) return q.error().wrap("read anchor");
  q->bind(1, chainName);
  auto r = q->step();
  if (!r) return r.error().wrap("read anchor");
  AnchorRow row;
  if (*r) {
    row.lastSeq = q->int64(0);
    row.lastChainHMAC = q->text(1);
  }
  return row;
}

Result<std::string> loadChainTail(SqliteDB& db, std::string_view chainName) {
  auto a = loadAnchorRow(db, chainName);
  if (!a) return a.error();
  auto decoded = hexDecodeStrict(a->lastChainHMAC);
  // An undecodable tail starts the next row on an empty previous MAC; the
  // verification at the next start then names the row.
  return decoded ? std::move(*decoded) : std::string();
}

Error updateAnchorRow(SqliteDB& db, std::string_view chainName, int64_t seq, std::string_view chainHMACHex,
                      const Time& now) {
  auto q = db.cached(kUpsertAnchorSQL);
  if (!q) return q.error().wrap("write anchor");
  q->bind(1, chainName).bind(2, seq).bind(3, chainHMACHex).bind(4, formatRFC3339Nano(now.utc()));
  return q->run().wrap("write anchor");
}

Error insertUsageLedgerEntryLocked(GateState& st, const std::string& operationID, const UsageLedgerEntry& e) {
  return chainedInsertLocked(
      st, kLedgerChain, [&](int64_t seq) { return canonicalUsageLedgerBody(seq, operationID, e); },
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

Error insertScanLogEntryLocked(GateState& st, const std::string& operationID, const ScanLog& e) {
  return chainedInsertLocked(
      st, kScanChain, [&](int64_t seq) { return canonicalScanLogBody(seq, operationID, e); },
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

Error appendScanLogLocked(GateState& st, ScanLog e) {
  if (trimSpace(e.HMAC).empty()) e.HMAC = computeLogHMAC(st, e);
  st.recentLogs.push_back(e);
  // A deque drops from the front in place; the kept entries are never copied.
  while (st.recentLogs.size() > kRecentLogsCap) st.recentLogs.pop_front();
  if (!dbOpen(st) || trimSpace(st.currentEvent.ID).empty()) return Error::none();
  if (Error err = insertScanLogEntryLocked(st, st.currentEvent.ID, e)) {
    recordIntegrityIncidentLocked(st, "local_db_scan_log_insert_failed", err.message());
    return err;
  }
  return Error::none();
}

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
    if (!a) continue;
    st.appState.*c->tailSeq = a->lastSeq;
    st.appState.*c->tailHMAC = a->lastChainHMAC;
  }
}

}  // namespace wm
