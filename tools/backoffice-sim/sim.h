// The stand-in back office: one generated operation held in memory and the
// five client endpoints a gate device calls (activation, fetch, sync, end,
// account refresh), plus a control API that makes it fail, lock, hold an end
// open or authorise a recovery, so every branch of the device can be driven
// from a test, and a page of the operation's ticket QR codes for the demo.
//
// It shares with the device only what both sides must agree on: the MAC
// primitive and the event-level log-key derivation with its labels
// (integrity/chains.h, integrity/labels.h), and the record forms of the
// device's own tables (core/records.h). The wire records below are the back
// office's side of the contract, with the member names the device sends and
// reads; the ticket signature is computed here independently from its
// definition, so a test can hold it against the device's verifier.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/http_types.h"
#include "core/json_form.h"
#include "core/records.h"
#include "core/timeutil.h"

namespace wm::sim {

// --- wire records ---

struct WebsiteOperationKeyActivateRequest {
  std::string ActivationKey;
  std::string MachineHash;
  std::string MachineName;
  std::string AppVersion;
};

struct ActivatedOperation {
  std::string ID;
  std::string Name;
  std::string Venue;
  std::string OperationDate;
  std::string LifecycleState;
};
struct ActivatedDevice {
  std::string ID;
  std::string DeviceLabel;
};
struct ActivatedKey {
  std::string ID;
  std::string Suffix;
};
struct WebsiteOperationKeyActivateResponse {
  bool Ok = true;
  std::string DeviceToken;
  ActivatedOperation Operation;
  ActivatedDevice Device;
  ActivatedKey Key;
};

struct WebsiteAccountSummary {
  std::string ID;
  std::string FullName;
  std::string Email;
  bool IsVerified = false;
};
struct WebsiteAccountResponse {
  bool Ok = true;
  std::string Error;
  WebsiteAccountSummary Account;
  int64_t RecoveryAuthorizedSeq = 0;
};

struct ClientOperationAttendee {
  std::string TicketCode;
  std::string Attendee;
  std::string Email;
  std::string Phone;
  std::string TicketType;
  List<std::string> AllowedGates;
  bool ReentryAllowed = false;
  std::string Status;  // "voided" or "valid"; may be absent
};
struct ClientOperationBundle {
  std::string ID;
  std::string Name;
  std::string Organizer;
  std::string Venue;
  std::string OperationDate;
  std::string WindowStart;
  std::string WindowEnd;
  std::string Notes;
  std::string MarketingPermission;
  std::string LifecycleState;
  std::string QRSigningKey;  // hex
  int64_t QREpoch = 0;
  std::string LogHMACKey;
  bool PairingRequired = false;
  List<std::string> Gates;
  List<ClientOperationAttendee> Attendees;
};
struct ClientOperationFetchResponse {
  bool Ok = true;
  std::string Error;
  json::value Operation;  // a ClientOperationBundle, or null
  std::string MachineStatus;
  json::value UnresolvedOperation;  // always null here
  std::string Message;
};

struct ClientOperationEndRequest {
  std::string OperationID;
  int64_t UniqueAdmissions = 0;
  int64_t ConsumedAdmissions = 0;
  bool IntegrityLocked = false;
  std::string ClientEndReason;
  std::string MachineHash;
  std::string MachineName;
};
struct ClientOperationEndResponse {
  bool Ok = true;
  std::string Error;
  std::string OperationState;
  std::string Message;
};

// The sync request object: the union of the keys of both envelope kinds. The
// lists the stand-in does not read are kept as JSON.
struct SyncRequest {
  std::string Kind;
  std::string Schema;
  std::string Version;
  std::string Reason;
  std::string SentAt;
  std::string InstanceID;
  std::string InstanceName;
  std::string EventID;
  std::string EventName;
  std::string Venue;
  std::string EventDate;
  std::string WindowStart;
  std::string WindowEnd;
  std::string EventStatus;
  std::string MarketingPermission;
  int64_t UniqueAdmissions = 0;
  int64_t InsideNow = 0;
  int64_t Exited = 0;
  int64_t TotalScans = 0;
  int64_t ApprovedScanners = 0;
  int64_t PendingScanners = 0;
  std::string LastActivity;
  json::value GateSummaries;
  List<UsageLedgerEntry> UsageEntries;
  json::value Event;
  json::value Tickets;
  json::value Scanners;
  ScanLog ScanEntry;
  std::string MachineHash;
  std::string MachineName;
  int64_t HeartbeatCounter = 0;
  int64_t QREpoch = 0;
  List<IntegrityIncident> IntegrityIncidents;
  int64_t IntegritySeq = 0;
};
// Keys every sync request of the kind must carry, and the only ones it may.
const std::vector<std::string_view>& syncRequestKeys(std::string_view kind);

struct WebsiteSyncResponse {
  bool Ok = true;
  std::string Error;
  int64_t AcceptedUsageCount = 0;
  WebsiteAccountSummary Account;
  int64_t IntegrityAckSeq = 0;
  std::string OperationState;
};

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
// The entry MAC of a scan under the event-level log key of `eventLogKey` and the
// machine hash, as lower-case hex.
std::string scanEntryMAC(std::string_view eventLogKey, std::string_view machineHash, const ScanLog& e);
// The entry's `hmac` (either letter case) equals the expected MAC.
bool verifyScanEntryMAC(std::string_view eventLogKey, std::string_view machineHash, const ScanLog& e);

// --- the service ---

inline constexpr const char* kHmacRejected = "sync rejected: scan hmac verification failed";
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
  json::object ticketsJSONLocked() const;

  Clock clock_;
  mutable std::mutex mu_;
  // Set at start and changed only through the control API.
  GeneratedOperation op_;
  std::string accountToken_;
  std::string tokenKey_;
  // What was issued and received.
  std::vector<Device> devices_;
  bool closed_ = false;                                         // an end report was answered "closed"
  std::map<std::string, std::set<std::string>> acceptedUsage_;  // event id (lower case) -> ticket codes
  json::array activations_, fetches_, syncs_, ends_, accountRefreshes_, calls_;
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
struct JsonForm<sim::WebsiteOperationKeyActivateRequest> {
  using R = sim::WebsiteOperationKeyActivateRequest;
  static constexpr auto members =
      std::make_tuple(member("activation_key", &R::ActivationKey), member("machine_hash", &R::MachineHash),
                      member("machine_name", &R::MachineName), member("app_version", &R::AppVersion));
};
template <>
struct JsonForm<sim::ActivatedOperation> {
  using R = sim::ActivatedOperation;
  static constexpr auto members =
      std::make_tuple(member("id", &R::ID), member("name", &R::Name), member("venue", &R::Venue),
                      member("operation_date", &R::OperationDate), member("lifecycle_state", &R::LifecycleState));
};
template <>
struct JsonForm<sim::ActivatedDevice> {
  using R = sim::ActivatedDevice;
  static constexpr auto members = std::make_tuple(member("id", &R::ID), member("device_label", &R::DeviceLabel));
};
template <>
struct JsonForm<sim::ActivatedKey> {
  using R = sim::ActivatedKey;
  static constexpr auto members = std::make_tuple(member("id", &R::ID), member("suffix", &R::Suffix));
};
template <>
struct JsonForm<sim::WebsiteOperationKeyActivateResponse> {
  using R = sim::WebsiteOperationKeyActivateResponse;
  static constexpr auto members =
      std::make_tuple(member("ok", &R::Ok), member("device_token", &R::DeviceToken), member("operation", &R::Operation),
                      member("device", &R::Device), member("key", &R::Key));
};
template <>
struct JsonForm<sim::WebsiteAccountSummary> {
  using R = sim::WebsiteAccountSummary;
  static constexpr auto members = std::make_tuple(member("id", &R::ID), member("full_name", &R::FullName),
                                                  member("email", &R::Email), member("is_verified", &R::IsVerified));
};
template <>
struct JsonForm<sim::WebsiteAccountResponse> {
  using R = sim::WebsiteAccountResponse;
  static constexpr auto members =
      std::make_tuple(member("ok", &R::Ok), member("error", &R::Error, kOmitEmpty), member("account", &R::Account),
                      member("recovery_authorized_seq", &R::RecoveryAuthorizedSeq));
};
template <>
struct JsonForm<sim::ClientOperationAttendee> {
  using R = sim::ClientOperationAttendee;
  static constexpr auto members = std::make_tuple(
      member("ticket_code", &R::TicketCode), member("attendee", &R::Attendee), member("email", &R::Email),
      member("phone", &R::Phone), member("ticket_type", &R::TicketType), member("allowed_gates", &R::AllowedGates),
      member("reentry_allowed", &R::ReentryAllowed), member("status", &R::Status, kOmitEmpty));
};
template <>
struct JsonForm<sim::ClientOperationBundle> {
  using R = sim::ClientOperationBundle;
  static constexpr auto members = std::make_tuple(
      member("id", &R::ID), member("name", &R::Name), member("organizer", &R::Organizer), member("venue", &R::Venue),
      member("operation_date", &R::OperationDate), member("window_start", &R::WindowStart),
      member("window_end", &R::WindowEnd), member("notes", &R::Notes),
      member("marketing_permission", &R::MarketingPermission), member("lifecycle_state", &R::LifecycleState),
      member("qr_signing_key", &R::QRSigningKey), member("qr_epoch", &R::QREpoch),
      member("log_hmac_key", &R::LogHMACKey), member("pairing_required", &R::PairingRequired),
      member("gates", &R::Gates), member("attendees", &R::Attendees));
};
template <>
struct JsonForm<sim::ClientOperationFetchResponse> {
  using R = sim::ClientOperationFetchResponse;
  static constexpr auto members =
      std::make_tuple(member("ok", &R::Ok), member("error", &R::Error, kOmitEmpty), member("operation", &R::Operation),
                      member("machine_status", &R::MachineStatus),
                      member("unresolved_operation", &R::UnresolvedOperation), member("message", &R::Message));
};
template <>
struct JsonForm<sim::ClientOperationEndRequest> {
  using R = sim::ClientOperationEndRequest;
  static constexpr auto members = std::make_tuple(
      member("operation_id", &R::OperationID), member("unique_admissions", &R::UniqueAdmissions),
      member("consumed_admissions", &R::ConsumedAdmissions), member("integrity_locked", &R::IntegrityLocked),
      member("client_end_reason", &R::ClientEndReason), member("machine_hash", &R::MachineHash, kOmitEmpty),
      member("machine_name", &R::MachineName, kOmitEmpty));
};
template <>
struct JsonForm<sim::ClientOperationEndResponse> {
  using R = sim::ClientOperationEndResponse;
  static constexpr auto members =
      std::make_tuple(member("ok", &R::Ok), member("error", &R::Error, kOmitEmpty),
                      member("operation_state", &R::OperationState), member("message", &R::Message));
};
template <>
struct JsonForm<sim::SyncRequest> {
  using R = sim::SyncRequest;
  static constexpr auto members = std::make_tuple(
      member("kind", &R::Kind), member("schema", &R::Schema), member("version", &R::Version),
      member("reason", &R::Reason), member("sent_at", &R::SentAt), member("instance_id", &R::InstanceID),
      member("instance_name", &R::InstanceName), member("event_id", &R::EventID), member("event_name", &R::EventName),
      member("venue", &R::Venue), member("event_date", &R::EventDate), member("window_start", &R::WindowStart),
      member("window_end", &R::WindowEnd), member("event_status", &R::EventStatus),
      member("marketing_permission", &R::MarketingPermission), member("unique_admissions", &R::UniqueAdmissions),
      member("inside_now", &R::InsideNow), member("exited", &R::Exited), member("total_scans", &R::TotalScans),
      member("approved_scanners", &R::ApprovedScanners), member("pending_scanners", &R::PendingScanners),
      member("last_activity", &R::LastActivity), member("gate_summaries", &R::GateSummaries),
      member("usage_entries", &R::UsageEntries), member("event", &R::Event), member("tickets", &R::Tickets),
      member("scanners", &R::Scanners), member("scan_entry", &R::ScanEntry), member("machine_hash", &R::MachineHash),
      member("machine_name", &R::MachineName), member("heartbeat_counter", &R::HeartbeatCounter),
      member("qr_epoch", &R::QREpoch), member("integrity_incidents", &R::IntegrityIncidents),
      member("integrity_seq", &R::IntegritySeq));
};
template <>
struct JsonForm<sim::WebsiteSyncResponse> {
  using R = sim::WebsiteSyncResponse;
  static constexpr auto members =
      std::make_tuple(member("ok", &R::Ok), member("error", &R::Error, kOmitEmpty),
                      member("accepted_usage_count", &R::AcceptedUsageCount), member("account", &R::Account),
                      member("integrity_ack_seq", &R::IntegrityAckSeq), member("operation_state", &R::OperationState));
};

}  // namespace wm
