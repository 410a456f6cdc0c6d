// The whole road of one phone through the real handlers, in process: a
// prepared operation with a roster in local.db, a pairing code issued on the
// console, registration with it, the lead's acceptance, the key delivered by
// exactly one heartbeat, and signed scans decided by the ticket's rules. A
// scan whose body changed after signing must be refused without leaving a
// trace on the scanner. The console routes go through their real guards.
#include <gtest/gtest.h>

#include <string>

#include "admission/qr_payload.h"
#include "admission/scan.h"
#include "core/json_form.h"
#include "core/request.h"
#include "net/quit_token.h"
#include "integrity/chains.h"
#include "scan_fixture.h"
#include "scanners/approval.h"
#include "scanners/device_keys.h"
#include "scanners/registration.h"
#include "storage/local_db.h"
#include "test_support.h"

namespace wm::test {
namespace {

// One operation ID shared by the event in SetUp, the roster rows in local.db, every signed payload
// and the hydrate calls at the end, so all of them refer to the same operation.
constexpr const char* kOp = "op-Harbour-2026";
// The event's QRSigningKey and the key that payload() signs with both come from this one hex
// string, so the scan handler checks signatures made with the key it holds.
constexpr const char* kQRKey = "00112233445566778899aabbccddeeff";
// Goes into the event's QREpoch and into both the epoch field and the signature of every payload.
constexpr int64_t kEpoch = 3;
// The single device ID used for registration, heartbeats, scan bodies, the signature header and
// the lookup in scannersByID.
constexpr const char* kPhone = "phone-7f3a";

using Reply = ScanReply;

// Every roster ticket starts unused and lists East and West as allowed gates, so the East phone
// may scan any of them; `reentry` sets both the ticket type and ReentryAllowed.
Ticket ticket(const std::string& code, bool reentry) {
  Ticket t;
  t.Code = code;
  t.Attendee = "Guest " + code;
  t.TicketType = reentry ? "Weekend" : "Day";
  t.Status = kTicketUnused;
  t.AllowedGates = {"East", "West"};
  t.ReentryAllowed = reentry;
  return t;
}

// Each test gets a fresh TestGate; SetUp fills in the event and the roster under stateMu before
// any handler runs.
class Road : public ::testing::Test {
 protected:
  void SetUp() override {
    GateState& st = g.st;
    MutexLock lock(st.stateMu);
    st.setupMode = false;
    st.appState.LogHMACSeed = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
    st.appState.Account.MachineHash = "road-machine";
    // Derived from the seed and machine hash assigned just above, so those two assignments must
    // come first.
    st.logHMACKey = deriveMachineLogKey(st.appState.LogHMACSeed, st.appState.Account.MachineHash);
    st.currentEvent.ID = kOp;
    st.currentEvent.Name = "Harbour Night";
    st.currentEvent.Gates = std::vector<std::string>{"East", "West"};
    st.currentEvent.QRSigningKey = kQRKey;
    st.currentEvent.QREpoch = kEpoch;
    st.currentEvent.LogHMACKey = "harbour-log-key";
    // The setup helpers return an error value that is false on success. The database must be open
    // before the roster upsert below.
    ASSERT_FALSE(ensureLocalDBOpenLocked(st));
    // HN-0002 is the only ticket that allows re-entry. HN-0003 is never admitted: it is used for
    // the not_inside step and for the tampered scan.
    std::vector<Ticket> roster{ticket("HN-0001", false), ticket("HN-0002", true), ticket("HN-0003", false)};
    // The roster goes both into memory and into local.db; the end of the test clears memory and
    // reloads it to show the statuses were written to disk.
    for (const Ticket& t : roster) st.ticketsByCode[t.Code] = t;
    ASSERT_FALSE(upsertTicketRowsLocked(st, kOp, roster));
  }

  // A console or scanner request through `h`, answered as a JSON object.
  Reply call(const Handler& h, const std::string& path, const std::string& body, const std::string& remote,
             std::vector<std::pair<std::string, std::string>> headers = {}) {
    HttpRequest req;
    req.method = "POST";
    req.path = req.target = path;
    req.body = body;
    req.remoteAddr = remote;
    req.headers = std::move(headers);
    HttpResponse res;
    h(req, res);
    Reply out;
    out.status = res.status;
    // A reply that is not a JSON object records a failure but still returns with its status, so
    // the caller's status assertions still report.
    auto v = parseJSON(res.body);
    if (v.ok() && v->is_object())
      out.body = v->as_object();
    else
      ADD_FAILURE() << path << " reply is not a JSON object: " << res.body;
    return out;
  }

  Reply console(const Handler& h, const std::string& path, const json::object& body) {
    // Guards wrap outward from quitTokenHolder to requireLocalPost to localOnly. The loopback
    // remote address, a loopback Origin and the JSON content type are what the test gives them on
    // every console call.
    return call(localOnly(requireLocalPost(quitTokenHolder(g.st), h)), path, encodeJSON(body), "127.0.0.1:40000",
                {{"Origin", "http://127.0.0.1:8080"}, {"Content-Type", "application/json"}});
  }

  // What the back office prints on the ticket.
  std::string payload(const std::string& code) const {
    auto key = qrSigningKeyBytes(kQRKey);
    EXPECT_TRUE(key.ok());
    // For HN-0001 this yields "WM1|op-Harbour-2026|HN-0001|3|" followed by the signature over the
    // operation, code and epoch.
    return std::string("WM1|") + kOp + "|" + code + "|" + std::to_string(kEpoch) + "|" +
           qrTicketSignature(key.value(), kOp, code, kEpoch);
  }

  Reply scan(const std::string& key, const std::string& code, const std::string& mode = "") {
    json::object o{{"device_id", kPhone}, {"code", payload(code)}};
    // Left out when empty, so steps with "" exercise the handler's default mode.
    if (!mode.empty()) o["mode"] = mode;
    const std::string raw = encodeJSON(o);
    // Milliseconds from the test clock: 1,700,000,000,123,456,789 ns becomes 1700000000123.
    const std::string ts = std::to_string(g.now().unixNanos() / 1'000'000);
    // The signature covers the exact raw body, so the body sent must be the same string that was
    // signed.
    return call(scanH, "/api/scan", raw, "192.168.1.77:50123",
                {{kDeviceSignatureHeader, makeScanSignatureHeader(key, ts, kPhone, raw)}});
  }

  Scanner phone() {
    MutexLock lock(g.st.stateMu);
    // at() throws if the phone never registered. The copy is taken under the lock so later
    // comparisons read a stable snapshot.
    return g.st.scannersByID.at(kPhone);
  }

  // Declared before scanH, so g.st exists when scanHandler is constructed with it.
  TestGate g;
  Handler scanH = scanHandler(g.st);
};

TEST_F(Road, PairRegisterAcceptHeartbeatAndScan) {
  // The lead issues a code for the phone's gate; from now on the event requires pairing.
  Reply issued = console(scannerPairingIssueHandler(g.st), "/api/scanners/pairing/new", {{"gate", "East"}});
  ASSERT_EQ(issued.status, 200) << encodeJSON(issued.body);
  const std::string code = issued.str("code");
  // The issued pairing code is nine characters long.
  ASSERT_EQ(code.size(), 9u);
  {
    MutexLock lock(g.st.stateMu);
    // Issuing a code turns pairing on for the event, which is why the registration without a code
    // below is refused.
    EXPECT_TRUE(g.st.currentEvent.PairingRequired);
  }

  Handler reg = scannerRegisterHandler(g.st);
  const json::object regBody{{"device_id", kPhone}, {"name", "East door"}, {"gate", "East"}, {"pairing_code", code}};
  Reply noCode = call(reg, "/api/scanner/register",
                      encodeJSON(json::object{{"device_id", kPhone}, {"name", "East door"}, {"gate", "East"}}),
                      "192.168.1.77:50100");
  EXPECT_EQ(noCode.status, 403);
  EXPECT_EQ(noCode.str("error"), kPairingCodeRequired);

  Reply registered = call(reg, "/api/scanner/register", encodeJSON(regBody), "192.168.1.77:50101");
  ASSERT_EQ(registered.status, 200) << encodeJSON(registered.body);
  EXPECT_EQ(registered.str("status"), "pending");
  EXPECT_EQ(registered.str("gate"), "East");

  // The code works once: a second phone cannot reuse it.
  json::object other = regBody;
  // Same code and gate, different device: a pairing code is spent by its first registration.
  other["device_id"] = "phone-other";
  Reply reused = call(reg, "/api/scanner/register", encodeJSON(other), "192.168.1.78:50102");
  EXPECT_EQ(reused.status, 403);
  EXPECT_EQ(reused.str("error"), kPairingCodeInvalid);

  // Pending: a heartbeat tells it so, carries no key, and a scan is refused.
  Handler hb = heartbeatHandler(g.st);
  const std::string hbBody = encodeJSON(json::object{{"device_id", kPhone}});
  Reply waiting = call(hb, "/api/heartbeat", hbBody, "192.168.1.77:50103");
  EXPECT_EQ(waiting.str("status"), "pending");
  EXPECT_FALSE(waiting.has("device_key"));
  // An empty key still yields a header; the pending state is refused with 403, whatever the
  // signature.
  EXPECT_EQ(scan("", "HN-0001").status, 403);

  Reply accepted =
      console(scannerDecisionHandler(g.st), "/api/scanners/decision", {{"device_id", kPhone}, {"action", "accept"}});
  ASSERT_EQ(accepted.status, 200) << encodeJSON(accepted.body);

  // Approved but not yet heartbeated: nothing to sign with.
  {
    // Plain code and no signature header: an approved phone that has not yet received its key
    // cannot scan.
    Reply unsigned_ = call(scanH, "/api/scan", encodeJSON(json::object{{"device_id", kPhone}, {"code", "HN-0001"}}),
                           "192.168.1.77:50104");
    EXPECT_EQ(unsigned_.status, 401);
    EXPECT_EQ(unsigned_.str("error"), "scan signature invalid: missing signature");
  }

  // Time advances between heartbeats so each one is seen at a later instant.
  g.advanceSeconds(2);
  Reply first = call(hb, "/api/heartbeat", hbBody, "192.168.1.77:50105");
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.str("status"), "approved");
  const std::string key = first.str("device_key");
  ASSERT_EQ(key.size(), 64u) << encodeJSON(first.body);
  // The delivered key is the one stored on the scanner record.
  EXPECT_EQ(key, phone().DeviceKey);
  g.advanceSeconds(2);
  Reply second = call(hb, "/api/heartbeat", hbBody, "192.168.1.77:50106");
  EXPECT_EQ(second.str("status"), "approved");
  EXPECT_FALSE(second.has("device_key")) << "the key is delivered once per approval";

  // The decisions, in order, for one phone at gate East.
  struct Step {
    const char* code;
    const char* mode;
    const char* result;
    const char* ticketStatus;
    bool counted;
    // Cumulative for the phone. It rises on entry_granted, exit_recorded and reentry_granted, and
    // stays put on already_used, already_exited, reentry_not_allowed and not_inside.
    int64_t scanCount;
    // The number of tickets with a usage entry. It reaches 2 once HN-0002 is first admitted; a
    // re-entry does not add to it.
    int64_t usageCount;
  };
  // HN-0001, a day ticket: entry, a repeat refused, exit, re-entry refused. HN-0002: " EXIT " with
  // spaces and capitals still counts as an exit, a second exit is refused, and re-entry is granted
  // without counting. HN-0003: an exit without an entry leaves it unused.
  const Step steps[] = {
      {"HN-0001", "", "entry_granted", "entered", true, 1, 1},
      {"HN-0001", "", "already_used", "entered", false, 1, 1},
      {"HN-0001", "exit", "exit_recorded", "exited", false, 2, 1},
      {"HN-0001", "", "reentry_not_allowed", "exited", false, 2, 1},
      {"HN-0002", "entry", "entry_granted", "entered", true, 3, 2},
      {"HN-0002", " EXIT ", "exit_recorded", "exited", false, 4, 2},
      {"HN-0002", "exit", "already_exited", "exited", false, 4, 2},
      {"HN-0002", "", "reentry_granted", "entered", false, 5, 2},
      {"HN-0002", "", "already_used", "entered", false, 5, 2},
      {"HN-0003", "exit", "not_inside", "unused", false, 5, 2},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.code) + " mode '" + s.mode + "' expecting " + s.result);
    // One second per step gives each scan a distinct time.
    g.advanceSeconds(1);
    Reply r = scan(key, s.code, s.mode);
    ASSERT_EQ(r.status, 200) << encodeJSON(r.body);
    EXPECT_EQ(r.str("result"), s.result);
    EXPECT_EQ(r.str("code"), s.code);
    EXPECT_EQ(r.str("gate"), "East");
    EXPECT_EQ(r.str("ticket_status"), s.ticketStatus);
    EXPECT_EQ(r.body.at("counted_this_scan").as_bool(), s.counted);
    EXPECT_EQ(r.num("scan_count"), s.scanCount);
    EXPECT_EQ(r.num("usage_count"), s.usageCount);
  }
  EXPECT_TRUE(phone().LastSeen.sameInstant(g.now()));
  // Port 50123 is dropped; only the address is kept.
  EXPECT_EQ(phone().RemoteIP, "192.168.1.77");

  // One byte of the body changed after signing: refused, and the scanner untouched.
  const Scanner before = phone();
  // Moving the clock on means any update to LastSeen by the refused scan would show as a different
  // instant.
  g.advanceSeconds(5);
  {
    const std::string raw = encodeJSON(json::object{{"device_id", kPhone}, {"code", payload("HN-0003")}});
    const std::string ts = std::to_string(g.now().unixNanos() / 1'000'000);
    const std::string header = makeScanSignatureHeader(key, ts, kPhone, raw);
    std::string tampered = raw;
    const size_t at = tampered.find("HN-0003");
    ASSERT_NE(at, std::string::npos);
    // at is the index of "HN-0003", so at+6 is its final '3'.
    tampered[at + 6] = '4';  // HN-0004: still valid JSON, a different ticket
    // A new remote address, so a stray RemoteIP update would be caught too.
    Reply r = call(scanH, "/api/scan", tampered, "192.168.1.99:50999", {{kDeviceSignatureHeader, header}});
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.str("error"), "scan signature invalid: signature mismatch");
    EXPECT_EQ(r.str("status"), "approved");
    // Even a refused scan reports the scanner's status and its unchanged count.
    EXPECT_EQ(r.num("scan_count"), 5);
  }
  const Scanner afterwards = phone();
  EXPECT_TRUE(afterwards.LastSeen.sameInstant(before.LastSeen));
  EXPECT_EQ(afterwards.RemoteIP, before.RemoteIP);
  EXPECT_EQ(afterwards.ScanCount, 5);

  // What the console and the database hold afterwards.
  {
    MutexLock lock(g.st.stateMu);
    // Ten steps, ten log entries: the 403, the unsigned 401 and the tampered 401 add none.
    EXPECT_EQ(g.st.recentLogs.size(), std::size(steps)) << "the refused scans are not logged";
    // HN-0001 and HN-0002; HN-0003 was never admitted.
    EXPECT_EQ(g.st.usageByCode.size(), 2u);
    std::vector<ScannerDashboardRow> rows = scannerRowsLocked(g.st);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].DeviceID, kPhone);
    EXPECT_EQ(rows[0].Status, "approved");
    EXPECT_EQ(rows[0].ScanCount, 5);

    // The statuses reached local.db, not just memory.
    g.st.ticketsByCode.clear();
    // Memory was cleared first, so these statuses can only come from local.db.
    ASSERT_FALSE(hydrateTicketsLocked(g.st, kOp));
    EXPECT_EQ(g.st.ticketsByCode.at("HN-0001").Status, "exited");
    EXPECT_EQ(g.st.ticketsByCode.at("HN-0002").Status, "entered");
    EXPECT_EQ(g.st.ticketsByCode.at("HN-0003").Status, "unused");
    g.st.usageByCode.clear();
    ASSERT_FALSE(hydrateUsageLedgerLocked(g.st, kOp));
    EXPECT_EQ(g.st.usageByCode.size(), 2u);
  }
}

}  // namespace
}  // namespace wm::test
