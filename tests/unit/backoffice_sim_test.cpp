// The stand-in back office against the device's own code: the ticket payloads
// it signs must pass the device's QR verifier, the entry MACs the device makes
// must pass its check (and nothing else must), and its endpoints and control
// knobs must answer as the device's callers expect. The routes are called in
// process through the router, the way the server would call them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "admission/qr_payload.h"
#include "backoffice-sim/sim.h"
#include "core/request.h"
#include "core/state.h"
#include "integrity/chains.h"
#include "sync/sync_queue.h"

namespace wm {
namespace {

using sim::BackOffice;
using sim::GeneratedOperation;
using sim::SimOptions;

GeneratedOperation smallOperation(const std::string& seed, int64_t attendees = 12) {
  SimOptions opt;
  opt.seed = seed;
  opt.attendees = attendees;
  opt.date = "2030-05-17";
  return sim::generateOperation(opt);
}

TEST(BackofficeSimGeneration, SeedMakesTheOperationRepeatable) {
  const GeneratedOperation a = smallOperation("alpha", 40), b = smallOperation("alpha", 40);
  const GeneratedOperation c = smallOperation("beta", 40);
  EXPECT_EQ(a.operationKey, b.operationKey);
  EXPECT_EQ(encodeJSON(toJSON(a.bundle)), encodeJSON(toJSON(b.bundle)));
  EXPECT_NE(a.operationKey, c.operationKey);
  EXPECT_NE(a.bundle.QRSigningKey, c.bundle.QRSigningKey);
  EXPECT_NE(smallOperation("x").operationKey, sim::generateOperation(SimOptions{}).operationKey);

  const auto& people = items(a.bundle.Attendees);
  ASSERT_EQ(people.size(), 40u);
  std::set<std::string> codes;
  bool voided = false, reentry = false;
  for (const auto& p : people) {
    EXPECT_TRUE(codes.insert(p.TicketCode).second) << p.TicketCode;
    voided = voided || p.Status == "voided";
    reentry = reentry || p.ReentryAllowed;
  }
  EXPECT_TRUE(voided);
  EXPECT_TRUE(reentry);
  EXPECT_EQ(items(a.bundle.Gates), (std::vector<std::string>{"Main Gate", "North Gate"}));
  EXPECT_GE(a.bundle.QREpoch, 1);
  EXPECT_EQ(sim::operationKeySuffix(a.operationKey), a.operationKey.substr(a.operationKey.size() - 4));
}

TEST(BackofficeSimSigning, EveryTicketPayloadPassesTheDeviceVerifier) {
  const GeneratedOperation op = smallOperation("signing");
  GateState st;
  MutexLock lock(st.stateMu);
  st.currentEvent.ID = op.bundle.ID;
  st.currentEvent.QRSigningKey = op.bundle.QRSigningKey;
  st.currentEvent.QREpoch = op.bundle.QREpoch;
  for (const auto& a : items(op.bundle.Attendees)) {
    const std::string payload =
        sim::signedTicketPayload(op.bundle.QRSigningKey, op.bundle.ID, a.TicketCode, op.bundle.QREpoch);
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
  e.HMAC = computeLogHMAC(st, e);
  EXPECT_TRUE(sim::verifyScanEntryMAC(logKey, "machine-hash-1", e));

  ScanLog upper = e;
  for (char& c : upper.HMAC) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(sim::verifyScanEntryMAC(logKey, "machine-hash-1", upper));
  ScanLog otherType = e;
  otherType.TicketType = "Staff";  // not covered by the MAC
  EXPECT_TRUE(sim::verifyScanEntryMAC(logKey, "machine-hash-1", otherType));

  struct Case {
    const char* name;
    std::string ScanLog::*field;
  };
  for (const Case& c :
       {Case{"time", &ScanLog::Time}, Case{"code", &ScanLog::Code}, Case{"attendee", &ScanLog::Attendee},
        Case{"gate", &ScanLog::Gate}, Case{"device", &ScanLog::Device}, Case{"result", &ScanLog::Result},
        Case{"hmac", &ScanLog::HMAC}}) {
    ScanLog changed = e;
    changed.*c.field += "x";
    EXPECT_FALSE(sim::verifyScanEntryMAC(logKey, "machine-hash-1", changed)) << c.name;
  }
  ScanLog blank = e;
  blank.HMAC.clear();
  EXPECT_FALSE(sim::verifyScanEntryMAC(logKey, "machine-hash-1", blank));
  EXPECT_FALSE(sim::verifyScanEntryMAC(logKey, "machine-hash-2", e));
  // The machine-level key (no event key) is not what the back office checks against.
  st.currentEvent.LogHMACKey.clear();
  st.logHMACKey = deriveMachineLogKey("seed", "machine-hash-1");
  ScanLog machineKeyed = e;
  machineKeyed.HMAC = computeLogHMAC(st, machineKeyed);
  EXPECT_FALSE(sim::verifyScanEntryMAC(logKey, "machine-hash-1", machineKeyed));
}

// The stand-in takes its sync keys from the device's payload records; this pins
// them to the wire contract, so a member renamed on the device fails here.
TEST(BackofficeSimWire, SyncRequestKeysAreTheContract) {
  const std::string common =
      "kind schema version reason sent_at instance_id instance_name event_id machine_hash "
      "machine_name heartbeat_counter qr_epoch integrity_incidents integrity_seq";
  const std::string snapshot = common +
                               " event_name venue event_date window_start window_end event_status "
                               "marketing_permission unique_admissions inside_now exited total_scans "
                               "approved_scanners pending_scanners last_activity gate_summaries usage_entries event "
                               "tickets scanners";
  auto words = [](const std::string& s) {
    std::multiset<std::string> out;
    for (size_t at = 0; at < s.size();) {
      const size_t sp = std::min(s.find(' ', at), s.size());
      out.insert(s.substr(at, sp - at));
      at = sp + 1;
    }
    return out;
  };
  for (const auto& [kind, want] : {std::pair<std::string, std::string>{"scan_event", common + " scan_entry"},
                                   {"event_snapshot", snapshot},
                                   {"other", snapshot}}) {
    const auto& got = sim::syncRequestKeys(kind);
    EXPECT_EQ(std::multiset<std::string>(got.begin(), got.end()), words(want)) << kind;
  }
}

// --- the service, called through its router ---

struct Reply {
  int status = 0;
  json::value body;
  std::string str(const char* key) const {
    const json::value* v = body.is_object() ? body.as_object().if_contains(key) : nullptr;
    return v && v->is_string() ? std::string(v->get_string()) : std::string();
  }
};

class BackofficeSimService : public ::testing::Test {
 protected:
  BackofficeSimService() : op_(smallOperation("service", 6)), office_(op_) { office_.addRoutes(router_); }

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
    router_.serve(req, res);
    Reply r;
    r.status = res.status;
    auto parsed = parseJSON(res.body);
    if (parsed) r.body = *parsed;
    return r;
  }

  std::string activate() {
    Reply r = call("POST", "/api/client/activate-operation",
                   encodeJSON(json::object{{"activation_key", op_.operationKey},
                                           {"machine_hash", "mh-1"},
                                           {"machine_name", "Laptop"},
                                           {"app_version", "5.1"}}));
    EXPECT_EQ(r.status, 200);
    return r.str("device_token");
  }

  // A sync request of the kind as the device builds it: the payload record's
  // JSON (its empty members left out, as the device writes them) and the
  // identity beside it.
  static json::object syncRequest(const std::string& kind) {
    json::object out = kind == kEnvelopeScanEvent ? toJSON(ScanEventSyncPayload{}).as_object()
                                                  : toJSON(EventSyncPayload{}).as_object();
    out["kind"] = kind;
    out["machine_hash"] = "mh-1";
    out["machine_name"] = "Laptop";
    out["schema"] = kSyncSchema;
    out["version"] = "5.1";
    return out;
  }

  GeneratedOperation op_;
  BackOffice office_;
  Router router_;
};

TEST_F(BackofficeSimService, ActivationIssuesTheDeviceCredential) {
  Reply wrong = call(
      "POST", "/api/client/activate-operation",
      encodeJSON(json::object{
          {"activation_key", "WMOK-NOPE"}, {"machine_hash", "mh-1"}, {"machine_name", ""}, {"app_version", "5.1"}}));
  EXPECT_EQ(wrong.status, 404);
  EXPECT_FALSE(wrong.str("error").empty());
  EXPECT_EQ(call("POST", "/api/client/activate-operation", R"({"activation_key":"x","extra":1})").status, 400);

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
  EXPECT_EQ(office_.stateJSON().at("devices").as_array().size(), 1u);

  const std::string fetch = "/api/client/operation/fetch?machine_hash=mh-1&machine_name=My%20Laptop";
  EXPECT_EQ(call("GET", fetch).status, 401);
  EXPECT_EQ(call("GET", fetch, "", token + "x").status, 401);
  Reply fetched = call("GET", fetch, "", token);
  ASSERT_EQ(fetched.status, 200);
  EXPECT_EQ(fetched.body.at("ok"), json::value(true));
  EXPECT_EQ(fetched.body.at("operation").at("id"), json::value(op_.bundle.ID));
  EXPECT_EQ(fetched.body.at("operation").at("attendees").as_array().size(), 6u);
  EXPECT_EQ(office_.stateJSON().at("fetches").as_array().back().at("machine_name"), json::value("My Laptop"));

  // The account endpoint takes the account token only.
  const std::string acct = "/api/client/account?machine_hash=mh-1";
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

TEST_F(BackofficeSimService, SyncChecksEntryMACsAndCountsNewUsage) {
  const std::string token = activate();
  json::object scan = syncRequest("scan_event");
  scan["event_id"] = op_.bundle.ID;
  ScanLog e{"2030-05-17T19:04:05+02:00", "TK-2345-6789", "Ada Hale", "", "Main Gate", "dev-1", "entry_granted", ""};
  e.HMAC = sim::scanEntryMAC(op_.bundle.LogHMACKey, "mh-1", e);
  scan["scan_entry"] = toJSON(e);
  EXPECT_EQ(call("POST", "/api/client/sync", encodeJSON(scan), token).status, 200);

  e.Gate = "North Gate";
  scan["scan_entry"] = toJSON(e);
  Reply bad = call("POST", "/api/client/sync", encodeJSON(scan), token);
  EXPECT_EQ(bad.status, 409);
  EXPECT_EQ(bad.str("error"), "sync rejected: scan hmac verification failed");

  json::object snap = syncRequest("event_snapshot");
  snap["event_id"] = op_.bundle.ID;
  snap["usage_entries"] = json::array{json::object{{"id", "u1"}, {"event_id", op_.bundle.ID}, {"ticket_code", "a1"}},
                                      json::object{{"id", "u2"}, {"event_id", op_.bundle.ID}, {"ticket_code", "A2"}}};
  snap["integrity_incidents"] = json::array{json::object{{"seq", 4}, {"kind", "k"}}, json::object{{"seq", 7}}};
  Reply first = call("POST", "/api/client/sync", encodeJSON(snap), token);
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.body.at("accepted_usage_count"), json::value(2));
  EXPECT_EQ(first.body.at("integrity_ack_seq"), json::value(7));
  EXPECT_EQ(first.str("operation_state"), "prepared");
  EXPECT_EQ(first.body.at("account").at("email"), json::value(op_.account.Email));
  snap["usage_entries"].as_array().push_back(json::object{{"ticket_code", "A3"}});
  EXPECT_EQ(call("POST", "/api/client/sync", encodeJSON(snap), token).body.at("accepted_usage_count"), json::value(1));

  // The request carries every key the device always writes, and no other; the
  // ones it leaves out while empty may be absent.
  json::object missing = snap;
  missing.erase("event_name");
  EXPECT_EQ(call("POST", "/api/client/sync", encodeJSON(missing), token).status, 400);
  json::object omitted = snap;
  omitted.erase("integrity_seq");
  omitted.erase("window_start");
  EXPECT_EQ(call("POST", "/api/client/sync", encodeJSON(omitted), token).status, 200);
  json::object extra = snap;
  extra["scan_entry"] = json::object{};
  EXPECT_EQ(call("POST", "/api/client/sync", encodeJSON(extra), token).status, 400);
  json::object mistyped = snap;  // read as the device's record, so member types count too
  mistyped["usage_entries"] = "A1";
  EXPECT_EQ(call("POST", "/api/client/sync", encodeJSON(mistyped), token).status, 400);
  EXPECT_EQ(call("POST", "/api/client/sync", encodeJSON(snap)).status, 401);
}

TEST_F(BackofficeSimService, ControlsDriveFailuresLockEndAndRecovery) {
  const std::string token = activate();
  const std::string fetch = "/api/client/operation/fetch";
  const std::string endBody = encodeJSON(json::object{{"operation_id", op_.bundle.ID},
                                                      {"unique_admissions", 3},
                                                      {"consumed_admissions", 3},
                                                      {"integrity_locked", false},
                                                      {"client_end_reason", "operator_end"}});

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

  call("POST", "/__control/end-answer", R"({"closed":false})");
  EXPECT_EQ(call("POST", "/api/client/operation/end", endBody, token).str("operation_state"), "ended_pending_sync");

  call("POST", "/__control/lock", "");
  Reply locked = call("GET", fetch, "", token);
  EXPECT_TRUE(locked.body.at("operation").is_null());
  EXPECT_EQ(locked.str("machine_status"), "locked");
  EXPECT_EQ(call("POST", "/api/client/operation/end", endBody, token).str("operation_state"), "locked");

  call("POST", "/__control/recovery", R"({"seq":3})");
  const std::string accountToken(office_.stateJSON().at("account_token").as_string());
  EXPECT_EQ(call("GET", "/api/client/account", "", accountToken).body.at("recovery_authorized_seq"), json::value(3));
  EXPECT_EQ(call("GET", fetch, "", token).str("machine_status"), "assigned");  // recovery lifts the lock

  call("POST", "/__control/end-answer", R"({"closed":true})");
  EXPECT_EQ(call("POST", "/api/client/operation/end", endBody, token).str("operation_state"), "closed");
  EXPECT_EQ(office_.stateJSON().at("operation_state"), json::value("closed"));

  EXPECT_EQ(call("POST", "/__control/fail", R"({"count":1,"bogus":true})").status, 400);
  EXPECT_EQ(call("POST", "/__control/operation", R"({"qr_epoch":0,"marketing_permission":"Public"})").status, 200);
  EXPECT_EQ(call("GET", fetch, "", token).body.at("operation").at("marketing_permission"), json::value("Public"));
}

}  // namespace
}  // namespace wm
