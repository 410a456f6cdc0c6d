// A running gate for scan tests: an operation with two gates, a roster, an
// approved scanner holding a device key, seed and machine hash (so the chains
// carry real MACs) and local.db open in the test's own directory. scan() posts
// a body signed the way the scanner app signs it, through the real handler.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "admission/scan.h"
#include "core/request.h"
#include "integrity/chains.h"
#include "scanners/device_keys.h"
#include "storage/local_db.h"
#include "test_support.h"

namespace wm::test {

// The event ID set as currentEvent.ID and passed to upsertTicketRowsLocked, so every roster row
// the fixture writes belongs to the running operation.
inline constexpr const char* kScanOp = "op-Gala-2026";
inline constexpr const char* kScanDevice = "dev-north-1";
// Stored as the fixture scanner's DeviceKey and used by signatureFor unless a test passes another
// key; a scan signed with a different key fails verification.
inline constexpr const char* kScanDeviceKey = "3f1c9a7e5b2d4c6e8f0a1b3c5d7e9f1a2b4c6d8e0f1a3b5c7d9e1f2a4b6c8d0e";

// The defaults give an unused ticket valid at both of the fixture's gates without re-entry; a test
// passes another status, such as entered, to start a ticket already inside.
inline Ticket rosterTicket(const std::string& code, const std::string& status = "unused",
                           std::vector<std::string> gates = {"Main Gate", "North"}, bool reentry = false) {
  Ticket t;
  t.Code = code;
  t.Attendee = "Attendee " + code;
  t.TicketType = "Standard";
  t.Status = status;
  t.AllowedGates = std::move(gates);
  t.ReentryAllowed = reentry;
  return t;
}

// Accessors never throw: a missing member or one of the wrong type reads as "<missing>", -1 or
// false, so an assertion on an absent field fails showing a value.
struct ScanReply {
  int status = 0;
  json::object body;
  std::string str(const char* k) const {
    auto it = body.find(k);
    return it != body.end() && it->value().is_string() ? std::string(it->value().as_string()) : "<missing>";
  }
  int64_t num(const char* k) const {
    auto it = body.find(k);
    return it != body.end() && it->value().is_int64() ? it->value().as_int64() : -1;
  }
  bool flag(const char* k) const {
    auto it = body.find(k);
    return it != body.end() && it->value().is_bool() && it->value().as_bool();
  }
  std::string result() const { return str("result"); }
  bool has(const char* k) const { return body.contains(k); }
};

class ScanGate {
 public:
  // Runs entirely under stateMu. With openDB false st.localDB stays unset, so addTickets fills
  // memory only.
  explicit ScanGate(bool openDB = true) : handler_(scanHandler(g.st)) {
    GateState& st = g.st;
    MutexLock lock(st.stateMu);
    st.setupMode = false;
    st.appState.LogHMACSeed = "00112233445566778899aabbccddeeff";
    st.appState.Account.MachineHash = "machine-hash-for-tests";
    // The derived key depends on both the seed and the machine hash, so both must be set before
    // this line.
    st.logHMACKey = deriveMachineLogKey(st.appState.LogHMACSeed, st.appState.Account.MachineHash);
    st.currentEvent.ID = kScanOp;
    st.currentEvent.Name = "Gala";
    st.currentEvent.Gates = std::vector<std::string>{"Main Gate", "North"};
    st.currentEvent.LogHMACKey = "event-log-key";
    Scanner sc;
    sc.DeviceID = kScanDevice;
    sc.Name = "North door";
    sc.Gate = "North";
    sc.Status = kScannerApproved;
    sc.DeviceKey = kScanDeviceKey;
    sc.KeyDelivered = true;
    st.scannersByID[sc.DeviceID] = sc;
    if (openDB) {
      // A failed open becomes a test failure, not an exception, so the constructor always
      // finishes.
      if (Error err = ensureLocalDBOpenLocked(st)) ADD_FAILURE() << "open local.db: " << err.message();
    }
  }

  // Puts tickets into memory and, when a database is open, into its roster.
  void addTickets(const std::vector<Ticket>& tickets) {
    MutexLock lock(g.st.stateMu);
    for (const Ticket& t : tickets) g.st.ticketsByCode[t.Code] = t;
    if (g.st.localDB) {
      // The whole in-memory roster is upserted, not just the new tickets, so earlier tickets are
      // written again with their current in-memory status.
      std::vector<Ticket> all;
      for (const auto& [c, t] : g.st.ticketsByCode) all.push_back(t);
      if (Error err = upsertTicketRowsLocked(g.st, kScanOp, all)) ADD_FAILURE() << err.message();
    }
  }

  static std::string body(const std::string& code, const std::string& mode = "",
                          const std::string& device = kScanDevice) {
    json::object o{{"device_id", device}, {"code", code}};
    // Without a mode the body carries no mode member at all.
    if (!mode.empty()) o["mode"] = mode;
    return encodeJSON(o);
  }

  std::string signatureFor(const std::string& raw, const std::string& device = kScanDevice,
                           const std::string& key = kScanDeviceKey) const {
    // Milliseconds from the test gate's clock, so a test that moves the clock moves the signed
    // time with it.
    const std::string ts = std::to_string(g.now().unixNanos() / 1'000'000);
    return makeScanSignatureHeader(key, ts, device, raw);
  }

  // Posts `raw` with the given signature header (none when empty).
  ScanReply post(const std::string& raw, const std::string& signature, const std::string& method = "POST") const {
    HttpRequest req;
    req.method = method;
    req.path = req.target = "/api/scan";
    req.body = raw;
    req.remoteAddr = "192.168.1.50:51515";
    // An empty signature sends no header, which is how a test reaches the missing-signature path.
    if (!signature.empty()) req.headers.emplace_back(kDeviceSignatureHeader, signature);
    HttpResponse res;
    handler_(req, res);
    ScanReply out;
    out.status = res.status;
    auto v = parseJSON(res.body);
    // A reply that is not a JSON object leaves body empty and records a failure, but the HTTP
    // status is still returned.
    if (v.ok() && v->is_object())
      out.body = v->as_object();
    else
      ADD_FAILURE() << "reply is not a JSON object: " << res.body;
    return out;
  }

  // A signed scan by the fixture's scanner.
  ScanReply scan(const std::string& code, const std::string& mode = "") const {
    const std::string raw = body(code, mode);
    return post(raw, signatureFor(raw));
  }

  // Declared before handler_, so it is constructed first and scanHandler(g.st) in the initializer
  // list binds a live state; swapping the two members would hand the handler an unconstructed one.
  TestGate g;

 private:
  Handler handler_;
};

}  // namespace wm::test
