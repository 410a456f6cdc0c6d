// Admission: reading ticket QR payloads (forms, epochs, case rules, keys), the
// scan decision tables for entry and exit, the order of the refusals of
// /api/scan and that a refused request changes nothing, and what a decided
// scan leaves behind (ledger, chained log with entry MAC, ticket status,
// scanner count and contact, hot-path marks). Real local.db throughout.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <functional>
#include <string>
#include <vector>

#include "admission/qr_payload.h"
#include "admission/scan.h"
#include "core/random.h"
#include "core/text.h"
#include "scan_fixture.h"

namespace wm {
namespace {

using test::kScanDevice;
using test::kScanOp;
using test::rosterTicket;
using test::ScanGate;
using test::ScanReply;

// ---------------------------------------------------------------- QR payloads

// 16 bytes; upper-case hex to show either letter case decodes.
const char* kQRKeyHex = "A0B1C2D3E4F5061728394A5B6C7D8E9F";

// The ticket signature computed independently of the code under test.
std::string refSignature(const std::string& keyHex, const std::string& text) {
  // The key is decoded as strict hex, and upper-case digits are accepted. HMAC-SHA256 is then
  // computed over the "operation|code|epoch" text, giving 32 bytes.
  auto key = hexDecodeStrict(keyHex);
  unsigned char mac[32];
  unsigned len = 0;
  HMAC(EVP_sha256(), key->data(), static_cast<int>(key->size()), reinterpret_cast<const unsigned char*>(text.data()),
       text.size(), mac, &len);
  // The 32-byte MAC becomes 64 hex characters, and only the first 32 are kept; the "whole MAC"
  // case shows that sending all 64 is refused.
  return hexEncode(std::string(reinterpret_cast<char*>(mac), len)).substr(0, 32);
}

struct QRCase {
  const char* name;
  std::string scanned;
  std::string code;
  std::string operationID;
  bool structured;
  std::string error;  // empty: accepted
};

class QRPayloadTest : public ::testing::Test {
 protected:
  // The epoch defaults to 7, which is the epoch every signed payload in these cases carries.
  void configure(const std::string& keyHex, int64_t epoch = 7) {
    MutexLock lock(g.st.stateMu);
    g.st.currentEvent.ID = kScanOp;
    g.st.currentEvent.QRSigningKey = keyHex;
    g.st.currentEvent.QREpoch = epoch;
  }
  // resolveScannedCode is always called with stateMu held, as the other callers in this document
  // do.
  ResolvedCode resolve(const std::string& text) {
    MutexLock lock(g.st.stateMu);
    return resolveScannedCode(g.st, text);
  }
  // An accepted payload must give an empty error message, so the same comparison covers acceptance
  // and each refusal text.
  void check(const std::vector<QRCase>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const ResolvedCode r = resolve(c.scanned);
      EXPECT_EQ(r.code, c.code);
      EXPECT_EQ(r.operationID, c.operationID);
      EXPECT_EQ(r.structured, c.structured);
      EXPECT_EQ(r.err.message(), c.error);
    }
  }
  test::TestGate g;
};

TEST_F(QRPayloadTest, FormsEpochsAndCaseRulesWithAKey) {
  // The key is wrapped in blanks to show it is trimmed before being decoded as hex.
  configure(std::string("  ") + kQRKeyHex + " ");
  // The reference signature covers the stored operation id, the upper-cased code and epoch 7,
  // which are the exact fields the resolver must sign over.
  const std::string sig = refSignature(kQRKeyHex, std::string(kScanOp) + "|T-100|7");
  std::string sigUpper = toUpperUnicode(sig);
  // These are 64 hex characters whose first 32 are not the signature, used as a well-formed but
  // wrong signature.
  const std::string full = hexEncode(std::string(32, 'x'));  // 64 characters
  const std::string wholeMAC = sig + sig;                    // 64 characters starting with the signature
  // This signature is computed over the id as the payload spells it, which differs from the stored
  // id only in case, so it must not match.
  const std::string overPayloadSpelling = refSignature(kQRKeyHex, "OP-GALA-2026|T-100|7");
  const std::string overLowerCode = refSignature(kQRKeyHex, std::string(kScanOp) + "|t-100|7");
  const std::string invalid = "invalid Wickmere QR payload";
  // A plain code has no prefix, so any bars stay in the code. A signed payload has five fields and
  // an unsigned one three; four or six fields, or an empty code or epoch, give the generic refusal
  // with empty code and id. Epoch 6 against the stored 7 is superseded and 8 is ahead, while "+7"
  // and "0007" both parse as 7.
  check({
      {"plain code trimmed and upper-cased", "  t-100 ", "T-100", "", false, ""},
      {"plain code containing bars", "X|Y|Z", "X|Y|Z", "", false, ""},
      {"blank", "  ", "", "", false, "code required"},
      {"signed, lower prefix, blanks, upper hex", "wm1| " + std::string(kScanOp) + " | t-100 | 7 | " + sigUpper,
       "T-100", kScanOp, true, ""},
      {"id differing only in case, signed over stored id", "WM1|OP-GALA-2026|T-100|7|" + sig, "T-100", "OP-GALA-2026",
       true, ""},
      {"signature over the payload's id spelling", "WM1|OP-GALA-2026|T-100|7|" + overPayloadSpelling, "T-100",
       "OP-GALA-2026", true, "qr signature mismatch"},
      {"signature over the lower-case code", "WM1|" + std::string(kScanOp) + "|t-100|7|" + overLowerCode, "T-100",
       kScanOp, true, "qr signature mismatch"},
      {"epoch with plus sign", "WM1|" + std::string(kScanOp) + "|T-100|+7|" + sig, "T-100", kScanOp, true, ""},
      {"epoch with leading zeros", "WM1|" + std::string(kScanOp) + "|T-100|0007|" + sig, "T-100", kScanOp, true, ""},
      {"older epoch", "WM1|" + std::string(kScanOp) + "|T-100|6|" + sig, "T-100", kScanOp, true,
       "qr is from a superseded operation epoch"},
      {"newer epoch", "WM1|" + std::string(kScanOp) + "|T-100|8|" + sig, "T-100", kScanOp, true,
       "qr epoch is ahead of the current operation"},
      {"epoch not a number", "WM1|" + std::string(kScanOp) + "|T-100|7a|" + sig, "T-100", kScanOp, true,
       "qr epoch is invalid"},
      {"epoch with two signs", "WM1|" + std::string(kScanOp) + "|T-100|+-7|" + sig, "T-100", kScanOp, true,
       "qr epoch is invalid"},
      {"epoch beyond 64 bits", "WM1|" + std::string(kScanOp) + "|T-100|9223372036854775808|" + sig, "T-100", kScanOp,
       true, "qr epoch is invalid"},
      {"whole MAC instead of its first half", "WM1|" + std::string(kScanOp) + "|T-100|7|" + wholeMAC, "T-100", kScanOp,
       true, "qr signature mismatch"},
      {"wrong signature", "WM1|" + std::string(kScanOp) + "|T-100|7|" + full.substr(0, 32), "T-100", kScanOp, true,
       "qr signature mismatch"},
      {"another operation, signed", "WM1|op-other|T-100|7|" + sig, "T-100", "op-other", true,
       "qr belongs to a different operation"},
      {"unsigned while a key is set", "WM1|" + std::string(kScanOp) + "|T-100", "T-100", kScanOp, true,
       "qr is unsigned; regenerate tickets from setup"},
      {"prefix only", "WM1|", "", "", true, invalid},
      {"four fields", "WM1|" + std::string(kScanOp) + "|T-100|7", "", "", true, invalid},
      {"six fields", "WM1|" + std::string(kScanOp) + "|T-100|7|" + sig + "|x", "", "", true, invalid},
      {"empty code field", "WM1|" + std::string(kScanOp) + "| |", "", "", true, invalid},
      {"empty epoch field", "WM1|" + std::string(kScanOp) + "|T-100||" + sig, "", "", true, invalid},
  });
}

// A key of only blanks counts as no key. Unsigned payloads pass even for another operation,
// leaving that judgement to the scan decision, while any signed payload is refused.
TEST_F(QRPayloadTest, WithoutAKeyUnsignedPassesAndSignedIsRefused) {
  configure("   ");
  const std::string sig = refSignature(kQRKeyHex, std::string(kScanOp) + "|T-100|7");
  check({
      {"unsigned", "WM1|" + std::string(kScanOp) + "|t-100", "T-100", kScanOp, true, ""},
      {"unsigned for another operation is read, not judged", "WM1|op-other|T-100", "T-100", "op-other", true, ""},
      {"signed", "WM1|" + std::string(kScanOp) + "|T-100|7|" + sig, "T-100", kScanOp, true,
       "qr signing key is not configured"},
  });
}

// 30 hex characters decode to 15 bytes, below the minimum; 31 characters cannot pair up; "zz" is
// not hex. Every signed payload is refused under each of these keys.
TEST_F(QRPayloadTest, UnusableKeysRefuseEverySignedPayload) {
  const struct {
    std::string key;
    std::string error;
  } keys[] = {
      {std::string(kQRKeyHex).substr(0, 30), "qr signing key is too short"},  // 15 bytes
      {std::string(kQRKeyHex).substr(0, 31), "qr signing key is not valid hex"},
      {"zz" + std::string(kQRKeyHex).substr(2), "qr signing key is not valid hex"},
  };
  for (const auto& k : keys) {
    SCOPED_TRACE(k.key);
    configure(k.key);
    // Even a payload signed with those very key bytes.
    auto bytes = hexDecodeStrict(k.key);
    // When the key does decode (the 15-byte case), the payload is signed with those bytes, so the
    // refusal cannot come from a bad signature.
    const std::string sig = bytes.ok() ? qrTicketSignature(*bytes, kScanOp, "T-100", 7) : std::string(32, 'a');
    EXPECT_EQ(resolve("WM1|" + std::string(kScanOp) + "|T-100|7|" + sig).err.message(), k.error);
  }
}

TEST_F(QRPayloadTest, NoOperationLoaded) {
  // A valid key is configured before the id is cleared, so the missing operation is the only thing
  // that can explain the error.
  configure(kQRKeyHex);
  {
    MutexLock lock(g.st.stateMu);
    g.st.currentEvent.ID.clear();
  }
  EXPECT_EQ(resolve("WM1|x|T-100|7|" + std::string(32, 'a')).err.message(), "no operation loaded");
}

// ---------------------------------------------------------------- decisions

int64_t count(SqliteDB& db, const std::string& sql) {
  // A failed prepare, a failed step or no row all give -1, so a broken query shows up as a
  // mismatch instead of as a count of zero.
  auto q = db.prepare(sql);
  if (!q.ok()) return -1;
  auto r = q->step();
  return r.ok() && *r ? q->int64(0) : -1;
}

std::string dbStatus(ScanGate& s, const std::string& code) {
  MutexLock lock(s.g.st.stateMu);
  auto q = s.g.st.localDB->conn.prepare("SELECT status FROM tickets WHERE operation_id = ? AND code = ?");
  q->bind(1, kScanOp).bind(2, code);
  auto r = q->step();
  return r.ok() && *r ? q->text(0) : "<none>";
}

struct DecisionCase {
  const char* name;
  Ticket ticket;
  std::string mode;
  std::string result;
  std::string newStatus;
  bool counted;
};

// Each case runs on a fresh gate with one ticket, scanned as lower-case "a", which must resolve to
// "A". An empty or unknown mode decides as entry.
TEST(ScanDecision, EntryAndExitTables) {
  const std::vector<std::string> north = {"Main Gate", "North"};
  const std::vector<DecisionCase> cases = {
      {"entry unused", rosterTicket("A"), "", "entry_granted", "entered", true},
      {"entry entered", rosterTicket("A", "entered"), "entry", "already_used", "entered", false},
      {"entry exited, re-entry allowed", rosterTicket("A", "exited", north, true), "", "reentry_granted", "entered",
       false},
      {"entry exited, no re-entry", rosterTicket("A", "exited"), "", "reentry_not_allowed", "exited", false},
      {"entry blocked", rosterTicket("A", "blocked"), "", "ticket_blocked", "blocked", false},
      {"entry unknown status", rosterTicket("A", "lost"), "", "invalid_state", "lost", false},
      {"exit entered", rosterTicket("A", "entered"), "exit", "exit_recorded", "exited", false},
      {"exit exited", rosterTicket("A", "exited"), "exit", "already_exited", "exited", false},
      {"exit blocked", rosterTicket("A", "blocked"), "exit", "ticket_blocked", "blocked", false},
      {"exit unused", rosterTicket("A"), "exit", "not_inside", "unused", false},
      {"exit unknown status", rosterTicket("A", "lost"), "exit", "not_inside", "lost", false},
      {"blocked at another gate", rosterTicket("A", "blocked", {"Main Gate"}), "", "wrong_gate", "blocked", false},
      {"no allowed gates", rosterTicket("A", "unused", {}), "", "wrong_gate", "unused", false},
      {"gate matched trimmed and folded", rosterTicket("A", "unused", {" NORTH "}), "", "entry_granted", "entered",
       true},
      {"mode upper-case with blanks", rosterTicket("A", "entered"), "  EXIT ", "exit_recorded", "exited", false},
      {"unknown mode decides as entry", rosterTicket("A"), "sideways", "entry_granted", "entered", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScanGate s;
    s.addTickets({c.ticket});
    const ScanReply r = s.scan("a", c.mode);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.result(), c.result);
    EXPECT_EQ(r.str("ticket_status"), c.newStatus);
    EXPECT_EQ(r.flag("counted_this_scan"), c.counted);
    EXPECT_EQ(r.num("usage_count"), c.counted ? 1 : 0);
    // scan_count rises only for results isSuccessfulScanResult accepts, so "already_used" leaves
    // it at 0 while "exit_recorded" makes it 1.
    EXPECT_EQ(r.num("scan_count"), isSuccessfulScanResult(c.result) ? 1 : 0);
    EXPECT_EQ(r.str("code"), "A");
    // The reply's gate comes from the scanning device and not from the ticket's allowed gates.
    EXPECT_EQ(r.str("gate"), "North");
    const bool changed = c.newStatus != c.ticket.Status;
    // The database follows the in-memory status only when it changed.
    EXPECT_EQ(dbStatus(s, "A"), c.newStatus);
    MutexLock lock(s.g.st.stateMu);
    // A hot-path mark is set only when the status changed, with a reason of "scan_" plus the
    // result, for example "scan_exit_recorded".
    EXPECT_EQ(s.g.st.pendingHotPathScans.load(), changed ? 1 : 0);
    EXPECT_EQ(s.g.st.hotPathReason.load(), changed ? "scan_" + c.result : "");
    // Every decided scan marks the scanners dirty, refusals such as already_used included.
    EXPECT_TRUE(s.g.st.scannersDirty.load());
    EXPECT_EQ(count(s.g.st.localDB->conn, "SELECT COUNT(*) FROM usage_ledger"), c.counted ? 1 : 0);
    // Every decision writes exactly one scan_log row, while a usage_ledger row exists only when
    // the scan was counted.
    EXPECT_EQ(count(s.g.st.localDB->conn, "SELECT COUNT(*) FROM scan_log"), 1);
  }
}

// V-1 allows re-entry at North. Over five scans the usage count stays at 1, while scan_count
// follows only the successful results: 1, 1, 2, 2, 3.
TEST(ScanDecision, FullVisitCountsOnceAndRecordsEachStep) {
  ScanGate s;
  s.addTickets({rosterTicket("V-1", "unused", {"North"}, true), rosterTicket("V-2")});
  // The clock is moved before scanning, so the times the scans record are checked against the
  // advanced now.
  s.g.advanceSeconds(1);

  struct Step {
    std::string mode, result;
    bool counted;
    int64_t scanCount, usageCount;
  };
  const Step steps[] = {
      {"", "entry_granted", true, 1, 1},      {"", "already_used", false, 1, 1},
      {"exit", "exit_recorded", false, 2, 1}, {"exit", "already_exited", false, 2, 1},
      {"", "reentry_granted", false, 3, 1},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.result);
    // The code is sent padded and in lower case, and must still match V-1.
    const ScanReply r = s.scan(" v-1 ", step.mode);
    EXPECT_EQ(r.result(), step.result);
    EXPECT_EQ(r.flag("counted_this_scan"), step.counted);
    EXPECT_EQ(r.num("scan_count"), step.scanCount);
    EXPECT_EQ(r.num("usage_count"), step.usageCount);
    EXPECT_EQ(r.str("attendee"), "Attendee V-1");
    EXPECT_EQ(r.str("ticket_type"), "Standard");
  }

  GateState& st = s.g.st;
  MutexLock lock(st.stateMu);
  const Scanner& sc = st.scannersByID.at(kScanDevice);
  EXPECT_EQ(sc.ScanCount, 3);
  EXPECT_TRUE(sc.LastSeen.sameInstant(s.g.now()));
  EXPECT_EQ(sc.RemoteIP, "192.168.1.50");
  // Three of the five scans changed the status (entry, exit, re-entry), so three marks are
  // pending, and the reason comes from the last of them.
  EXPECT_EQ(st.pendingHotPathScans.load(), 3);
  EXPECT_EQ(st.hotPathReason.load(), "scan_reentry_granted");

  const UsageLedgerEntry& u = st.usageByCode.at("V-1");
  // A ledger id is 22 characters: the 6-character "usage_" prefix plus 16 more.
  EXPECT_EQ(u.ID.size(), 22u);
  EXPECT_EQ(u.ID.rfind("usage_", 0), 0u);
  EXPECT_EQ(u.EventID, kScanOp);
  EXPECT_EQ(u.Gate, "North");
  EXPECT_EQ(u.ScannerID, kScanDevice);
  EXPECT_EQ(u.ScannerName, "North door");
  EXPECT_EQ(u.CountedAt, formatRFC3339(s.g.now().local()));

  SqliteDB& db = st.localDB->conn;
  auto q = db.prepare("SELECT ledger_id, ticket_code, gate, counted_at FROM usage_ledger");
  ASSERT_TRUE(*q->step());
  // The database row must hold the same id, code, gate and counted time as the in-memory entry.
  EXPECT_EQ(q->text(0) + "|" + q->text(1) + "|" + q->text(2) + "|" + q->text(3), u.ID + "|V-1|North|" + u.CountedAt);

  // Every decision is in memory and in the chained log, with its entry MAC.
  ASSERT_EQ(st.recentLogs.size(), 5u);
  auto logs =
      db.prepare("SELECT scan_time, code, attendee, gate, device, result, entry_hmac FROM scan_log ORDER BY seq");
  // The in-memory logs and the scan_log rows ordered by seq are walked in step, and each entry's
  // MAC is recomputed with computeLogHMAC.
  for (const ScanLog& l : st.recentLogs) {
    ASSERT_TRUE(*logs->step());
    EXPECT_EQ(l.Time, formatRFC3339Nano(s.g.now().local()));
    EXPECT_EQ(l.TicketType, "Standard");
    EXPECT_EQ(l.HMAC, computeLogHMAC(st, l));
    EXPECT_EQ(logs->text(0) + "|" + logs->text(1) + "|" + logs->text(2) + "|" + logs->text(3) + "|" + logs->text(4) +
                  "|" + logs->text(5) + "|" + logs->text(6),
              l.Time + "|V-1|Attendee V-1|North|" + kScanDevice + "|" + l.Result + "|" + l.HMAC);
  }
  // The chain tails count the rows appended: five scan-log entries and one usage entry.
  EXPECT_EQ(st.appState.ScanLogChainTailSeq, 5);
  EXPECT_EQ(st.appState.UsageChainTailSeq, 1);
}

TEST(ScanDecision, LedgerIsTheAuthorityOverTheStatus) {
  ScanGate s;
  s.addTickets({rosterTicket("R-1")});
  ASSERT_EQ(s.scan("R-1").result(), "entry_granted");
  {
    MutexLock lock(s.g.st.stateMu);
    s.g.st.ticketsByCode.at("R-1").Status = "unused";  // restored by the operator
  }
  // Even with the status put back to unused, the existing ledger row makes the ticket
  // already_used, and the reply reports the unused status as it stands.
  const ScanReply again = s.scan("R-1");
  EXPECT_EQ(again.result(), "already_used");
  EXPECT_EQ(again.str("ticket_status"), "unused");
  EXPECT_EQ(again.num("usage_count"), 1);

  // A ledger row the memory does not know (another copy wrote it) still refuses the ticket.
  s.addTickets({rosterTicket("R-2")});
  {
    MutexLock lock(s.g.st.stateMu);
    UsageLedgerEntry e;
    e.ID = "usage_0000000000000001";
    e.TicketCode = "R-2";
    e.Gate = "North";
    e.CountedAt = "2026-12-15T19:00:00+01:00";
    // The row is written only to local.db; a false result means the insert reported no error.
    ASSERT_FALSE(insertUsageLedgerEntryLocked(s.g.st, kScanOp, e));
  }
  const ScanReply dup = s.scan("R-2");
  EXPECT_EQ(dup.result(), "already_used");
  EXPECT_EQ(dup.str("ticket_status"), "unused");
  EXPECT_FALSE(dup.flag("counted_this_scan"));
  MutexLock lock(s.g.st.stateMu);
  // The refusal adds nothing to memory for R-2 and records no integrity incident.
  EXPECT_EQ(s.g.st.usageByCode.count("R-2"), 0u);
  EXPECT_EQ(s.g.st.pendingHotPathScans.load(), 1);  // only the first admission marked
  EXPECT_TRUE(items(s.g.st.appState.IntegrityIncidents).empty());
}

// All cases share one gate, and the key changes per case. P-1 is admitted by the unsigned case for
// this operation, so the later signed case gets already_used.
TEST(ScanDecision, PayloadsAndUnknownTickets) {
  ScanGate s;
  s.addTickets({rosterTicket("P-1")});
  struct Case {
    const char* name;
    std::string qrKey;  // of the current operation
    std::string scanned;
    std::string result, code, attendee;
  };
  const std::string key = "00112233445566778899aabbccddeeff";
  const std::string sigOther = qrTicketSignature(*hexDecodeStrict(key), "op-other", "P-1", 0);
  const std::string sigOwn = qrTicketSignature(*hexDecodeStrict(key), kScanOp, "P-1", 0);
  // Unsigned for another operation is judged wrong_event; a refusal from the resolver, as for a
  // signed payload of another operation, becomes invalid_ticket. A malformed payload is logged
  // whole, trimmed and upper-cased.
  const std::vector<Case> cases = {
      {"unknown plain code", "", " nobody ", "invalid_ticket", "NOBODY", ""},
      {"unsigned for another operation", "", "WM1|op-other|P-1", "wrong_event", "P-1", ""},
      {"unsigned for this operation", "", "wm1|OP-GALA-2026|p-1", "entry_granted", "P-1", "Attendee P-1"},
      {"signed for another operation", key, "WM1|op-other|P-1|0|" + sigOther, "invalid_ticket", "P-1", ""},
      {"signed for this operation", key, "WM1|" + std::string(kScanOp) + "|P-1|0|" + sigOwn, "already_used", "P-1",
       "Attendee P-1"},
      {"unsigned while a key is set", key, "WM1|" + std::string(kScanOp) + "|P-1", "invalid_ticket", "P-1", ""},
      {"malformed payload logged whole", key, " wm1|a|b|c ", "invalid_ticket", "WM1|A|B|C", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      MutexLock lock(s.g.st.stateMu);
      s.g.st.currentEvent.QRSigningKey = c.qrKey;
    }
    const ScanReply r = s.scan(c.scanned);
    EXPECT_EQ(r.result(), c.result);
    EXPECT_EQ(r.str("code"), c.code);
    EXPECT_EQ(r.str("attendee"), c.attendee);
    MutexLock lock(s.g.st.stateMu);
    // Refusals are logged too, with the same code and result the reply carried.
    EXPECT_EQ(s.g.st.recentLogs.back().Code, c.code);
    EXPECT_EQ(s.g.st.recentLogs.back().Result, c.result);
  }
}

// The request names Main Gate, yet the decision and the reply use the scanner's own gate, North.
TEST(ScanDecision, GateInTheRequestIsIgnored) {
  ScanGate s;
  s.addTickets({rosterTicket("G-1", "unused", {"North"})});
  const std::string raw = R"({"device_id":"dev-north-1","code":"G-1","gate":"Main Gate","mode":"entry"})";
  const ScanReply r = s.post(raw, s.signatureFor(raw));
  EXPECT_EQ(r.result(), "entry_granted");
  EXPECT_EQ(r.str("gate"), "North");
}

// With no database, the entry cannot write its ledger row, so it is refused as invalid_state with
// scan_count 0 and one incident. The exit and the re-entry write no ledger row and still succeed;
// all three scans are logged in memory.
TEST(ScanDecision, WithoutADatabaseEntriesFailButExitsAndReentriesWork) {
  ScanGate s(/*openDB=*/false);
  s.addTickets({rosterTicket("N-1"), rosterTicket("N-2", "entered", {"North"}, true)});
  const ScanReply entry = s.scan("N-1");
  EXPECT_EQ(entry.result(), "invalid_state");
  EXPECT_EQ(entry.str("ticket_status"), "unused");
  EXPECT_EQ(entry.num("scan_count"), 0);
  EXPECT_EQ(s.scan("N-2", "exit").result(), "exit_recorded");
  EXPECT_EQ(s.scan("N-2").result(), "reentry_granted");
  MutexLock lock(s.g.st.stateMu);
  const auto& inc = items(s.g.st.appState.IntegrityIncidents);
  ASSERT_EQ(inc.size(), 1u);
  EXPECT_EQ(inc[0].Kind, "local_db_usage_insert_failed");
  EXPECT_EQ(inc[0].Detail, "local DB not open");
  EXPECT_EQ(s.g.st.recentLogs.size(), 3u);
}

TEST(ScanDecision, LiveOperationStatesAreDecided) {
  // An empty state, prepared and active all let scans be decided.
  for (const char* state : {"", "prepared", "active"}) {
    SCOPED_TRACE(state);
    ScanGate s;
    s.addTickets({rosterTicket("S-1")});
    {
      MutexLock lock(s.g.st.stateMu);
      s.g.st.appState.Operation.State = state;
    }
    EXPECT_EQ(s.scan("S-1").result(), "entry_granted");
  }
}

// A body of exactly kMaxBodyBytes (1048576) is accepted, and one more byte gives 400. The unknown
// "extra" member is ignored.
TEST(ScanDecision, BodySizeLimitAndLenientMembers) {
  ScanGate s;
  s.addTickets({rosterTicket("B-1")});
  const std::string base = R"({"device_id":"dev-north-1","code":"B-1","extra":{"any":[1,2]}})";
  // The padding is spaces after the object, which JSON reads as trailing whitespace, so only the
  // size changes.
  std::string exact = base + std::string(kMaxBodyBytes - base.size(), ' ');
  ASSERT_EQ(exact.size(), 1048576u);
  const ScanReply r = s.post(exact, s.signatureFor(exact));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.result(), "entry_granted");

  const std::string over = exact + " ";
  const ScanReply big = s.post(over, s.signatureFor(over));
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(big.str("error"), "invalid scan payload");
}

// ---------------------------------------------------------------- refusals

// Everything a refused request must leave alone.
struct Footprint {
  Scanner scanner;
  size_t logs = 0, usage = 0;
  int64_t dbLogs = 0, dbLedger = 0, pending = 0;
  std::string reason;
  bool dirty = false;
  std::string ticketStatus;

  // The snapshot is taken under stateMu. The scanner stays default-constructed when the device is
  // unknown, so before and after still compare.
  static Footprint of(ScanGate& s) {
    GateState& st = s.g.st;
    MutexLock lock(st.stateMu);
    Footprint f;
    if (auto it = st.scannersByID.find(kScanDevice); it != st.scannersByID.end()) f.scanner = it->second;
    f.logs = st.recentLogs.size();
    f.usage = st.usageByCode.size();
    f.dbLogs = count(st.localDB->conn, "SELECT COUNT(*) FROM scan_log");
    f.dbLedger = count(st.localDB->conn, "SELECT COUNT(*) FROM usage_ledger");
    f.pending = st.pendingHotPathScans.load();
    f.reason = st.hotPathReason.load();
    f.dirty = st.scannersDirty.load();
    f.ticketStatus = st.ticketsByCode.at("F-1").Status;
    return f;
  }
  void expectSame(const Footprint& o) const {
    // Scanners are compared through their JSON encoding, which covers every serialised field.
    EXPECT_EQ(encodeJSON(toJSON(scanner)), encodeJSON(toJSON(o.scanner)));
    EXPECT_EQ(logs, o.logs);
    EXPECT_EQ(usage, o.usage);
    EXPECT_EQ(dbLogs, o.dbLogs);
    EXPECT_EQ(dbLedger, o.dbLedger);
    EXPECT_EQ(pending, o.pending);
    EXPECT_EQ(reason, o.reason);
    EXPECT_EQ(dirty, o.dirty);
    EXPECT_EQ(ticketStatus, o.ticketStatus);
  }
};

struct RefusalCase {
  const char* name;
  std::function<void(GateState&)> arrange;  // called with stateMu held
  std::string method;
  std::string body;  // "SIGNED" marks a valid body for F-1 that gets a valid signature
  std::string signature;
  int status;
  std::string error;
  json::object extra;
};

// Each case is given the faults of the checks that follow it, so the expected answer shows the
// order of the checks: method, body parsing, required members, setup mode, operation id,
// lifecycle, device approval, then the signature.
TEST(ScanRefusal, EachRefusalInItsOrderChangesNothing) {
  const std::string valid = ScanGate::body("F-1");
  auto setupMode = [](GateState& st) { st.setupMode = true; };
  auto lifecycle = [](const char* state) {
    // Returns an arrange function that only sets the lifecycle state.
    return [state](GateState& st) NO_THREAD_SAFETY_ANALYSIS { st.appState.Operation.State = state; };
  };
  auto pendingDevice = [](GateState& st)
                           NO_THREAD_SAFETY_ANALYSIS { st.scannersByID.at(kScanDevice).Status = "pending"; };
  auto noop = [](GateState&) {};
  // Each case also carries the faults of every later check, so the first check that applies must answer.
  const std::vector<RefusalCase> cases = {
      {"method first", setupMode, "GET", "{not json", "", 405, "POST required", {}},
      {"unreadable body", setupMode, "POST", "{not json", "", 400, "invalid scan payload", {}},
      {"stray text after the value", setupMode, "POST", valid + " x", "", 400, "invalid scan payload", {}},
      {"member of the wrong type",
       setupMode,
       "POST",
       R"({"device_id":7,"code":"F-1"})",
       "",
       400,
       "invalid scan payload",
       {}},
      {"not an object", setupMode, "POST", R"(["dev-north-1","F-1"])", "", 400, "invalid scan payload", {}},
      {"empty body", setupMode, "POST", "", "", 400, "invalid scan payload", {}},
      {"null body", setupMode, "POST", "null", "", 400, "device_id and code are required", {}},
      {"blank code",
       setupMode,
       "POST",
       R"({"device_id":"dev-north-1","code":"  "})",
       "",
       400,
       "device_id and code are required",
       {}},
      {"setup mode",
       setupMode,
       "POST",
       ScanGate::body("F-1", "", "stranger"),
       "",
       409,
       "no operation is currently running on this machine",
       {}},
      {"no operation id",
       [](GateState& st) NO_THREAD_SAFETY_ANALYSIS {
         // A blank id counts as no operation, and it is answered before the closed state that is
         // also set here.
         st.currentEvent.ID = "  ";
         st.appState.Operation.State = "closed";
       },
       "POST",
       valid,
       "",
       409,
       "no operation is currently running on this machine",
       {}},
      {"closed",
       [&](GateState& st) NO_THREAD_SAFETY_ANALYSIS {
         lifecycle("closed")(st);
         // Clearing the scanners gives the closed case the later "unknown device" fault, so the
         // lifecycle check must answer first.
         st.scannersByID.clear();
       },
       "POST",
       valid,
       "",
       409,
       "operation closed; prepare a new operation from the Wickmere account page",
       {{"operation_state", "closed"}}},
      {"locked",
       lifecycle("locked"),
       "POST",
       valid,
       "",
       409,
       "this machine is locked until recovery is completed",
       {{"operation_state", "locked"}}},
      {"ended",
       lifecycle("ended_pending_sync"),
       "POST",
       valid,
       "",
       409,
       "operation ended; finalizing sync",
       {{"operation_state", "ended_pending_sync"}}},
      {"unknown device",
       noop,
       "POST",
       ScanGate::body("F-1", "", "stranger"),
       "",
       403,
       "scanner not approved",
       {{"status", "unknown"}, {"scan_count", 2}}},
      {"pending device",
       pendingDevice,
       "POST",
       valid,
       "",
       403,
       "scanner not approved",
       {{"status", "pending"}, {"scan_count", 4}}},
      {"missing signature",
       noop,
       "POST",
       valid,
       "",
       401,
       "scan signature invalid: missing signature",
       {{"status", "approved"}, {"scan_count", 4}}},
      {"body changed after signing",
       noop,
       "POST",
       R"({"device_id":"dev-north-1","code":"F-2"})",
       "SIGNED-F-1",
       401,
       "scan signature invalid: signature mismatch",
       {{"status", "approved"}, {"scan_count", 4}}},
      {"another device's key",
       noop,
       "POST",
       valid,
       "OTHER-KEY",
       401,
       "scan signature invalid: signature mismatch",
       {{"status", "approved"}, {"scan_count", 4}}},
  };
  // Each case starts from a fresh gate holding F-1 and F-2, with the approved scanner's count set
  // to 4.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScanGate s;
    s.addTickets({rosterTicket("F-1"), rosterTicket("F-2")});
    {
      MutexLock lock(s.g.st.stateMu);
      // Known devices echo their stored count of 4. For "stranger" the count of 2 comes from its
      // logs: of its three, entry_granted and exit_recorded are successful and already_used is
      // not, and the "Stranger" log does not count because its case differs.
      s.g.st.scannersByID.at(kScanDevice).ScanCount = 4;
      // Scans of "stranger" from before it was forgotten: two let someone through.
      for (const char* result : {"entry_granted", "already_used", "exit_recorded"}) {
        ScanLog l;
        l.Device = "stranger";
        l.Result = result;
        s.g.st.recentLogs.push_back(l);
      }
      ScanLog other;
      other.Device = "Stranger";  // the device id is matched exactly
      other.Result = "entry_granted";
      s.g.st.recentLogs.push_back(other);
      c.arrange(s.g.st);
    }
    std::string signature;
    // "SIGNED-F-1" signs the valid F-1 body while the F-2 body is posted; "OTHER-KEY" signs the
    // posted body with a key of 64 'b' characters, so both give a mismatch.
    if (c.signature == "SIGNED-F-1")
      signature = s.signatureFor(valid);
    else if (c.signature == "OTHER-KEY")
      signature = s.signatureFor(c.body, kScanDevice, std::string(64, 'b'));
    // The footprint is taken after arrange and just before the post, so any change it finds comes
    // from the request alone.
    const Footprint before = Footprint::of(s);
    const ScanReply r = s.post(c.body, signature, c.method);
    EXPECT_EQ(r.status, c.status);
    json::object want = c.extra;
    want["ok"] = false;
    want["error"] = c.error;
    // The whole reply is compared, so it must hold exactly ok, error and the case's extra members,
    // and nothing more.
    EXPECT_EQ(json::value(r.body), json::value(want));
    Footprint::of(s).expectSame(before);
  }
}

}  // namespace
}  // namespace wm
