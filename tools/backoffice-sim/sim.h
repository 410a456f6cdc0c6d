// The stand-in back office: one generated operation held in memory and the
// five client endpoints a gate device calls (activation, fetch, sync, end,
// account refresh), plus a control API that makes it fail, lock, hold an end
// open or authorise a recovery, so every branch of the device can be driven
// from a test, and a page of the operation's ticket QR codes for the demo.
//
// It is the only peer the tests meet, so wherever it is lenient a device bug
// passes: it reads requests as strictly as the wire contract allows and
// refuses, with the integrity-lock answers a real back office gives, data
// that contradicts what the same machine sent before.
//
// The values it reads and writes are decoded with the device's own records
// wherever the device has one (cloud/backoffice_records.h, sync/sync_queue.h),
// but which keys a request must carry is written out here, apart from those
// records: a member the device drops from its record is refused, not followed.
// The entry MAC of a synced scan is derived here too, with OpenSSL directly
// and only the shared labels of integrity/labels.h, and the ticket signature
// is computed here from its definition, so a test can hold each against the
// device's own code.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/backoffice_records.h"
#include "core/http_types.h"
#include "core/json_form.h"
#include "core/records.h"
#include "core/timeutil.h"
#include "sync/sync_queue.h"

namespace wm::sim {

// --- the sync request beyond the device's payload records ---

// The members a sync request carries beyond the payload of its kind: the
// envelope's kind and the machine identity. The rest of the object is the
// device's payload record (EventSyncPayload or ScanEventSyncPayload) and is
// read strictly as that record.
struct SyncRequestIdentity {
  std::string Kind;
  std::string MachineHash;
  std::string MachineName;
};
// Every key a sync request of the kind carries, no more and no fewer: "scan_event",
// or anything else for the event snapshot. A member the payload left out travels
// as its empty value: "", 0, or null for a list.
const std::vector<std::string_view>& syncRequestKeys(std::string_view kind);
// The keys of either kind that may be null: the lists.
bool syncKeyMayBeNull(std::string_view key);
// Every key an end report carries; `machine_hash` and `machine_name` may be left out.
const std::vector<std::string_view>& endRequestKeys();

// --- generation ---

// Random bytes for generated data: a repeatable stream (HMAC-SHA256 in counter
// mode over the seed) when a seed is given, else the system's generator.
class SimRandom {
 public:
  SimRandom() = default;
  explicit SimRandom(std::string_view seed);
  void fill(void* out, size_t n);
  // Uniform in [0, n); 0 when n is 0.
  uint64_t below(uint64_t n);
  std::string hex(size_t nBytes);
  // `n` characters drawn uniformly from `alphabet`.
  std::string chars(std::string_view alphabet, size_t n);

 private:
  bool seeded_ = false;
  std::string key_;
  uint64_t counter_ = 0;
  std::string block_;
  size_t used_ = 0;
};

struct SimOptions {
  int64_t attendees = 200;
  std::vector<std::string> gates{"Main Gate", "North Gate"};
  std::optional<std::string> seed;  // unset: OS randomness
  std::string date;                 // YYYY-MM-DD; empty: today
};

struct GeneratedOperation {
  std::string operationKey;
  std::string keyID;
  ClientOperationBundle bundle;
  WebsiteAccountSummary account;
};

GeneratedOperation generateOperation(const SimOptions& opt);
// The suffix shown for a key: its last four characters.
std::string operationKeySuffix(std::string_view key);

// --- signing and verification ---

// "WM1|<operation id>|<code>|<epoch>|<signature>" with the signature the device
// expects: the first 32 hex characters of HMAC-SHA256(hex-decoded key,
// id "|" normalised code "|" epoch). Empty when the key is not usable hex.
std::string signedTicketPayload(std::string_view qrSigningKeyHex, std::string_view operationID, std::string_view code,
                                int64_t epoch);
// The event-level log key (32 raw bytes) of an operation's `log_hmac_key` for
// one machine: HMAC-SHA256 keyed with kEventLogKeyLabel and the trimmed
// operation key, over kMachineLabel and the trimmed machine hash.
std::string eventLogHMACKey(std::string_view eventLogKey, std::string_view machineHash);
// The entry MAC of a scan under that key, as lower-case hex: HMAC-SHA256 over
// time|code|attendee|gate|device|result (the ticket type is not covered).
std::string scanEntryMAC(std::string_view eventLogKey, std::string_view machineHash, const ScanLog& e);
// The entry's `hmac` (either letter case) equals the expected MAC.
bool verifyScanEntryMAC(std::string_view eventLogKey, std::string_view machineHash, const ScanLog& e);

// --- the service ---

// Large rosters travel whole in every snapshot: 100,000 tickets are about 25 MB.
inline constexpr int64_t kSyncBodyLimit = int64_t{128} << 20;

// The answers (409) of a back office that finds a machine's data inconsistent;
// the device locks itself on any error text that begins with one of them, so
// details may follow.
inline constexpr const char* kEpochRegression = "sync rejected: qr epoch regression";
inline constexpr const char* kHeartbeatRegression = "sync rejected: heartbeat regression";
inline constexpr const char* kUniqueDisagreed = "sync rejected: unique_admissions disagreed";
inline constexpr const char* kHmacRejected = "sync rejected: scan hmac verification failed";
inline constexpr const char* kScanBeforeSnapshot = "sync rejected: scan_event received before event_snapshot";
inline constexpr const char* kLockMessage = "This machine is locked until recovery is completed.";

class BackOffice {
 public:
  explicit BackOffice(GeneratedOperation op, Clock clock = systemNow);
  BackOffice(const BackOffice&) = delete;
  BackOffice& operator=(const BackOffice&) = delete;

  // Adds every route; the router must not outlive this object.
  void addRoutes(Router& r);

  std::string operationKey() const;
  std::string operationID() const;
  // The state the control API reports.
  json::object stateJSON() const;
  // {operation_id, qr_epoch, tickets: [{ticket_code, attendee, ..., payload}]}
  json::object ticketsJSON() const;
  std::string ticketsPage() const;

 private:
  struct Device {
    std::string id, label, machineHash, machineName, tokenMAC, activatedAt;
  };
  struct FailRule {
    int64_t remaining = 1;
    int64_t status = 503;
    std::string error;
    std::string raw;
    int64_t delayMs = 0;
    std::vector<std::string> paths;
  };
  enum class Cred { none, device, account, invalid };
  struct Auth {
    Cred cred = Cred::none;
    std::string deviceID;
  };
  using Endpoint = void (BackOffice::*)(HttpRequest&, HttpResponse&, const Auth&);

  Handler endpoint(std::string path, std::string method, bool accountOnly, bool needsCredential, Endpoint fn);
  static const char* credName(Cred c);
  Auth authenticate(const HttpRequest& req) const;
  std::string tokenMAC(std::string_view token) const;
  void recordCall(const HttpRequest& req, int status, const Auth& auth);

  void activate(HttpRequest& req, HttpResponse& res, const Auth& auth);
  void fetch(HttpRequest& req, HttpResponse& res, const Auth& auth);
  void sync(HttpRequest& req, HttpResponse& res, const Auth& auth);
  void end(HttpRequest& req, HttpResponse& res, const Auth& auth);
  void account(HttpRequest& req, HttpResponse& res, const Auth& auth);

  void controlRoutes(Router& r);
  std::string now() const;
  std::string currentOperationStateLocked() const;
  // After a recovery the machine starts again from zero: counters, epochs and usage.
  void forgetIntegrityTrackingLocked();
  json::object ticketsJSONLocked() const;

  Clock clock_;
  mutable std::mutex mu_;
  // Set at start and changed only through the control API.
  GeneratedOperation op_;
  std::string assignedFetchBody_;  // the fetch's answer while op_.bundle stays as it is
  std::string assignedFetchBody() const;
  std::string accountToken_;
  std::string tokenKey_;
  // What was issued and received.
  std::vector<Device> devices_;
  bool closed_ = false;  // an end report was answered "closed"
  json::array activations_, fetches_, syncs_, ends_, accountRefreshes_, calls_;
  // What the integrity checks hold the next sync against, taken from accepted
  // syncs only, the heartbeat excepted (see sync()). A sender is a device id,
  // or "account" for the account token; events are keyed by their id in lower
  // case.
  std::map<std::string, int64_t> lastHeartbeat_;                        // sender -> last heartbeat_counter
  std::map<std::string, std::map<std::string, int64_t>> highestEpoch_;  // sender -> event -> qr_epoch
  std::set<std::string> snapshotsSeen_;                                 // events with an accepted snapshot
  std::map<std::string, std::set<std::string>> acceptedUsage_;          // event -> ticket codes
  int64_t recoveryDeliveredSeq_ = 0;  // the last recovery sequence the account route handed out
  std::vector<json::value> lastSyncBodies_;
  // Control knobs.
  std::vector<FailRule> failures_;
  bool locked_ = false;
  std::string lockMessage_ = kLockMessage;
  bool endClosed_ = true;
  int64_t recoverySeq_ = 0;
  std::string syncOperationState_;  // empty: follow the operation
  bool ackIncidents_ = true;
  bool fetchAssigned_ = true;
  std::string fetchMachineStatus_ = "unassigned";
  std::string fetchMessage_ = "No operation is assigned to this machine yet.";
};

// Query parameters of a request, percent-decoded ("+" is a space).
std::map<std::string, std::string> parseQuery(std::string_view query);

}  // namespace wm::sim

namespace wm {

template <>
struct JsonForm<sim::SyncRequestIdentity> {
  using R = sim::SyncRequestIdentity;
  static constexpr auto members = std::make_tuple(member("kind", &R::Kind), member("machine_hash", &R::MachineHash),
                                                  member("machine_name", &R::MachineName));
};
}  // namespace wm
