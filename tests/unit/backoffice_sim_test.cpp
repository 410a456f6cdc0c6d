// The stand-in back office against the device's own code: the ticket payloads
// it signs must pass the device's QR verifier, the entry MACs the device makes
// must pass its own check (and nothing else must), and its endpoints and
// control knobs must answer as the device's callers expect, refusing what a
// real back office refuses. The routes are called in process through the
// router, the way the server would call them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "admission/qr_payload.h"
#include "backoffice-sim/sim.h"
#include "core/random.h"
#include "core/request.h"
#include "core/state.h"
#include "integrity/chains.h"
#include "sync/sync_queue.h"

namespace wm {
namespace {

using sim::BackOffice;
using sim::GeneratedOperation;
using sim::SimOptions;

// The date is fixed, so the generated operation depends only on the seed and the attendee count.
GeneratedOperation smallOperation(const std::string& seed, int64_t attendees = 12) {
  SimOptions opt;
  opt.seed = seed;
  opt.attendees = attendees;
  opt.date = "2030-05-17";
  return sim::generateOperation(opt);
}

TEST(BackofficeSimGeneration, SeedMakesTheOperationRepeatable) {
  // Two generations from one seed must agree on the key and on the whole bundle's encoded JSON;
  // another seed changes both the operation key and the QR signing key.
  const GeneratedOperation a = smallOperation("alpha", 40), b = smallOperation("alpha", 40);
  const GeneratedOperation c = smallOperation("beta", 40);
  EXPECT_EQ(a.operationKey, b.operationKey);
  EXPECT_EQ(encodeJSON(toJSON(a.bundle)), encodeJSON(toJSON(b.bundle)));
  EXPECT_NE(a.operationKey, c.operationKey);
  EXPECT_NE(a.bundle.QRSigningKey, c.bundle.QRSigningKey);
  // The default options give a different operation than the seed "x".
  EXPECT_NE(smallOperation("x").operationKey, sim::generateOperation(SimOptions{}).operationKey);

  const auto& people = items(a.bundle.Attendees);
  ASSERT_EQ(people.size(), 40u);
  std::set<std::string> codes;
  bool voided = false, reentry = false;
  for (const auto& p : people) {
    // insert's second is false for a code already seen, so a duplicate ticket code fails and is
    // printed.
    EXPECT_TRUE(codes.insert(p.TicketCode).second) << p.TicketCode;
    voided = voided || p.Status == "voided";
    reentry = reentry || p.ReentryAllowed;
  }
  // With seed "alpha" and forty attendees, the list holds at least one voided ticket and at least
  // one that allows re-entry.
  EXPECT_TRUE(voided);
  EXPECT_TRUE(reentry);
  EXPECT_EQ(items(a.bundle.Gates), (std::vector<std::string>{"Main Gate", "North Gate"}));
  EXPECT_GE(a.bundle.QREpoch, 1);
  // The suffix is the key's last four characters.
  EXPECT_EQ(sim::operationKeySuffix(a.operationKey), a.operationKey.substr(a.operationKey.size() - 4));
}

TEST(BackofficeSimSigning, EveryTicketPayloadPassesTheDeviceVerifier) {
  const GeneratedOperation op = smallOperation("signing");
  GateState st;
  MutexLock lock(st.stateMu);
  // Only the event id, signing key and epoch are copied into a fresh GateState; these are what the
  // verifier reads from currentEvent.
  st.currentEvent.ID = op.bundle.ID;
  st.currentEvent.QRSigningKey = op.bundle.QRSigningKey;
  st.currentEvent.QREpoch = op.bundle.QREpoch;
  for (const auto& a : items(op.bundle.Attendees)) {
    const std::string payload =
        sim::signedTicketPayload(op.bundle.QRSigningKey, op.bundle.ID, a.TicketCode, op.bundle.QREpoch);
    // Each attendee's signed payload must resolve without error, as a structured code, back to
    // exactly that attendee's ticket code.
    const ResolvedCode r = resolveScannedCode(st, payload);
    EXPECT_TRUE(r.err.ok()) << payload << ": " << r.err.message();
    EXPECT_TRUE(r.structured);
    EXPECT_EQ(r.code, a.TicketCode);
  }
  // A code given in lower case is signed in its normalised form, as the device checks it.
  const std::string lower =
      sim::signedTicketPayload(op.bundle.QRSigningKey, op.bundle.ID, "tk-abcd-efgh", op.bundle.QREpoch);
  EXPECT_TRUE(resolveScannedCode(st, lower).err.ok());
  // Signed for another epoch, the device refuses it: the epoch is part of what is signed.
  const std::string old =
      sim::signedTicketPayload(op.bundle.QRSigningKey, op.bundle.ID, "TK-ABCD-EFGH", op.bundle.QREpoch + 1);
  EXPECT_FALSE(resolveScannedCode(st, old).err.ok());
  // A signing key that is not hex gives an empty payload instead of a signature.
  EXPECT_EQ(sim::signedTicketPayload("not hex", op.bundle.ID, "A", 1), "");
}

TEST(BackofficeSimEntryMAC, AcceptsTheDeviceMACAndNothingElse) {
  const std::string logKey = smallOperation("mac").bundle.LogHMACKey;
  GateState st;
  MutexLock lock(st.stateMu);
  // The device trims both inputs of the derivation; the back office holds them untrimmed here.
  st.currentEvent.LogHMACKey = "  " + logKey + " ";
  st.appState.Account.MachineHash = "machine-hash-1";
  ScanLog e{
      "2030-05-17T19:04:05.123+02:00", "TK-2345-6789", "Ada Hale", "VIP", "Main Gate", "dev-1", "entry_granted", ""};
  // The device's own function makes the MAC from the padded key; the back office must accept it
  // using the unpadded key.
  e.HMAC = computeLogHMAC(st, e);
  EXPECT_TRUE(sim::verifyScanEntryMAC(logKey, "machine-hash-1", e));

  ScanLog upper = e;
  for (char& c : upper.HMAC) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Hex case does not matter: the MAC converted to upper case is still accepted.
  EXPECT_TRUE(sim::verifyScanEntryMAC(logKey, "machine-hash-1", upper));
  ScanLog otherType = e;
  otherType.TicketType = "Staff";  // not covered by the MAC
  EXPECT_TRUE(sim::verifyScanEntryMAC(logKey, "machine-hash-1", otherType));

  struct Case {
    const char* name;
    // A pointer to member lets each row change one string field of the copy through
    // changed.*c.field.
    std::string ScanLog::*field;
  };
  for (const Case& c :
       {Case{"time", &ScanLog::Time}, Case{"code", &ScanLog::Code}, Case{"attendee", &ScanLog::Attendee},
        Case{"gate", &ScanLog::Gate}, Case{"device", &ScanLog::Device}, Case{"result", &ScanLog::Result},
        Case{"hmac", &ScanLog::HMAC}}) {
    ScanLog changed = e;
    // Appending "x" to any covered field, or to the MAC itself, must make the check fail.
    changed.*c.field += "x";
    EXPECT_FALSE(sim::verifyScanEntryMAC(logKey, "machine-hash-1", changed)) << c.name;
  }
  ScanLog blank = e;
  blank.HMAC.clear();
  // An empty MAC is refused, and so is the right MAC checked against another machine hash.
  EXPECT_FALSE(sim::verifyScanEntryMAC(logKey, "machine-hash-1", blank));
  EXPECT_FALSE(sim::verifyScanEntryMAC(logKey, "machine-hash-2", e));
  // The machine-level key (no event key) is not what the back office checks against.
  st.currentEvent.LogHMACKey.clear();
  st.logHMACKey = deriveMachineLogKey("seed", "machine-hash-1");
  ScanLog machineKeyed = e;
  // This MAC is computed with the event key cleared and a machine-level key set; it must not pass
  // the event-keyed check.
  machineKeyed.HMAC = computeLogHMAC(st, machineKeyed);
  EXPECT_FALSE(sim::verifyScanEntryMAC(logKey, "machine-hash-1", machineKeyed));
}

// The vector of tests/e2e/entry_mac_vector.test.mjs, worked out there with
// node's crypto: the device and the stand-in each have to reach the same hex.
TEST(BackofficeSimEntryMAC, PinnedVectorAgreesWithTheDeviceAndNode) {
  // The key and machine hash carry surrounding spaces and a newline, so both derivations must trim
  // them to reach the pinned key.
  const std::string logKey = "  7d3f0a9c5e21b8467f0c2d9e1a3b5c7d9e0f1a2b3c4d5e6f708192a3b4c5d6e7\n";
  const std::string machineHash = " 4b9e2d71c0a85f36e1c4d7a29b083f5e6a1d2c3b ";
  // The attendee name has non-ASCII letters and the time has nine fractional digits; both go into
  // the MAC as they stand.
  const ScanLog e{"2026-12-15T18:04:05.123456789+01:00",
                  "TK-7QXR-M4PZ",
                  "Zoë Ångström",
                  "VIP",
                  "North Gate",
                  "dev_5c1e9a",
                  "entry_granted",
                  ""};
  const std::string pinnedKey = "b1c140ef1dc40034897d3080886d2ad63aed1accdf6ff342bfe33807d1cf169d";
  const std::string pinnedMAC = "39dfeb0ccb83512698f1c0640158f39a46e2bec210ebcad0f34d091478a3377f";

  // On the device side, the derived key, hex-encoded, must equal pinnedKey, and the MAC made with
  // that key must equal pinnedMAC.
  const std::string deviceKey = deriveEventLogHMACKey(logKey, machineHash);
  EXPECT_EQ(hexEncode(deviceKey), pinnedKey);
  EXPECT_EQ(computeLogHMACWithKey(deviceKey, e), pinnedMAC);

  // The back office's derivation and MAC must reach the same two values, and its verifier must
  // accept the entry carrying pinnedMAC.
  EXPECT_EQ(hexEncode(sim::eventLogHMACKey(logKey, machineHash)), pinnedKey);
  EXPECT_EQ(sim::scanEntryMAC(logKey, machineHash, e), pinnedMAC);
  ScanLog signed_ = e;
  signed_.HMAC = pinnedMAC;
  EXPECT_TRUE(sim::verifyScanEntryMAC(logKey, machineHash, signed_));
}

// The stand-in's key lists are written out apart from the device's payload
// records; every member of those records (left out or not while empty) has to
// be a key of the contract and the other way round.
TEST(BackofficeSimWire, DeviceRecordsCarryEveryKeyOfTheContract) {
  // The expected set holds the three identity keys plus the key of every member JsonForm lists for
  // the record type; std::apply and a fold expression expand the members tuple.
  auto keysOf = [](auto record) {
    std::multiset<std::string> out{"kind", "machine_hash", "machine_name"};  // the identity beside the payload
    std::apply([&](const auto&... m) { (out.insert(std::string(m.key)), ...); }, JsonForm<decltype(record)>::members);
    return out;
  };
  auto keysFor = [](const std::string& kind) {
    const auto& k = sim::syncRequestKeys(kind);
    // With multisets, a key listed twice on one side shows up as a mismatch instead of being
    // merged.
    return std::multiset<std::string>(k.begin(), k.end());
  };
  EXPECT_EQ(keysFor("scan_event"), keysOf(ScanEventSyncPayload{}));
  EXPECT_EQ(keysFor("event_snapshot"), keysOf(EventSyncPayload{}));
  // A kind the back office does not know gets the snapshot's key list.
  EXPECT_EQ(keysFor("anything else"), keysOf(EventSyncPayload{}));
}

// --- the service, called through its router ---

struct Reply {
  // The body stays null when the response text is not valid JSON.
  int status = 0;
  json::value body;
  std::string str(const char* key) const {
    // Gives the empty string when the body is not an object, the key is absent or the value is not
    // a string, so a missing error reads the same as an empty one.
    const json::value* v = body.is_object() ? body.as_object().if_contains(key) : nullptr;
    return v && v->is_string() ? std::string(v->get_string()) : std::string();
  }
};

class BackofficeSimService : public ::testing::Test {
 protected:
  // op_ is declared before office_, so it is built first and the back office is made from the
  // finished operation; routes are registered once per test.
  BackofficeSimService() : op_(smallOperation("service", 6)), office_(op_) { office_.addRoutes(router_); }

  // Builds the request as the server would: the target split into path and query, a fixed loopback
  // remote address, a JSON content type only with a body, and a bearer header only when a token is
  // given.
  Reply call(const std::string& method, const std::string& target, const std::string& body = "",
             const std::string& token = "") {
    HttpRequest req;
    req.method = method;
    req.target = target;
    splitTarget(target, req.path, req.query);
    req.body = body;
    req.remoteAddr = "127.0.0.1:40000";
    if (!body.empty()) req.headers.emplace_back("Content-Type", "application/json");
    if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
    HttpResponse res;
    // The router answers synchronously into res.
    router_.serve(req, res);
    Reply r;
    r.status = res.status;
    auto parsed = parseJSON(res.body);
    if (parsed.ok()) r.body = *parsed;
    return r;
  }

  // Activates with the operation's key as machine "mh-1"; on failure the status check fails
  // without stopping the test, and the returned token is empty.
  std::string activate() {
    Reply r = call("POST", "/api/client/activate-operation",
                   encodeJSON(json::object{{"activation_key", op_.operationKey},
                                           {"machine_hash", "mh-1"},
                                           {"machine_name", "Laptop"},
                                           {"app_version", "5.1"}}));
    EXPECT_EQ(r.status, 200);
    return r.str("device_token");
  }

  // A sync request of the kind for the operation's event: the payload
  // record's JSON, every member it leaves out while empty sent as its empty
  // value, and the identity beside it.
  json::object syncRequest(const std::string& kind) const {
    const bool scan = kind == kEnvelopeScanEvent;
    // Starting from the encoded default record of the kind puts every member the record always
    // writes in place with its default value.
    json::object out = scan ? toJSON(ScanEventSyncPayload{}).as_object() : toJSON(EventSyncPayload{}).as_object();
    for (const char* list : {"integrity_incidents", "gate_summaries", "usage_entries", "tickets", "scanners"})
      if (!scan || list == std::string_view("integrity_incidents")) out[list] = nullptr;
    out["integrity_seq"] = 0;
    // The chained assignment sets all three window members to empty text; a scan request has none
    // of them.
    if (!scan) out["window_start"] = out["window_end"] = out["last_activity"] = "";
    out["kind"] = kind;
    out["machine_hash"] = "mh-1";
    out["machine_name"] = "Laptop";
    out["schema"] = kSyncSchema;
    out["version"] = "5.1";
    // The event id and epoch are those of the generated operation, so the back office's per-event
    // checks apply to the request.
    out["event_id"] = op_.bundle.ID;
    out["qr_epoch"] = op_.bundle.QREpoch;
    return out;
  }
  // A scan_event carrying `e` with the MAC the back office expects.
  json::object scanRequest(ScanLog e) const {
    json::object out = syncRequest("scan_event");
    // The MAC is made for machine "mh-1", the identity syncRequest sends beside the payload, so
    // the entry check passes.
    e.HMAC = sim::scanEntryMAC(op_.bundle.LogHMACKey, "mh-1", e);
    out["scan_entry"] = toJSON(e);
    return out;
  }
  static json::array usage(std::initializer_list<const char*> codes) {
    json::array out;
    // Each usage entry carries only a ticket_code.
    for (const char* c : codes) out.push_back(json::object{{"ticket_code", c}});
    return out;
  }

  // POSTs the request as sent with the next heartbeat of `token`'s machine;
  // `send` takes the counter as it is in the request.
  Reply sync(json::object r, const std::string& token) {
    // Counters are kept per token and start at zero in the map, so a token's first sync sends 1
    // and each later one the next number.
    r["heartbeat_counter"] = ++heartbeats_[token];
    return send(r, token);
  }
  // send leaves heartbeat_counter as set, for tests that choose counters themselves, including
  // repeated or lower ones.
  Reply send(const json::object& r, const std::string& token) {
    return call("POST", "/api/client/sync", encodeJSON(r), token);
  }
  // The account token is read from the back office's state dump rather than from a route.
  std::string accountToken() const { return std::string(office_.stateJSON().at("account_token").as_string()); }

  GeneratedOperation op_;
  BackOffice office_;
  Router router_;
  std::map<std::string, int64_t> heartbeats_;
};

// A scan with an empty ticket type at Main Gate; scanRequest signs a copy of it each time.
const ScanLog kScan{
    "2030-05-17T19:04:05+02:00", "TK-2345-6789", "Ada Hale", "", "Main Gate", "dev-1", "entry_granted", ""};

TEST_F(BackofficeSimService, ActivationIssuesTheDeviceCredential) {
  Reply wrong = call(
      "POST", "/api/client/activate-operation",
      encodeJSON(json::object{
          {"activation_key", "WMOK-NOPE"}, {"machine_hash", "mh-1"}, {"machine_name", ""}, {"app_version", "5.1"}}));
  // An unknown activation key answers 404 with an error text, and an unknown member in the body
  // answers 400.
  EXPECT_EQ(wrong.status, 404);
  EXPECT_FALSE(wrong.str("error").empty());
  EXPECT_EQ(call("POST", "/api/client/activate-operation", R"({"activation_key":"x","extra":1})").status, 400);

  // Spaces and a newline around the right key are trimmed, so activation succeeds.
  Reply ok = call("POST", "/api/client/activate-operation",
                  encodeJSON(json::object{{"activation_key", "  " + op_.operationKey + "\n"},
                                          {"machine_hash", "mh-1"},
                                          {"machine_name", "Laptop"},
                                          {"app_version", "5.1"}}));
  ASSERT_EQ(ok.status, 200);
  const json::object& o = ok.body.as_object();
  EXPECT_EQ(o.at("ok"), json::value(true));  // sent beside the device's record, which has no `ok`
  const std::string token = ok.str("device_token");
  EXPECT_FALSE(token.empty());
  EXPECT_EQ(o.at("operation").at("id"), json::value(op_.bundle.ID));
  EXPECT_EQ(o.at("operation").at("lifecycle_state"), json::value("prepared"));
  EXPECT_EQ(o.at("device").at("device_label"), json::value("Laptop"));
  EXPECT_EQ(o.at("key").at("suffix"), json::value(sim::operationKeySuffix(op_.operationKey)));
  // The activated machine is recorded as one device.
  EXPECT_EQ(office_.stateJSON().at("devices").as_array().size(), 1u);

  // The percent-encoded machine name in the query is decoded before it is recorded with the fetch.
  const std::string fetch = "/api/client/operation/fetch?machine_hash=mh-1&machine_name=My%20Laptop";
  EXPECT_EQ(call("GET", fetch).status, 401);
  // A missing token and an altered token both answer 401.
  EXPECT_EQ(call("GET", fetch, "", token + "x").status, 401);
  Reply fetched = call("GET", fetch, "", token);
  ASSERT_EQ(fetched.status, 200);
  EXPECT_EQ(fetched.body.at("ok"), json::value(true));
  EXPECT_EQ(fetched.body.at("operation").at("id"), json::value(op_.bundle.ID));
  EXPECT_EQ(fetched.body.at("operation").at("attendees").as_array().size(), 6u);
  EXPECT_EQ(office_.stateJSON().at("fetches").as_array().back().at("machine_name"), json::value("My Laptop"));

  // The account endpoint takes the account token only.
  const std::string acct = "/api/client/account?machine_hash=mh-1";
  // The device token is refused on the account route.
  EXPECT_EQ(call("GET", acct, "", token).status, 401);
  const std::string accountToken(office_.stateJSON().at("account_token").as_string());
  Reply account = call("GET", acct, "", accountToken);
  EXPECT_EQ(account.status, 200);
  EXPECT_EQ(account.body.at("account").at("id"), json::value(op_.account.ID));
  EXPECT_EQ(account.body.at("ok"), json::value(true));
  EXPECT_EQ(account.body.at("recovery_authorized_seq"), json::value(0));
  // ...which is also a device credential when the machine holds no device token.
  EXPECT_EQ(call("GET", fetch, "", accountToken).status, 200);
}

TEST_F(BackofficeSimService, SyncCountsNewUsageAndAcknowledgesIncidents) {
  const std::string token = activate();
  json::object snap = syncRequest("event_snapshot");
  snap["unique_admissions"] = 2;
  // Codes are upper-cased when accepted: "a1" is stored as "A1", as the state check below shows.
  snap["usage_entries"] = json::array{json::object{{"id", "u1"}, {"event_id", op_.bundle.ID}, {"ticket_code", "a1"}},
                                      json::object{{"id", "u2"}, {"event_id", op_.bundle.ID}, {"ticket_code", "A2"}}};
  // integrity_ack_seq answers 7, the seq of the last and largest incident; an incident carrying
  // only a seq is accepted.
  snap["integrity_incidents"] = json::array{json::object{{"seq", 4}, {"kind", "k"}}, json::object{{"seq", 7}}};
  Reply first = sync(snap, token);
  ASSERT_EQ(first.status, 200) << first.str("error");
  EXPECT_EQ(first.body.at("accepted_usage_count"), json::value(2));
  EXPECT_EQ(first.body.at("integrity_ack_seq"), json::value(7));
  EXPECT_EQ(first.str("operation_state"), "prepared");
  EXPECT_EQ(first.body.at("account").at("email"), json::value(op_.account.Email));
  // The two earlier codes sent again with "A3" count only the new one.
  snap["usage_entries"].as_array().push_back(json::object{{"ticket_code", "A3"}});
  snap["unique_admissions"] = 3;
  EXPECT_EQ(sync(snap, token).body.at("accepted_usage_count"), json::value(1));
  // A scan after the snapshot, with the right MAC, is taken; it counts no usage.
  Reply scan = sync(scanRequest(kScan), token);
  EXPECT_EQ(scan.status, 200) << scan.str("error");
  EXPECT_EQ(scan.body.at("accepted_usage_count"), json::value(0));

  const json::object state = office_.stateJSON();  // generated ids are in lower case already
  // The ledger is keyed by event id and holds each accepted code once, upper-cased, in the order
  // taken.
  EXPECT_EQ(state.at("accepted_usage"), json::value(json::object{{op_.bundle.ID, json::array{"A1", "A2", "A3"}}}));
  const json::object& rec = state.at("syncs").as_array().back().as_object();
  EXPECT_EQ(rec.at("kind"), json::value("scan_event"));
  EXPECT_EQ(rec.at("heartbeat_counter"), json::value(3));
  EXPECT_EQ(rec.at("qr_epoch"), json::value(op_.bundle.QREpoch));
  EXPECT_EQ(rec.at("status"), json::value(200));
  EXPECT_EQ(rec.at("error"), json::value(""));
  // Without a token the request answers 401; sent through call directly, it leaves the heartbeat
  // map alone.
  EXPECT_EQ(call("POST", "/api/client/sync", encodeJSON(snap)).status, 401);
}

// Every key of the kind is present, lists may be null, nothing else may be,
// and no other key is allowed; values are read with the device's records.
TEST_F(BackofficeSimService, SyncRequestsCarryEveryKeyOfTheirKind) {
  const std::string token = activate();
  struct Case {
    const char* name;
    std::string kind;
    std::function<void(json::object&)> change;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"as the device sends it", "event_snapshot", [](json::object&) {}, ""},
      {"scan as the device sends it", "scan_event", [](json::object&) {}, ""},
      {"window_start left out", "event_snapshot", [](json::object& r) { r.erase("window_start"); },
       "invalid sync request: missing member \"window_start\""},
      {"integrity_seq left out", "event_snapshot", [](json::object& r) { r.erase("integrity_seq"); },
       "invalid sync request: missing member \"integrity_seq\""},
      {"usage_entries left out", "event_snapshot", [](json::object& r) { r.erase("usage_entries"); },
       "invalid sync request: missing member \"usage_entries\""},
      {"machine_name left out", "event_snapshot", [](json::object& r) { r.erase("machine_name"); },
       "invalid sync request: missing member \"machine_name\""},
      {"scan's integrity_incidents left out", "scan_event", [](json::object& r) { r.erase("integrity_incidents"); },
       "invalid sync request: missing member \"integrity_incidents\""},
      {"a snapshot key on a scan", "scan_event", [](json::object& r) { r["unique_admissions"] = 0; },
       "invalid sync request: unknown member \"unique_admissions\""},
      {"a scan key on a snapshot", "event_snapshot", [](json::object& r) { r["scan_entry"] = json::object{}; },
       "invalid sync request: unknown member \"scan_entry\""},
      {"null text", "event_snapshot", [](json::object& r) { r["venue"] = nullptr; },
       "invalid sync request: member \"venue\" is null"},
      {"null event", "event_snapshot", [](json::object& r) { r["event"] = nullptr; },
       "invalid sync request: member \"event\" is null"},
      {"list as text", "event_snapshot", [](json::object& r) { r["usage_entries"] = "A1"; }, "invalid sync request: "},
      {"other schema", "event_snapshot", [](json::object& r) { r["schema"] = "wickmere.client_sync.v2"; },
       "invalid sync request: unknown schema \"wickmere.client_sync.v2\""},
  };
  // The snapshot goes first, so the scan is not refused for arriving before one.
  for (const Case& c : cases) {
    // Scan rows start from scanRequest, so their MAC is valid and only the named change can cause
    // a refusal.
    json::object r = c.kind == kEnvelopeScanEvent ? scanRequest(kScan) : syncRequest(c.kind);
    c.change(r);
    // sync gives each row the next heartbeat, so no row is refused for a repeated counter.
    Reply got = sync(r, token);
    if (c.error.empty()) {
      EXPECT_EQ(got.status, 200) << c.name << ": " << got.str("error");
    } else {
      EXPECT_EQ(got.status, 400) << c.name;
      // Only the start of the error is compared; the "list as text" row checks just the common
      // prefix.
      EXPECT_EQ(got.str("error").rfind(c.error, 0), 0u) << c.name << ": " << got.str("error");
    }
  }
  // None of these 400 refusals locks the machine.
  EXPECT_EQ(office_.stateJSON().at("controls").at("locked"), json::value(false));
}

// Each integrity-lock answer: the requests before the last are accepted, the
// last is refused with 409 and the message at the start of its error.
TEST_F(BackofficeSimService, InconsistentSyncsAreRefusedAndLockTheMachine) {
  const std::string token = activate();
  using Mutate = std::function<void(json::object&)>;
  // Each builder sets the heartbeat itself and then applies the optional mutator, so every row
  // controls its own counters and epochs.
  auto snapshot = [&](int64_t heartbeat, Mutate m = {}) {
    json::object r = syncRequest("event_snapshot");
    r["heartbeat_counter"] = heartbeat;
    if (m) m(r);
    return r;
  };
  auto scan = [&](int64_t heartbeat, Mutate m = {}) {
    json::object r = scanRequest(kScan);
    r["heartbeat_counter"] = heartbeat;
    if (m) m(r);
    return r;
  };
  // epoch(n) returns a mutator that sets qr_epoch to n; admitted sets the admission count and the
  // usage list together.
  auto epoch = [](int64_t n) { return [n](json::object& r) { r["qr_epoch"] = n; }; };
  auto admitted = [](int64_t n, json::array entries) {
    return [n, entries](json::object& r) {
      r["unique_admissions"] = n;
      r["usage_entries"] = entries;
    };
  };
  struct Case {
    const char* name;
    std::vector<json::object> requests;
    const char* refusal;  // nullptr: the last is accepted too
  };
  // The heartbeat must rise but may skip; the epoch may rise or repeat but not fall for the same
  // event, each event tracked apart; the count may not fall below the accepted codes or the
  // snapshot's own entries; a scan needs an earlier snapshot of its event; a changed gate breaks
  // the MAC.
  const Case cases[] = {
      {"heartbeat repeated", {snapshot(5), snapshot(5)}, sim::kHeartbeatRegression},
      {"heartbeat lower", {snapshot(5), snapshot(4)}, sim::kHeartbeatRegression},
      {"heartbeat skipping ahead", {snapshot(5), snapshot(9)}, nullptr},
      {"qr epoch lower", {snapshot(1, epoch(4)), snapshot(2, epoch(3))}, sim::kEpochRegression},
      {"qr epoch raised", {snapshot(1, epoch(4)), snapshot(2, epoch(5)), snapshot(3, epoch(5))}, nullptr},
      {"qr epoch lower for another event",
       {snapshot(1, epoch(4)), snapshot(2,
                                        [&](json::object& r) {
                                          r["event_id"] = "op_other";
                                          r["qr_epoch"] = 1;
                                        })},
       nullptr},
      {"qr epoch lower on a scan", {snapshot(1, epoch(4)), scan(2, epoch(3))}, sim::kEpochRegression},
      {"admissions below the accepted ledger",
       {snapshot(1, admitted(2, usage({"A1", "A2"}))), snapshot(2, admitted(1, usage({"A1"})))},
       sim::kUniqueDisagreed},
      {"admissions below the snapshot's own ledger",
       {snapshot(1, admitted(1, usage({"A1", "A2"})))},
       sim::kUniqueDisagreed},
      {"the same ledger again", {snapshot(1, admitted(2, usage({"A1", "A2"}))), snapshot(2, admitted(2, {}))}, nullptr},
      {"scan before any snapshot", {scan(1)}, sim::kScanBeforeSnapshot},
      {"scan after another event's snapshot",
       {snapshot(1, [](json::object& r) { r["event_id"] = "op_other"; }), scan(2)},
       sim::kScanBeforeSnapshot},
      {"scan with a MAC of other fields",
       {snapshot(1), scan(2, [](json::object& r) { r["scan_entry"].as_object()["gate"] = "North Gate"; })},
       sim::kHmacRejected},
  };
  for (const Case& c : cases) {
    // Each row starts from a reset, so a lock, ledger or counter from the previous row does not
    // carry over into its first request.
    ASSERT_EQ(call("POST", "/__control/reset", "").status, 200);
    for (size_t i = 0; i < c.requests.size(); ++i) {
      Reply got = send(c.requests[i], token);
      // Every request but the last must be accepted, and the last one too when the row has no
      // refusal.
      if (i + 1 < c.requests.size() || !c.refusal) {
        EXPECT_EQ(got.status, 200) << c.name << " #" << i << ": " << got.str("error");
        continue;
      }
      EXPECT_EQ(got.status, 409) << c.name;
      EXPECT_EQ(got.str("error").rfind(c.refusal, 0), 0u) << c.name << ": " << got.str("error");
      EXPECT_EQ(got.body.at("ok"), json::value(false));
      const json::object state = office_.stateJSON();
      // A 409 refusal locks the machine and is logged in the sync history with the same status and
      // error text it was answered with.
      EXPECT_EQ(state.at("controls").at("locked"), json::value(true)) << c.name;
      const json::object& rec = state.at("syncs").as_array().back().as_object();
      EXPECT_EQ(rec.at("status"), json::value(409)) << c.name;
      EXPECT_EQ(rec.at("error"), got.body.at("error")) << c.name;
    }
  }
}

TEST_F(BackofficeSimService, ARefusalChangesNothingButTheLockAndTheHeartbeat) {
  const std::string token = activate();
  const std::string fetch = "/api/client/operation/fetch";
  json::object snap = syncRequest("event_snapshot");
  snap["unique_admissions"] = 1;
  snap["usage_entries"] = usage({"A1"});
  snap["qr_epoch"] = 4;
  // The first accepted snapshot: one code, epoch 4, heartbeat 1 from sync.
  ASSERT_EQ(sync(snap, token).status, 200);
  const json::value acceptedBefore = office_.stateJSON().at("accepted_usage");

  // New codes with a count that leaves admissions out: nothing of it is taken.
  json::object lost = snap;
  lost["usage_entries"] = usage({"A1", "A2", "A3"});
  lost["unique_admissions"] = 2;
  lost["heartbeat_counter"] = 7;
  // Three codes with a count of two are refused, and none of the new codes enters the ledger.
  EXPECT_EQ(send(lost, token).status, 409);
  EXPECT_EQ(office_.stateJSON().at("accepted_usage"), acceptedBefore);
  // Its heartbeat was seen all the same: the device raised it for that attempt.
  json::object again = snap;
  again["heartbeat_counter"] = 7;
  // The refused request's heartbeat 7 was still recorded, so a valid request with 7 is now a
  // regression.
  EXPECT_EQ(send(again, token).str("error").rfind(sim::kHeartbeatRegression, 0), 0u);

  // Locked as if through the control route: fetch and end say so, syncs are
  // still taken and answered "locked".
  EXPECT_EQ(call("GET", fetch, "", token).str("machine_status"), "locked");
  const std::string end = encodeJSON(json::object{{"operation_id", op_.bundle.ID},
                                                  {"unique_admissions", 1},
                                                  {"consumed_admissions", 1},
                                                  {"integrity_locked", false},
                                                  {"client_end_reason", "operator_end"}});
  EXPECT_EQ(call("POST", "/api/client/operation/end", end, token).str("operation_state"), "locked");
  json::object later = snap;
  later["heartbeat_counter"] = 8;
  // Once locked, a sync with a new heartbeat is answered with operation_state "locked".
  EXPECT_EQ(send(later, token).str("operation_state"), "locked");

  // Another sender is held to its own heartbeat.
  json::object fromAccount = snap;
  fromAccount["heartbeat_counter"] = 1;
  // The account token's counter is tracked apart from the device token's, so 1 is accepted after 7
  // and 8.
  EXPECT_EQ(send(fromAccount, accountToken()).status, 200);
}

TEST_F(BackofficeSimService, RecoveryForgetsWhatTheMachineSentBefore) {
  const std::string token = activate();
  json::object snap = syncRequest("event_snapshot");
  snap["unique_admissions"] = 2;
  snap["usage_entries"] = usage({"A1", "A2"});
  snap["qr_epoch"] = 5;
  // Two codes, epoch 5 and heartbeat 40 become what the machine has sent.
  snap["heartbeat_counter"] = 40;
  ASSERT_EQ(send(snap, token).status, 200);
  json::object wiped = syncRequest("event_snapshot");  // a machine starting again from zero
  wiped["qr_epoch"] = 2;
  wiped["heartbeat_counter"] = 1;
  // A machine starting from zero repeats a lower heartbeat and epoch, and is refused.
  EXPECT_EQ(send(wiped, token).status, 409);

  // The recovery control only authorises seq 1; nothing is forgotten yet.
  ASSERT_EQ(call("POST", "/__control/recovery", R"({"seq":1})").status, 200);
  // Until the account route hands the recovery out, the machine has not wiped
  // itself and still sends what it held; that is forgotten too once it learns.
  snap["heartbeat_counter"] = 41;
  // Before the account route reports the recovery, the old counters still apply, and heartbeat 41
  // with the old data passes.
  ASSERT_EQ(send(snap, token).status, 200);
  EXPECT_EQ(call("GET", "/api/client/account", "", accountToken()).body.at("recovery_authorized_seq"), json::value(1));
  Reply fresh = send(wiped, token);
  // After the account route has answered with seq 1, the zeroed request passes: the event's
  // accepted codes are emptied and the lock is lifted.
  EXPECT_EQ(fresh.status, 200) << fresh.str("error");
  EXPECT_EQ(office_.stateJSON().at("accepted_usage").at(op_.bundle.ID), json::value(json::array{}));
  EXPECT_EQ(office_.stateJSON().at("controls").at("locked"), json::value(false));
  // A second refresh of the same recovery forgets nothing more.
  call("GET", "/api/client/account", "", accountToken());
  // A second refresh of the same seq resets nothing, so resending heartbeat 1 is a regression
  // against the request just accepted.
  EXPECT_EQ(send(wiped, token).str("error").rfind(sim::kHeartbeatRegression, 0), 0u);
}

TEST_F(BackofficeSimService, EndReportsCarryEveryMemberAndOneCount) {
  const std::string token = activate();
  // The full body, with machine identity, is varied one member at a time below.
  const json::object full{{"operation_id", op_.bundle.ID},
                          {"unique_admissions", 3},
                          {"consumed_admissions", 3},
                          {"integrity_locked", false},
                          {"client_end_reason", "operator_end"},
                          {"machine_hash", "mh-1"},
                          {"machine_name", "Laptop"}};
  auto end = [&](const json::object& body) {
    return call("POST", "/api/client/operation/end", encodeJSON(body), token);
  };
  for (const char* key :
       {"operation_id", "unique_admissions", "consumed_admissions", "integrity_locked", "client_end_reason"}) {
    json::object body = full;
    body.erase(key);
    Reply r = end(body);
    EXPECT_EQ(r.status, 400) << key;
    // Each of the five required members left out answers 400 with a message naming that member.
    EXPECT_EQ(r.str("error"), "invalid end request: missing member \"" + std::string(key) + "\"");
  }
  json::object nulled = full;
  nulled["integrity_locked"] = nullptr;
  // A null member and an unknown member are both refused.
  EXPECT_EQ(end(nulled).status, 400);
  json::object extra = full;
  extra["reason"] = "operator_end";
  EXPECT_EQ(end(extra).status, 400);
  json::object differ = full;
  differ["consumed_admissions"] = 4;
  Reply d = end(differ);
  EXPECT_EQ(d.status, 400);
  // Differing counts are refused with their own message, and none of these refusals moves the
  // operation out of "prepared".
  EXPECT_EQ(d.str("error"), "invalid end request: unique_admissions and consumed_admissions differ");
  EXPECT_EQ(office_.stateJSON().at("operation_state"), json::value("prepared"));

  json::object anonymous = full;  // the device leaves an empty identity out
  anonymous.erase("machine_hash");
  anonymous.erase("machine_name");
  Reply ok = end(anonymous);
  EXPECT_EQ(ok.status, 200) << ok.str("error");
  // With the default end answer, an accepted end closes the operation.
  EXPECT_EQ(ok.str("operation_state"), "closed");
}

TEST_F(BackofficeSimService, ControlsDriveFailuresLockEndAndRecovery) {
  const std::string token = activate();
  const std::string fetch = "/api/client/operation/fetch";
  const std::string endBody = encodeJSON(json::object{{"operation_id", op_.bundle.ID},
                                                      {"unique_admissions", 3},
                                                      {"consumed_admissions", 3},
                                                      {"integrity_locked", false},
                                                      {"client_end_reason", "operator_end"}});

  // The next two client calls answer 502 with the given error, whatever their route; the third
  // passes.
  EXPECT_EQ(call("POST", "/__control/fail", R"({"count":2,"status":502,"error":"down for now"})").status, 200);
  Reply f1 = call("GET", fetch, "", token);
  EXPECT_EQ(f1.status, 502);
  EXPECT_EQ(f1.str("error"), "down for now");
  EXPECT_EQ(call("POST", "/api/client/operation/end", endBody, token).status, 502);
  EXPECT_EQ(call("GET", fetch, "", token).status, 200);
  // Restricted to one path, other calls pass.
  call("POST", "/__control/fail", R"({"status":500,"paths":["/api/client/operation/end"]})");
  EXPECT_EQ(call("GET", fetch, "", token).status, 200);
  EXPECT_EQ(call("POST", "/api/client/operation/end", endBody, token).status, 500);

  // With closed false, an end report is answered ended_pending_sync instead of closed.
  call("POST", "/__control/end-answer", R"({"closed":false})");
  EXPECT_EQ(call("POST", "/api/client/operation/end", endBody, token).str("operation_state"), "ended_pending_sync");

  call("POST", "/__control/lock", "");
  // While locked, fetch sends a null operation with machine_status "locked", and end is answered
  // "locked".
  Reply locked = call("GET", fetch, "", token);
  EXPECT_TRUE(locked.body.at("operation").is_null());
  EXPECT_EQ(locked.str("machine_status"), "locked");
  EXPECT_EQ(call("POST", "/api/client/operation/end", endBody, token).str("operation_state"), "locked");

  // The account route then reports the recovery seq 3 set through the control.
  call("POST", "/__control/recovery", R"({"seq":3})");
  const std::string accountToken(office_.stateJSON().at("account_token").as_string());
  EXPECT_EQ(call("GET", "/api/client/account", "", accountToken).body.at("recovery_authorized_seq"), json::value(3));
  EXPECT_EQ(call("GET", fetch, "", token).str("machine_status"), "assigned");  // recovery lifts the lock

  call("POST", "/__control/end-answer", R"({"closed":true})");
  // With closed true, the end closes the operation, in the answer and in the back office's state.
  EXPECT_EQ(call("POST", "/api/client/operation/end", endBody, token).str("operation_state"), "closed");
  EXPECT_EQ(office_.stateJSON().at("operation_state"), json::value("closed"));

  // A control body with an unknown member is refused with 400.
  EXPECT_EQ(call("POST", "/__control/fail", R"({"count":1,"bogus":true})").status, 400);
  // The operation control changes fields of the served operation; the new marketing_permission
  // shows in the next fetch.
  EXPECT_EQ(call("POST", "/__control/operation", R"({"qr_epoch":0,"marketing_permission":"Public"})").status, 200);
  EXPECT_EQ(call("GET", fetch, "", token).body.at("operation").at("marketing_permission"), json::value("Public"));
}

}  // namespace
}  // namespace wm
