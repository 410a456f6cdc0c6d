// Scanner devices: registration with its defences (pairing codes, the
// per-address throttle, the re-provision proof), device keys and the scan
// signature header, the key claim, decisions, heartbeats and the console
// rows. Handlers are called in-process on a state whose clock the test moves.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "core/random.h"
#include "core/request.h"
#include "integrity/mac.h"
#include "scanners/approval.h"
#include "scanners/device_keys.h"
#include "scanners/labels.h"
#include "scanners/registration.h"
#include "storage/state_files.h"
#include "sync/sync_queue.h"
#include "test_support.h"

namespace wm {
namespace {

using test::TestGate;

// Default remote address of calls; the stored RemoteIP keeps only its host part, and the throttle
// keys its attempts by that host without the port.
constexpr const char* kPhoneAddr = "192.168.1.20:50123";
// Stored device key of the test records; proofs and signatures are keyed with this hex text
// itself, since a proof keyed with its decoded bytes is refused.
constexpr const char* kKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// Keeps the raw body beside the parsed one so tests can pin the exact serialisation, including
// member order and the trailing newline.
struct Reply {
  int status = 0;
  json::object body;
  std::string raw;
};

// A gate with a running operation whose gates are "North Gate" and "South".
struct ScannerGate : TestGate {
  // An event ID and setupMode false are what registration and code issue check before accepting
  // anything; tests that need those refusals undo them.
  ScannerGate() {
    MutexLock lock(st.stateMu);
    st.currentEvent.ID = "op-1";
    st.currentEvent.Name = "Spring Fair";
    st.currentEvent.Gates = std::vector<std::string>{"North Gate", "South"};
    st.setupMode = false;
  }

  // A body that does not parse as an object leaves Reply::body empty, so str() on it reads as
  // empty rather than failing.
  Reply call(const Handler& h, const std::string& body, const std::string& method = "POST",
             const std::string& remote = kPhoneAddr, std::vector<std::pair<std::string, std::string>> headers = {}) {
    HttpRequest req;
    req.method = method;
    req.body = body;
    req.remoteAddr = remote;
    req.headers = std::move(headers);
    HttpResponse res;
    h(req, res);
    Reply r;
    r.status = res.status;
    r.raw = res.body;
    auto v = parseJSON(res.body);
    if (v.ok() && v->is_object()) r.body = v->as_object();
    return r;
  }

  // extra is spliced in just before the closing brace, so it must begin with a comma.
  Reply registerDevice(const std::string& id, const std::string& gate = "North Gate", const std::string& extra = "",
                       const std::string& remote = kPhoneAddr) {
    return call(scannerRegisterHandler(st),
                R"({"device_id":")" + id + R"(","name":"Usher )" + id + R"(","gate":")" + gate + "\"" + extra + "}",
                "POST", remote);
  }
  // Returns an empty string after recording a failure when the issue is refused, so callers need
  // no status check of their own.
  std::string issueCode(const std::string& body = "") {
    Reply r = call(scannerPairingIssueHandler(st), body);
    EXPECT_EQ(r.status, 200) << r.raw;
    return r.status == 200 ? std::string(r.body.at("code").as_string()) : "";
  }
  Reply decide(const std::string& id, const std::string& action) {
    return call(scannerDecisionHandler(st), R"({"device_id":")" + id + R"(","action":")" + action + R"("})");
  }
  Reply heartbeat(const std::string& id, const std::string& remote = kPhoneAddr) {
    return call(heartbeatHandler(st), R"({"device_id":")" + id + R"("})", "POST", remote);
  }
  void put(Scanner sc) {
    MutexLock lock(st.stateMu);
    st.scannersByID[sc.DeviceID] = std::move(sc);
  }
  Scanner get(const std::string& id) {
    MutexLock lock(st.stateMu);
    auto it = st.scannersByID.find(id);
    return it == st.scannersByID.end() ? Scanner{} : it->second;
  }
  bool has(const std::string& id) {
    MutexLock lock(st.stateMu);
    return st.scannersByID.count(id) > 0;
  }
  // The snapshot a registration or decision owes, as the next sync pass queues it.
  std::string lastSyncReason() {
    // flushHotPathDirtiesLocked turns pending dirty flags into queued snapshots; the last queued
    // reason is the newest, and an empty queue gives an empty reason.
    MutexLock lock(st.stateMu);
    flushHotPathDirtiesLocked(st);
    return st.syncQueue.empty() ? "" : st.syncQueue.back().Reason;
  }
  // Milliseconds, the unit of ts_ms, reprovision_ts_ms and the signature header's ts.
  int64_t nowMs() const { return now().unixNanos() / 1'000'000; }
};

// A stored scanner with a count of 7, fixed first- and last-seen times and a remote IP, so a test
// can tell whether a call kept or replaced each of them.
Scanner record(const std::string& id, const std::string& status, const std::string& key = "") {
  Scanner s;
  s.DeviceID = id;
  s.Name = "Old " + id;
  s.Gate = "South";
  s.Status = status;
  s.ScanCount = 7;
  s.FirstSeen = timeFromUnix(1797300000);
  s.LastSeen = timeFromUnix(1797350000);
  s.RemoteIP = "10.0.0.9";
  s.DeviceKey = key;
  return s;
}

// Absent or non-string members read as an empty string, so expecting an empty error means the
// reply had no error member.
std::string str(const json::object& o, const char* k) {
  auto* v = o.if_contains(k);
  return v && v->is_string() ? std::string(v->get_string()) : "";
}

// ---------------------------------------------------------------- registration

TEST(ScannerRegister, RefusalsComeInTheirOrderOfTests) {
  // setupMode and noEvent are applied to a fresh gate before the single call of each case.
  struct Case {
    const char* what;
    std::string method, body;
    bool setupMode;
    bool noEvent;
    int status;
    std::string error;
  };
  const std::string good = R"({"device_id":"d1","name":"A","gate":"North Gate"})";
  // The cases pin the order of checks: method before all else (405 even in setup mode with no
  // event), decoding and exact shape next, then the required fields, then setup mode or a missing
  // event, and the gate last.
  const std::vector<Case> cases = {
      {"method first", "GET", "", true, true, 405, "POST required"},
      {"empty body", "POST", "", false, false, 400, "invalid request"},
      {"extra key", "POST", R"({"device_id":"d1","name":"A","gate":"North Gate","x":1})", false, false, 400,
       "invalid request"},
      {"wrong type", "POST", R"({"device_id":5,"name":"A","gate":"North Gate"})", false, false, 400, "invalid request"},
      {"two objects", "POST", good + good, false, false, 400, "invalid request"},
      {"name only control characters, before setup mode", "POST",
       R"({"device_id":"d1","name":"\u0001\u0002","gate":"North Gate"})", true, false, 400,
       "device_id, scanner name, and gate are required"},
      {"blank id", "POST", R"({"device_id":"  ","name":"A","gate":"North Gate"})", false, false, 400,
       "device_id, scanner name, and gate are required"},
      {"setup mode before unknown gate", "POST", R"({"device_id":"d1","name":"A","gate":"West"})", true, false, 409,
       "event not ready"},
      {"no event id", "POST", good, false, true, 409, "event not ready"},
      {"unknown gate", "POST", R"({"device_id":"d1","name":"A","gate":"West"})", false, false, 400, "unknown gate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScannerGate g;
    g.st.setupMode = c.setupMode;
    if (c.noEvent) {
      MutexLock lock(g.st.stateMu);
      g.st.currentEvent.ID.clear();
    }
    Reply r = g.call(scannerRegisterHandler(g.st), c.body, c.method);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(str(r.body, "error"), c.error);
    // No refusal leaves a record behind.
    EXPECT_FALSE(g.has("d1"));
  }
}

TEST(ScannerRegister, NewDeviceIsPendingWithTheGateAsSentAndASanitisedName) {
  ScannerGate g;
  const std::string longName(70, 'n');
  // Padding is trimmed from the ID and the gate, and the tab and newline inside the name each
  // become a blank.
  Reply r = g.call(scannerRegisterHandler(g.st),
                   R"({"device_id":" phone-1 ","name":"  Ann\tof\nthe )" + longName + R"(","gate":" NORTH GATE "})");
  ASSERT_EQ(r.status, 200) << r.raw;
  // Worked size: "Ann of the " is 11 bytes and 49 of the 70 n's fill it to the 60-byte cap; the
  // gate keeps the case sent, matched against North Gate regardless of case.
  EXPECT_EQ(r.raw, R"({"gate":"NORTH GATE","name":"Ann of the )" + std::string(49, 'n') +
                       R"(","ok":true,"scan_count":0,"status":"pending"})"
                       "\n");
  Scanner sc = g.get("phone-1");
  EXPECT_EQ(sc.Status, "pending");
  EXPECT_EQ(sc.Gate, "NORTH GATE");
  EXPECT_EQ(sc.Name.size(), 60u);
  EXPECT_TRUE(sc.FirstSeen.sameInstant(g.now()));
  EXPECT_TRUE(sc.LastSeen.sameInstant(g.now()));
  // The port is dropped from the remote address.
  EXPECT_EQ(sc.RemoteIP, "192.168.1.20");
  EXPECT_TRUE(sc.DeviceKey.empty());
  // The new record is saved to scanners.json at once and owes a snapshot with reason
  // scanner_registered.
  EXPECT_NE(test::readText(g.file("scanners.json")).find("phone-1"), std::string::npos);
  EXPECT_EQ(g.lastSyncReason(), "scanner_registered");
}

TEST(ScannerRegister, NameOfSeventyBytesKeepsSixtyWithoutTrailingBlank) {
  ScannerGate g;
  // The 60th byte is a blank, which the trim after the cut removes.
  const std::string name = std::string(59, 'a') + " " + std::string(10, 'b');
  Reply r = g.call(scannerRegisterHandler(g.st), R"({"device_id":"d","name":")" + name + R"(","gate":"South"})");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(g.get("d").Name, std::string(59, 'a'));
}

TEST(ScannerRegister, NewDeviceStartsWithItsSuccessfulScansFromTheLog) {
  ScannerGate g;
  {
    MutexLock lock(g.st.stateMu);
    // A new device's count is the recentLogs rows with exactly its ID and a successful result:
    // entry_granted, exit_recorded and reentry_granted count, already_used and wrong_gate do not,
    // giving 3.
    for (const char* res : {"entry_granted", "exit_recorded", "reentry_granted", "already_used", "wrong_gate"}) {
      ScanLog l;
      l.Device = "d9";
      l.Result = res;
      g.st.recentLogs.push_back(l);
    }
    ScanLog other;
    other.Device = "d9 ";  // compared exactly
    other.Result = "entry_granted";
    g.st.recentLogs.push_back(other);
  }
  Reply r = g.registerDevice("d9");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body.at("scan_count").as_int64(), 3);
  // The heartbeat of an ID with no record reports a count of 0.
  EXPECT_EQ(g.heartbeat("never-registered").body.at("scan_count").as_int64(), 0);
}

TEST(ScannerRegister, BlockedDeviceGetsItsStoredRecordAndNothingChanges) {
  ScannerGate g;
  g.put(record("b1", "blocked", kKey));
  // A blocked device is answered 200 with the stored gate, name and count, not the ones it sent;
  // its contact details and key stay, and no snapshot is queued.
  Reply r = g.registerDevice("b1", "North Gate", "", "10.1.1.1:1");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.raw, R"({"gate":"South","name":"Old b1","ok":true,"scan_count":7,"status":"blocked"})"
                   "\n");
  Scanner sc = g.get("b1");
  EXPECT_EQ(sc.RemoteIP, "10.0.0.9");
  EXPECT_TRUE(sc.LastSeen.sameInstant(timeFromUnix(1797350000)));
  EXPECT_EQ(sc.DeviceKey, kKey);
  EXPECT_EQ(g.lastSyncReason(), "");
}

TEST(ScannerRegister, PendingAndDeclinedReturnWithoutCodeKeepingFirstSeenAndCount) {
  for (const char* status : {"pending", "declined"}) {
    SCOPED_TRACE(status);
    ScannerGate g;
    g.issueCode();  // the event now requires pairing
    g.put(record("d1", status, kKey));
    // Even with pairing required, a device known as pending or declined re-registers without a
    // code: it comes back pending with the new gate and name, keeps its first-seen time and count,
    // and loses its key and delivery flag.
    Reply r = g.registerDevice("d1", "North Gate");
    ASSERT_EQ(r.status, 200) << r.raw;
    Scanner sc = g.get("d1");
    EXPECT_EQ(sc.Status, "pending");
    EXPECT_EQ(sc.Gate, "North Gate");
    EXPECT_EQ(sc.Name, "Usher d1");
    EXPECT_EQ(sc.ScanCount, 7);
    EXPECT_TRUE(sc.FirstSeen.sameInstant(timeFromUnix(1797300000)));
    EXPECT_TRUE(sc.LastSeen.sameInstant(g.now()));
    EXPECT_EQ(sc.DeviceKey, "");
    EXPECT_FALSE(sc.KeyDelivered);
  }
}

TEST(ScannerRegister, KnownDeviceWithoutFirstSeenGetsNow) {
  ScannerGate g;
  Scanner old = record("d1", "pending");
  old.FirstSeen = Time{};
  g.put(old);
  ASSERT_EQ(g.registerDevice("d1").status, 200);
  // A zero FirstSeen on a known record is filled with the registration time.
  EXPECT_TRUE(g.get("d1").FirstSeen.sameInstant(g.now()));
}

TEST(ScannerRegister, ApprovedDeviceNeedsAProofOrAFreshCode) {
  // Every refusal of an approved device starts with this text, and the reason follows it.
  const std::string prefix =
      "This device is already approved. Provide a re-provision proof from the original install, or ask the event "
      "lead for a fresh pairing code. ";
  ScannerGate g;
  g.put(record("a1", "approved", kKey));

  // No proof, no code: refused, record untouched.
  Reply r = g.registerDevice("a1");
  // Both flags are set in the reply, and the stored status and key stay as they were.
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.raw, R"({"error":")" + prefix +
                       R"(Pairing code is required.","ok":false,"pairing_required":true,"reprovision_required":true})"
                       "\n");
  EXPECT_EQ(g.get("a1").Status, "approved");
  EXPECT_EQ(g.get("a1").DeviceKey, kKey);

  // An unknown code.
  r = g.registerDevice("a1", "North Gate", R"(,"pairing_code":"ABCD-EFGH")");
  EXPECT_EQ(str(r.body, "error"), prefix + "Pairing code is invalid or already used.");

  // A code for another gate is spent and refused with the short message.
  const std::string south = g.issueCode(R"({"gate":"South"})");
  // A code for another gate is consumed by this refused attempt, so offered again at its own gate
  // it reads as used.
  r = g.registerDevice("a1", "North Gate", R"(,"pairing_code":")" + south + "\"");
  EXPECT_EQ(r.status, 403);
  // An approved device gets the bare wrong-gate message, without the advice a new device is given.
  EXPECT_EQ(r.raw, R"({"error":"Pairing code was issued for a different gate.","ok":false,"pairing_required":true})"
                   "\n");
  r = g.registerDevice("a1", "South", R"(,"pairing_code":")" + south + "\"");
  EXPECT_EQ(str(r.body, "error"), prefix + "Pairing code is invalid or already used.");
  EXPECT_EQ(g.get("a1").Status, "approved");

  // A fresh code for its gate re-registers it and drops the key.
  const std::string code = g.issueCode(R"({"gate":"North Gate"})");
  // A matching code takes the approved device back to pending and drops its key.
  r = g.registerDevice("a1", "North Gate", R"(,"pairing_code":")" + code + "\"");
  EXPECT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(g.get("a1").Status, "pending");
  EXPECT_EQ(g.get("a1").DeviceKey, "");
}

TEST(ScannerRegister, ApprovedDeviceWithAProofWithinTheWindow) {
  struct Case {
    int64_t ageSeconds;
    bool valid;
  };
  // The window is inclusive and symmetric: proofs dated up to 300 s in the past or future pass,
  // 301 s either way is refused.
  for (const Case c : {Case{299, true}, Case{300, true}, Case{-300, true}, Case{301, false}, Case{-301, false}}) {
    SCOPED_TRACE(c.ageSeconds);
    ScannerGate g;
    g.put(record("a1", "approved", kKey));
    const int64_t ts = g.nowMs() - c.ageSeconds * 1000;
    Reply r = g.registerDevice("a1", "South",
                               R"(,"reprovision_ts_ms":)" + std::to_string(ts) + R"(,"reprovision_signature":")" +
                                   makeReprovisionProof(kKey, "a1", ts) + "\"");
    // A valid proof sends the device back to pending without its key; a refused one leaves the
    // approved record untouched.
    EXPECT_EQ(r.status, c.valid ? 200 : 403) << r.raw;
    EXPECT_EQ(g.get("a1").Status, c.valid ? "pending" : "approved");
    EXPECT_EQ(g.get("a1").DeviceKey, c.valid ? "" : kKey);
    // A valid proof is not a counted attempt.
    MutexLock lock(g.st.stateMu);
    // Attempts are tallied by host: the refused proof counts as one attempt, the accepted one as
    // none.
    EXPECT_EQ(g.st.registerAttempts["192.168.1.20"].size(), c.valid ? 0u : 1u);
  }
}

TEST(ReprovisionProof, AcceptsOnlyTheRightMacOfTheStoredKey) {
  ScannerGate g;
  Scanner sc = record("dev-7", "approved", kKey);
  const int64_t ts = g.nowMs();
  const std::string good = makeReprovisionProof(kKey, "dev-7", ts);
  std::string upper = good;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    const char* what;
    std::string key;
    int64_t ts;
    std::string sig;
    bool valid;
  };
  // The hex is matched after trimming and in any case; a blank or absent key, a time of zero, a
  // proof under the claim label, another time or device, a MAC keyed with decoded bytes, a
  // 62-character cut or non-hex text all fail.
  const std::vector<Case> cases = {
      {"valid", kKey, ts, good, true},
      {"upper-case hex, blanks around", kKey, ts, "  " + upper + " ", true},
      {"no key", "", ts, good, false},
      {"blank key", "   ", ts, good, false},
      {"zero time", kKey, 0, makeReprovisionProof(kKey, "dev-7", 0), false},
      {"blank signature", kKey, ts, "  ", false},
      {"claim proof is not a re-provision proof", kKey, ts, makeClaimProof(kKey, "dev-7", ts), false},
      {"other time in the proof", kKey, ts, makeReprovisionProof(kKey, "dev-7", ts + 1), false},
      {"other device", kKey, ts, makeReprovisionProof(kKey, "dev-8", ts), false},
      {"keyed with the decoded key bytes", kKey, ts, makeReprovisionProof(*decodeHexAnyCase(kKey), "dev-7", ts), false},
      {"truncated", kKey, ts, good.substr(0, 62), false},
      {"not hex", kKey, ts, "zz" + good.substr(2), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sc.DeviceKey = c.key;
    // Only the key changes between cases; each case's time is judged against the gate's clock.
    EXPECT_EQ(verifyReprovisionProof(sc, c.ts, c.sig, g.now()), c.valid);
  }
}

TEST(ProofLabels, AreFixedDistinctAndOfTheirLengths) {
  // The labels have fixed lengths, and claim and re-provision proofs of the same key, device and
  // time differ, so neither can stand in for the other.
  EXPECT_EQ(kReprovisionLabel.size(), 10u);
  EXPECT_EQ(kClaimLabel.size(), 7u);
  EXPECT_NE(makeClaimProof(kKey, "d", 5), makeReprovisionProof(kKey, "d", 5));
}

// ---------------------------------------------------------------- pairing codes

TEST(PairingCodes, IssueRepliesAndTurnsPairingOnOnce) {
  ScannerGate g;
  Reply r = g.call(scannerPairingIssueHandler(g.st), "");
  ASSERT_EQ(r.status, 200);
  const std::string code = str(r.body, "code");
  // Codes are two groups of four from an alphabet without I, L, O, 0 and 1, joined by a hyphen.
  EXPECT_TRUE(std::regex_match(code, std::regex("[A-HJKMNP-Z2-9]{4}-[A-HJKMNP-Z2-9]{4}"))) << code;
  EXPECT_EQ(str(r.body, "gate"), "");
  EXPECT_EQ(r.body.at("ttl_seconds").as_int64(), 600);
  // The ttl is 600 s and expires_at is the issue time plus 600 s, formatted in local time.
  EXPECT_EQ(str(r.body, "expires_at"), formatRFC3339(g.now().addSeconds(600).local()));
  EXPECT_EQ(r.raw, R"({"code":")" + code + R"(","expires_at":")" + formatRFC3339(g.now().addSeconds(600).local()) +
                       R"(","gate":"","ok":true,"ttl_seconds":600})"
                       "\n");
  {
    MutexLock lock(g.st.stateMu);
    // The first issue turns PairingRequired on for the event and saves it to event.json.
    EXPECT_TRUE(g.st.currentEvent.PairingRequired);
    EXPECT_TRUE(g.st.pairingCodes.at(code).ExpiresAt.sameInstant(g.now().addSeconds(600)));
  }
  EXPECT_NE(test::readText(g.file("event.json")).find("\"pairing_required\": true"), std::string::npos);

  // A body that cannot be decoded asks for a code for any gate.
  r = g.call(scannerPairingIssueHandler(g.st), R"({"gate":"South","other":1})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(str(r.body, "gate"), "");
  // The gate is kept in the letter case the operator sent.
  r = g.call(scannerPairingIssueHandler(g.st), R"({"gate":"  north gate "})");
  EXPECT_EQ(str(r.body, "gate"), "north gate");
}

TEST(PairingCodes, IssueRefusals) {
  ScannerGate g;
  // Checks run method first, then the event, then the gate: with no event the unknown gate is
  // answered 409, not 400, and no refusal stores a code or turns pairing on.
  Reply r = g.call(scannerPairingIssueHandler(g.st), "", "GET");
  EXPECT_EQ(r.status, 405);
  r = g.call(scannerPairingIssueHandler(g.st), R"({"gate":"West"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(str(r.body, "error"), "Unknown gate for this event.");
  {
    MutexLock lock(g.st.stateMu);
    g.st.currentEvent.ID.clear();
  }
  r = g.call(scannerPairingIssueHandler(g.st), R"({"gate":"West"})");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(str(r.body, "error"), "No event is configured yet.");
  MutexLock lock(g.st.stateMu);
  EXPECT_TRUE(g.st.pairingCodes.empty());
  EXPECT_FALSE(g.st.currentEvent.PairingRequired);
}

TEST(PairingCodes, NewDeviceSpendsACodeOnceInEitherCaseWithItsHyphen) {
  ScannerGate g;
  const std::string code = g.issueCode(R"({"gate":"north gate"})");
  // Codes are matched regardless of case after trimming, but the hyphen must be there; the code's
  // gate is compared with the sent gate regardless of case too.
  std::string lower = code;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  std::string spaced = code;
  spaced[4] = ' ';

  struct Step {
    const char* what;
    std::string id, gate, codeField;
    int status;
    std::string error;
  };
  // The steps share one gate and run in order. A 65-character code counts as absent; the refused
  // steps leave the code unspent, the success spends it, and no reply to a new device asks for
  // re-provisioning.
  const std::vector<Step> steps = {
      {"no code", "n1", "North Gate", "", 403, "Pairing code is required."},
      {"blank code", "n1", "North Gate", R"(,"pairing_code":"   ")", 403, "Pairing code is required."},
      {"too long", "n1", "North Gate", R"(,"pairing_code":")" + std::string(65, 'A') + "\"", 403,
       "Pairing code is required."},
      {"space for hyphen", "n1", "North Gate", R"(,"pairing_code":")" + spaced + "\"", 403,
       "Pairing code is invalid or already used."},
      {"lower case, other gate case", "n1", "NORTH GATE", R"(,"pairing_code":" )" + lower + " \"", 200, ""},
      {"second use", "n2", "North Gate", R"(,"pairing_code":")" + code + "\"", 403,
       "Pairing code is invalid or already used."},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    Reply r = g.registerDevice(s.id, s.gate, s.codeField);
    EXPECT_EQ(r.status, s.status) << r.raw;
    EXPECT_EQ(str(r.body, "error"), s.error);
    if (s.status == 403) {
      EXPECT_TRUE(r.body.at("pairing_required").as_bool());
    }
    EXPECT_EQ(r.body.if_contains("reprovision_required"), nullptr);
  }
}

TEST(PairingCodes, CodeForAnotherGateIsSpentAndRefusedWithTheLongMessage) {
  ScannerGate g;
  const std::string code = g.issueCode(R"({"gate":"South"})");
  // For a new device the wrong-gate refusal carries the advice; the attempt spends the code all
  // the same, and no record is made.
  Reply r = g.registerDevice("n1", "North Gate", R"(,"pairing_code":")" + code + "\"");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(str(r.body, "error"),
            "Pairing code was issued for a different gate. Ask the event lead for a code matching your gate.");
  r = g.registerDevice("n1", "South", R"(,"pairing_code":")" + code + "\"");
  EXPECT_EQ(str(r.body, "error"), "Pairing code is invalid or already used.");
  EXPECT_FALSE(g.has("n1"));
}

TEST(PairingCodes, WithoutPairingRequiredASuppliedCodeIsNotSpent) {
  ScannerGate g;
  const std::string code = g.issueCode();
  {
    MutexLock lock(g.st.stateMu);
    g.st.currentEvent.PairingRequired = false;  // as a fresh bundle may set it
  }
  // With pairing off a supplied code is ignored: the registration succeeds and the code stays in
  // the table.
  ASSERT_EQ(g.registerDevice("n1", "South", R"(,"pairing_code":")" + code + "\"").status, 200);
  MutexLock lock(g.st.stateMu);
  EXPECT_EQ(g.st.pairingCodes.count(code), 1u);
}

TEST(PairingCodes, ExpireAfterSixHundredSeconds) {
  for (int64_t age : {600, 601}) {
    SCOPED_TRACE(age);
    ScannerGate g;
    const std::string code = g.issueCode();
    g.advanceSeconds(age);
    Reply r = g.registerDevice("n1", "South", R"(,"pairing_code":")" + code + "\"");
    // Expiry includes the 600th second: a code exactly 600 s old still pairs, one 601 s old reads
    // as used.
    EXPECT_EQ(r.status, age == 600 ? 200 : 403);
    if (age == 601) {
      EXPECT_EQ(str(r.body, "error"), "Pairing code is invalid or already used.");
    }
  }
}

TEST(PairingCodes, PurgeKeepsSixtyFourLiveCodesDroppingTheEarliestIssued) {
  ScannerGate g;
  std::vector<std::string> codes;
  // Worked: 65 codes one second apart all stay live; issuing one more first trims the table to 64
  // by dropping the earliest, codes[0], then adds the new code, leaving 65.
  for (int i = 0; i < 65; ++i) {
    codes.push_back(g.issueCode());
    g.advanceSeconds(1);
  }
  {
    MutexLock lock(g.st.stateMu);
    EXPECT_EQ(g.st.pairingCodes.size(), 65u);
  }
  const std::string last = g.issueCode();
  MutexLock lock(g.st.stateMu);
  EXPECT_EQ(g.st.pairingCodes.size(), 65u);
  EXPECT_EQ(g.st.pairingCodes.count(codes[0]), 0u);
  EXPECT_EQ(g.st.pairingCodes.count(codes[1]), 1u);
  EXPECT_EQ(g.st.pairingCodes.count(last), 1u);
}

TEST(PairingCodes, PurgeDropsExpiredFirstAndBreaksIssueTiesByTableOrder) {
  ScannerGate g;
  MutexLock lock(g.st.stateMu);
  const Time t0 = g.now();
  // 66 codes issued at the same instant plus one expired: the expired one goes,
  // then the first in the table's order.
  for (int i = 0; i < 66; ++i) {
    char code[16];
    // Names run AAAA-0000 to AAAA-0065.
    std::snprintf(code, sizeof code, "AAAA-%04d", i);
    g.st.pairingCodes[code] = PairingCodeEntry{code, "", t0.addSeconds(600), t0};
  }
  g.st.pairingCodes["ZZZZ-ZZZZ"] = PairingCodeEntry{"ZZZZ-ZZZZ", "", t0.addSeconds(-1), t0.addSeconds(-601)};
  // Worked: 67 entries; the expired one goes first, leaving 66, then two more; all 66 were issued
  // at t0 and tie, so the first two in table order go, leaving 64.
  purgePairingCodesLocked(g.st, t0);
  EXPECT_EQ(g.st.pairingCodes.size(), 64u);
  EXPECT_EQ(g.st.pairingCodes.count("ZZZZ-ZZZZ"), 0u);
  EXPECT_EQ(g.st.pairingCodes.count("AAAA-0000"), 0u);
  EXPECT_EQ(g.st.pairingCodes.count("AAAA-0001"), 0u);
  EXPECT_EQ(g.st.pairingCodes.count("AAAA-0002"), 1u);
}

// ---------------------------------------------------------------- throttle

TEST(RegisterThrottle, TenCountedAttemptsPerAddressInSixHundredSeconds) {
  ScannerGate g;
  const Time t0 = g.now();
  // Ten registrations from one host within ten seconds each count as an attempt and all pass.
  for (int i = 0; i < 10; ++i) {
    g.setNow(t0.addSeconds(i));
    ASSERT_EQ(g.registerDevice("n" + std::to_string(i)).status, 200) << i;
  }
  const std::string longMsg =
      "Too many scanner registration attempts from this device. Wait a few minutes and try again, or check the "
      "dashboard for pending scanners.";
  g.setNow(t0.addSeconds(100));
  // The eleventh inside the window is refused, with the long message a new device gets.
  Reply r = g.registerDevice("n10");
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(str(r.body, "error"), longMsg);
  // Another address is not held back; a known pending device coming back is.
  EXPECT_EQ(g.registerDevice("n10", "South", "", "192.168.1.21:4000").status, 200);
  EXPECT_EQ(g.registerDevice("n3").status, 429);
  // Refused attempts are not recorded, so the oldest attempt ageing out frees a slot.
  g.setNow(t0.addSeconds(599));
  // At 599 s the first attempt still counts; at 600 s it has aged out, the new attempt takes its
  // slot, and the next one is refused again.
  EXPECT_EQ(g.registerDevice("n11").status, 429);
  g.setNow(t0.addSeconds(600));
  EXPECT_EQ(g.registerDevice("n11").status, 200);
  EXPECT_EQ(g.registerDevice("n12").status, 429);
}

TEST(RegisterThrottle, AttemptsWithRefusedCodesCountAndApprovedDevicesShareTheTable) {
  ScannerGate g;
  g.issueCode();
  g.put(record("a1", "approved", kKey));
  // Nine new devices refused for lack of a code and one approved device refused without a proof
  // each count, so the next attempt is throttled whichever kind of device makes it.
  for (int i = 0; i < 9; ++i) EXPECT_EQ(g.registerDevice("n" + std::to_string(i)).status, 403);
  EXPECT_EQ(g.registerDevice("a1").status, 403);  // tenth counted attempt
  Reply r = g.registerDevice("a1");
  EXPECT_EQ(r.status, 429);
  // An approved device is throttled with the short message, without the advice a new device gets.
  EXPECT_EQ(r.raw, R"({"error":"Too many scanner registration attempts from this device.","ok":false})"
                   "\n");
  EXPECT_EQ(g.registerDevice("n1").status, 429);
}

TEST(RegisterThrottle, AddressesWhoseAttemptsAgedOutAreForgotten) {
  ScannerGate g;
  const Time t0 = g.now();
  // Two hundred hosts, one attempt each.
  for (int i = 0; i < 200; ++i)
    ASSERT_EQ(g.registerDevice("p" + std::to_string(i), "South", "", "10.1." + std::to_string(i) + ".9:4000").status,
              200);
  // Once every earlier attempt is older than the window, the next registration prunes their hosts,
  // leaving only its own.
  g.setNow(t0.addSeconds(kRegisterWindowSeconds + 1));
  ASSERT_EQ(g.registerDevice("late", "South", "", "10.2.0.1:4000").status, 200);
  MutexLock lock(g.st.stateMu);
  EXPECT_EQ(g.st.registerAttempts.size(), 1u);
}

TEST(RegisterThrottle, AnEmptyAddressIsNeverThrottledNorRecorded) {
  ScannerGate g;
  MutexLock lock(g.st.stateMu);
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(scannerRegisterThrottleLocked(g.st, "", g.now()));
  EXPECT_TRUE(g.st.registerAttempts.empty());
}

// ---------------------------------------------------------------- scan signatures

TEST(ScanSignature, MessagesInTheirOrderOfTests) {
  ScannerGate g;
  Scanner sc = record("dev-1", "approved", kKey);
  const std::string body = R"({"device_id":"dev-1","code":"TICKET-1","mode":"entry"})";
  // ts is the gate clock in milliseconds, the unit the header carries.
  const std::string ts = std::to_string(g.nowMs());
  const std::string good = makeScanSignatureHeader(kKey, ts, "dev-1", body);
  const std::string sig = good.substr(good.find("sig=") + 4);
  std::string upperSig = sig;
  for (char& ch : upperSig) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The same time with leading zeros; the MAC covers the text as sent, so the zeros are part of
  // what is signed.
  const std::string zeros = "000" + ts;
  const std::string at300 = std::to_string(g.nowMs() - 300'000);
  const std::string at301 = std::to_string(g.nowMs() - 301'000);
  const std::string ahead300 = std::to_string(g.nowMs() + 300'000);

  struct Case {
    const char* what;
    std::string header;
    std::string body;
    std::string want;  // empty: accepted
    bool noKey = false;
  };
  // The cases pin the order of checks: no key, missing header, missing ts or sig, a bad number,
  // the 300 s window either way, the hex, then the MAC. Pieces split on semicolons are trimmed but
  // their values are not, unknown pieces are ignored, and a later piece replaces an earlier one.
  const std::vector<Case> cases = {
      {"valid", good, body, ""},
      {"no key beats everything", "", body, "device key not established", true},
      {"missing", "", body, "missing signature"},
      {"blank", " \t ", body, "missing signature"},
      {"no ts", "sig=" + sig, body, "malformed signature"},
      {"no sig", "ts=" + ts, body, "malformed signature"},
      {"empty later ts replaces earlier", "ts=" + ts + ";sig=" + sig + ";ts=", body, "malformed signature"},
      {"unrelated pieces only", "foo=1;bar", body, "malformed signature"},
      {"space after ts=", "ts= " + ts + ";sig=" + sig, body, "invalid timestamp"},
      {"not a number", "ts=12a;sig=" + sig, body, "invalid timestamp"},
      {"overflow", "ts=99999999999999999999;sig=" + sig, body, "invalid timestamp"},
      {"far past, no overflow", "ts=-9223372036854775808;sig=" + sig, body, "timestamp outside allowed window"},
      {"far future", "ts=9223372036854775807;sig=" + sig, body, "timestamp outside allowed window"},
      {"301 s old", makeScanSignatureHeader(kKey, at301, "dev-1", body), body, "timestamp outside allowed window"},
      {"300 s old", makeScanSignatureHeader(kKey, at300, "dev-1", body), body, ""},
      {"300 s ahead", makeScanSignatureHeader(kKey, ahead300, "dev-1", body), body, ""},
      {"not hex", "ts=" + ts + ";sig=xyz0", body, "invalid signature encoding"},
      {"odd length", "ts=" + ts + ";sig=" + sig.substr(1), body, "invalid signature encoding"},
      {"short", "ts=" + ts + ";sig=" + sig.substr(2), body, "signature mismatch"},
      {"sig before ts, extra piece, blanks", " sig=" + sig + " ; v=2 ;ts=" + ts + " ", body, ""},
      {"later ts counts", "ts=1;sig=" + sig + ";ts=" + ts, body, ""},
      {"upper-case hex", "ts=" + ts + ";sig=" + upperSig, body, ""},
      {"leading zeros kept in the MAC", makeScanSignatureHeader(kKey, zeros, "dev-1", body), body, ""},
      {"leading zeros dropped by the client", "ts=" + zeros + ";sig=" + sig, body, "signature mismatch"},
      {"body changed by one byte", good, R"({"device_id":"dev-1","code":"TICKET-2","mode":"entry"})",
       "signature mismatch"},
      {"other device's key", makeScanSignatureHeader(std::string(64, 'a'), ts, "dev-1", body), body,
       "signature mismatch"},
      {"signed for another device id", makeScanSignatureHeader(kKey, ts, "dev-2", body), body, "signature mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Scanner s = sc;
    if (c.noKey) s.DeviceKey.clear();
    // The device ID comes from the request, not the header, so a MAC made for another ID fails.
    Error err = verifyScanSignature(s, c.header, "dev-1", c.body, g.now());
    EXPECT_EQ(err.message(), c.want);
    EXPECT_EQ(err.ok(), c.want.empty());
  }
}

TEST(ScanSignature, SignedTextIsTimeDeviceAndBodyDigest) {
  // Pinned against an independent computation so a change of the signed text is caught.
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The signed text is the ts, the device ID and the hex SHA-256 of the body joined by bars, keyed
  // with the key text; the header is ts then sig.
  const std::string h = makeScanSignatureHeader("k", "1", "d", "");
  EXPECT_EQ(h, "ts=1;sig=" + hexEncode(hmacSHA256(
                                 "k", {"1|d|e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"})));
}

// ---------------------------------------------------------------- key claim

TEST(ClaimKey, RepliesInOrderAndChangesNothing) {
  ScannerGate g;
  g.put(record("ok1", "approved", kKey));
  g.put(record("dec", "declined", kKey));
  g.put(record("blk", "blocked", kKey));
  g.put(record("nokey", "approved", ""));
  const int64_t ts = g.nowMs();
  auto body = [&](const std::string& id, int64_t t, const std::string& sig) {
    return R"({"device_id":")" + id + R"(","ts_ms":)" + std::to_string(t) + R"(,"signature":")" + sig + R"("})";
  };
  struct Case {
    const char* what;
    std::string method, body;
    int status;
    std::string error;
  };
  // The order of replies: method, exact shape (an extra member or a fractional time), required
  // fields (zero time, blank signature), then the record, whose status and key are checked before
  // the time, then the window, then the proof.
  const std::vector<Case> cases = {
      {"method", "GET", body("ok1", ts, makeClaimProof(kKey, "ok1", ts)), 405, "POST required"},
      {"extra key", "POST", R"({"device_id":"ok1","ts_ms":1,"signature":"ab","x":0})", 400, "invalid request"},
      {"fractional time", "POST", R"({"device_id":"ok1","ts_ms":1.5,"signature":"ab"})", 400, "invalid request"},
      {"zero time", "POST", body("ok1", 0, "ab"), 400, "device_id, ts_ms, and signature are required"},
      {"blank signature", "POST", body("ok1", ts, "  "), 400, "device_id, ts_ms, and signature are required"},
      {"unknown before time", "POST", body("ghost", 1, "ab"), 403, "scanner not approved"},
      {"declined with a correct proof", "POST", body("dec", ts, makeClaimProof(kKey, "dec", ts)), 403,
       "scanner not approved"},
      {"blocked with a correct proof", "POST", body("blk", ts, makeClaimProof(kKey, "blk", ts)), 403,
       "scanner not approved"},
      {"approved without key", "POST", body("nokey", ts, makeClaimProof("", "nokey", ts)), 403, "scanner not approved"},
      {"time before proof", "POST", body("ok1", ts - 301'000, "zz"), 403, "timestamp outside allowed window"},
      {"not hex", "POST", body("ok1", ts, "zz"), 403, "proof rejected"},
      {"re-provision proof", "POST", body("ok1", ts, makeReprovisionProof(kKey, "ok1", ts)), 403, "proof rejected"},
      {"valid, 300 s old, padded id", "POST", body(" ok1 ", ts - 300'000, makeClaimProof(kKey, "ok1", ts - 300'000)),
       200, ""},
  };
  // In the last case the device ID is trimmed and a proof 300 s old is still inside the window.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Reply r = g.call(scannerClaimKeyHandler(g.st), c.body, c.method);
    EXPECT_EQ(r.status, c.status) << r.raw;
    EXPECT_EQ(str(r.body, "error"), c.error);
    // Success returns the stored key and nothing else.
    if (c.status == 200) {
      EXPECT_EQ(r.raw, R"({"device_key":")" + std::string(kKey) +
                           R"(","ok":true})"
                           "\n");
    }
  }
  // The claim left delivery as it was: the next heartbeat still delivers once.
  EXPECT_FALSE(g.get("ok1").KeyDelivered);
  EXPECT_EQ(str(g.heartbeat("ok1").body, "device_key"), kKey);
  // A claim after delivery leaves KeyDelivered set, so the following heartbeat carries no key.
  EXPECT_EQ(g.call(scannerClaimKeyHandler(g.st), body("ok1", ts, makeClaimProof(kKey, "ok1", ts))).status, 200);
  EXPECT_TRUE(g.get("ok1").KeyDelivered);
  EXPECT_EQ(g.heartbeat("ok1").body.if_contains("device_key"), nullptr);
}

// ---------------------------------------------------------------- decisions and heartbeats

TEST(ScannerDecision, AcceptMakesAKeyThatTheNextHeartbeatDeliversOnce) {
  ScannerGate g;
  ASSERT_EQ(g.registerDevice("p1").status, 200);
  // The action is trimmed and matched regardless of case.
  Reply r = g.decide("p1", "  ACCEPT ");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.raw, "{\"ok\":true}\n");
  EXPECT_EQ(g.lastSyncReason(), "scanner_accept");
  const std::string key = g.get("p1").DeviceKey;
  // Accept makes a 64-character lower-case hex key and saves it to scanners.json at once.
  EXPECT_TRUE(std::regex_match(key, std::regex("[0-9a-f]{64}"))) << key;
  EXPECT_NE(test::readText(g.file("scanners.json")).find(key), std::string::npos);

  r = g.heartbeat("p1");
  // The first heartbeat after accept carries the key and marks it delivered; the next one omits
  // it.
  EXPECT_EQ(r.raw, R"({"device_key":")" + key +
                       R"(","gate":"North Gate","name":"Usher p1","ok":true,"scan_count":0,"status":"approved"})"
                       "\n");
  EXPECT_EQ(g.heartbeat("p1").body.if_contains("device_key"), nullptr);

  // Accepting again keeps the key and re-arms its delivery.
  ASSERT_EQ(g.decide("p1", "accept").status, 200);
  EXPECT_EQ(str(g.heartbeat("p1").body, "device_key"), key);
  EXPECT_EQ(g.heartbeat("p1").body.if_contains("device_key"), nullptr);
  EXPECT_EQ(g.get("p1").DeviceKey, key);
}

TEST(ScannerDecision, EachActionAndItsRefusals) {
  struct Case {
    const char* what;
    std::string body;
    int status;
    std::string error;
    std::string statusAfter;  // empty: record removed
    std::string reason;       // queued snapshot; empty: none
  };
  // Decline and block keep the key; unblock removes the record, even a pending one. The ID is
  // trimmed but matched with its case, an unknown device is reported before an unknown action, and
  // refusals change nothing and queue no snapshot.
  const std::vector<Case> cases = {
      {"decline keeps key", R"({"device_id":" d1 ","action":"decline"})", 200, "", "declined", "scanner_decline"},
      {"block keeps key", R"({"device_id":"d1","action":"Block"})", 200, "", "blocked", "scanner_block"},
      {"unblock removes a pending record", R"({"device_id":"d1","action":"unblock"})", 200, "", "", "scanner_unblock"},
      {"unknown action", R"({"device_id":"d1","action":"approve"})", 400, "unknown action", "pending", ""},
      {"unknown device beats unknown action", R"({"device_id":"d2","action":"approve"})", 404, "scanner not found",
       "pending", ""},
      {"device id matched exactly", R"({"device_id":"D1","action":"block"})", 404, "scanner not found", "pending", ""},
      {"extra key", R"({"device_id":"d1","action":"block","why":"x"})", 400, "invalid request", "pending", ""},
      {"empty body", "", 400, "invalid request", "pending", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScannerGate g;
    g.put(record("d1", "pending", kKey));
    Reply r = g.call(scannerDecisionHandler(g.st), c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(str(r.body, "error"), c.error);
    EXPECT_EQ(g.has("d1"), !c.statusAfter.empty());
    if (!c.statusAfter.empty()) {
      EXPECT_EQ(g.get("d1").Status, c.statusAfter);
      EXPECT_EQ(g.get("d1").DeviceKey, kKey);
    }
    EXPECT_EQ(g.lastSyncReason(), c.reason);
  }
}

TEST(Heartbeat, StampsContactAndFreezesBlockedRecords) {
  ScannerGate g;
  g.put(record("p1", "pending"));
  g.put(record("b1", "blocked", kKey));
  g.advanceSeconds(5);

  // A pending device's heartbeat stamps LastSeen and RemoteIP, stripping the brackets and port
  // from an IPv6 address.
  Reply r = g.heartbeat("p1", "[fd00::5]:443");
  EXPECT_EQ(r.raw, R"({"gate":"South","name":"Old p1","ok":true,"scan_count":7,"status":"pending"})"
                   "\n");
  EXPECT_TRUE(g.get("p1").LastSeen.sameInstant(g.now()));
  EXPECT_EQ(g.get("p1").RemoteIP, "fd00::5");

  // A blocked device is answered from its record, but its contact details stay as stored.
  r = g.heartbeat("b1");
  EXPECT_EQ(r.raw, R"({"gate":"South","name":"Old b1","ok":true,"scan_count":7,"status":"blocked"})"
                   "\n");
  EXPECT_TRUE(g.get("b1").LastSeen.sameInstant(timeFromUnix(1797350000)));
  EXPECT_EQ(g.get("b1").RemoteIP, "10.0.0.9");

  // A removed record answers "unknown"; the phone goes back to registering.
  ASSERT_EQ(g.decide("p1", "unblock").status, 200);
  // With no record the reply is status unknown with a count of 0 and no gate or name.
  EXPECT_EQ(g.heartbeat("p1").raw, "{\"ok\":true,\"scan_count\":0,\"status\":\"unknown\"}\n");
}

TEST(Heartbeat, ApprovedRecordWithoutKeyGetsOneAtItsHeartbeat) {
  ScannerGate g;
  g.put(record("a1", "approved"));
  // An approved record without a key gets one at its heartbeat, handed out at once and marked
  // delivered.
  const std::string key = str(g.heartbeat("a1").body, "device_key");
  EXPECT_EQ(key.size(), 64u);
  EXPECT_EQ(g.get("a1").DeviceKey, key);
  EXPECT_TRUE(g.get("a1").KeyDelivered);
}

TEST(Heartbeat, LastSeenAloneIsWrittenAtMostEveryFewSecondsAndShownAtOnce) {
  ScannerGate g;
  g.put(record("p1", "pending"));
  g.put(record("a1", "approved"));
  // What a restart would find, read without touching the running state.
  auto onDisk = [&](const std::string& id) {
    // A second gate on the same appDir loads scanners from disk, as a restart would, without
    // touching g.st.
    test::TestGate next;
    next.st.appDir = g.st.appDir;
    MutexLock lock(next.st.stateMu);
    loadScanners(next.st);
    return next.st.scannersByID.at(id);
  };
  ASSERT_EQ(g.heartbeat("p1").status, 200);  // nothing written yet: due at once
  EXPECT_TRUE(onDisk("p1").LastSeen.sameInstant(g.now()));

  struct Step {
    const char* what;
    int64_t after;  // seconds since the previous step
    std::string id, remote;
    bool writtenNow;
  };
  // Worked: after the write at T, heartbeats at T+2 and T+4 stay in memory and the one at T+5 is
  // written; a changed address or a newly made key is written whatever the time.
  for (const Step& s : std::vector<Step>{{"2 s later, same address", 2, "p1", kPhoneAddr, false},
                                         {"another 2 s", 2, "p1", kPhoneAddr, false},
                                         {"5 s after the last write", 1, "p1", kPhoneAddr, true},
                                         {"a new address is news", 1, "p1", "192.168.1.77:5000", true},
                                         {"so is a key handed out", 1, "a1", kPhoneAddr, true}}) {
    // Cleared before each step so the check below sees only this heartbeat's effect.
    g.st.scannersDirty.store(false);
    g.advanceSeconds(s.after);
    ASSERT_EQ(g.heartbeat(s.id, s.remote).status, 200) << s.what;
    EXPECT_TRUE(g.get(s.id).LastSeen.sameInstant(g.now())) << s.what << ": memory has it at once";
    EXPECT_EQ(onDisk(s.id).LastSeen.sameInstant(g.now()), s.writtenNow) << s.what;
    EXPECT_EQ(g.st.scannersDirty.load(), !s.writtenNow) << s.what << ": the sync pass writes what waits";
  }
}

TEST(Heartbeat, Refusals) {
  ScannerGate g;
  struct Case {
    std::string method, body;
    int status;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{{"GET", R"({"device_id":"x"})", 405, "POST required"},
                                         {"POST", "not json", 400, "invalid request"},
                                         {"POST", R"({"device_id":"x","gate":"South"})", 400, "invalid request"},
                                         {"POST", R"({"device_id":"  "})", 400, "device_id required"},
                                         {"POST", R"({"device_id":")" + std::string(129, 'd') + "\"}", 400,
                                          kDeviceIDRefused},
                                         {"POST", R"({"device_id":"dev\u0007bell"})", 400, kDeviceIDRefused}}) {
    Reply r = g.call(heartbeatHandler(g.st), c.body, c.method);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(str(r.body, "error"), c.error);
  }
}

// ---------------------------------------------------------------- console rows

TEST(ScannerRows, ConnectionStateFromLastSeen) {
  ScannerGate g;
  struct Case {
    const char* id;
    int64_t agoSeconds;  // -1: never seen
    const char* connection;
  };
  const std::vector<Case> cases = {
      {"a", 0, "online"}, {"b", 15, "online"}, {"c", 16, "idle"}, {"d", 36000, "idle"}, {"e", -1, "offline"}};
  for (const auto& c : cases) {
    // All names are equal, so rows come out in device-ID order, matching the cases.
    Scanner s = record(c.id, "approved");
    s.Name = "same";
    s.LastSeen = c.agoSeconds < 0 ? Time{} : g.now().addSeconds(-c.agoSeconds);
    g.put(s);
  }
  MutexLock lock(g.st.stateMu);
  auto rows = scannerRowsLocked(g.st);
  ASSERT_EQ(rows.size(), cases.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].DeviceID, cases[i].id);
    EXPECT_EQ(rows[i].Connection, cases[i].connection) << cases[i].id;
  }
}

TEST(ScannerRows, SortedByStatusThenLowerCasedNameThenDeviceID) {
  ScannerGate g;
  auto add = [&](const std::string& id, const std::string& name, const std::string& status) {
    Scanner s = record(id, status);
    s.Name = name;
    g.put(s);
  };
  add("z1", "charlie", "approved");
  add("z2", "Bravo", "approved");
  add("z3", "alpha", "approved");
  add("x1", "zed", "blocked");
  add("x2", "zed", "declined");
  add("x3", "zed", "pending");
  add("x4", "zed", "retired");
  add("b", "Same", "pending");
  add("a", "same", "pending");
  MutexLock lock(g.st.stateMu);
  std::vector<std::string> order;
  for (const auto& r : scannerRowsLocked(g.st)) order.push_back(r.DeviceID + ":" + r.RequestState);
  // Pending first, then approved, declined and blocked; an unknown status such as retired sorts
  // last and is labelled as waiting. Names compare lower-cased, giving alpha, Bravo, charlie, and
  // the tie of Same and same falls to the device ID.
  const std::vector<std::string> want = {"a:Waiting for approval",
                                         "b:Waiting for approval",
                                         "x3:Waiting for approval",
                                         "z3:Approved and active",
                                         "z2:Approved and active",
                                         "z1:Approved and active",
                                         "x2:Declined",
                                         "x1:Blocked",
                                         "x4:Waiting for approval"};
  EXPECT_EQ(order, want);
}

TEST(ScannerRows, ListReplyRowFormWithOmittedMembers) {
  ScannerGate g;
  Reply empty = g.call(scannerListHandler(g.st), "", "GET");
  // An empty table is an empty JSON array.
  EXPECT_EQ(empty.raw, "[]\n");

  Scanner seen = record("s1", "approved", kKey);
  // The reply drops the fractional seconds and keeps the offset.
  seen.FirstSeen = parseRFC3339("2026-12-15T19:00:00.75+01:00").value();
  seen.LastSeen = g.now().addSeconds(-3);
  seen.KeyDelivered = true;
  g.put(seen);
  Scanner fresh;
  fresh.DeviceID = "s2";
  fresh.Name = "New";
  fresh.Gate = "South";
  fresh.Status = "pending";
  g.put(fresh);

  Reply r = g.call(scannerListHandler(g.st), "", "GET");
  EXPECT_EQ(r.status, 200);
  // Members keep a fixed order rather than an alphabetical one; first_seen, last_seen and
  // remote_ip are left out when unset, and s2 comes first because pending sorts before approved.
  EXPECT_EQ(r.raw, R"([{"device_id":"s2","name":"New","gate":"South","status":"pending","scan_count":0,)"
                   R"("connection":"offline","request_state":"Waiting for approval"},)"
                   R"({"device_id":"s1","name":"Old s1","gate":"South","status":"approved","scan_count":7,)"
                   R"("first_seen":"2026-12-15T19:00:00+01:00","last_seen":")" +
                       formatRFC3339(g.now().addSeconds(-3)) +
                       R"(","connection":"online","remote_ip":"10.0.0.9","request_state":"Approved and active"}])"
                       "\n");
  EXPECT_EQ(r.raw.find(kKey), std::string::npos);  // the key never reaches the console
}

}  // namespace
}  // namespace wm
