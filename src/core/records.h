// The shared records of the gate device and their one JSON form each. The
// same form is used in the state files, the sync payloads and the console
// replies, so changing a key or its order changes every stored file: the
// member tables below are a compatibility contract, not a style choice.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/json_form.h"
#include "core/timeutil.h"

namespace wm {

inline constexpr const char* kAppVersion = "5.1";

struct IntegrityIncident {
  int64_t Seq = 0;
  std::string Kind;
  std::string Detail;
  std::string DetectedAt;  // RFC 3339, whole seconds, UTC
};
template <>
struct JsonForm<IntegrityIncident> {
  static constexpr auto members = std::make_tuple(
      member("seq", &IntegrityIncident::Seq), member("kind", &IntegrityIncident::Kind),
      member("detail", &IntegrityIncident::Detail, kOmitEmpty), member("detected_at", &IntegrityIncident::DetectedAt));
};

// The account's members that live in the protected store and never in
// app_state.json; like ProtectedAppMembers below, shared with the store's record.
struct ProtectedAccountMembers {
  std::string ActivationToken;
  std::string OperationDeviceToken;
  std::string OperationDeviceID;
  std::string OperationKeySuffix;
  std::string MachineHash;
  std::string MachineName;
};

struct AccountState : ProtectedAccountMembers {
  bool Activated = false;
  std::string AccountID;
  std::string FullName;
  std::string Email;
  bool Verified = false;
  Time OperationActivatedAt;
  Time LastActivatedAt;
  Time LastWebsiteRefreshAt;
  Time LastSyncedAt;
  int64_t LastSyncAccepted = 0;
  int64_t RecoveryAckSeq = 0;
  int64_t RecoveryPendingSeq = 0;  // a recovery begun and not yet finished
  std::string LastError;
};
template <>
struct JsonForm<AccountState> {
  using A = AccountState;
  static constexpr auto members = std::make_tuple(
      member("activated", &A::Activated), member("account_id", &A::AccountID, kOmitEmpty),
      member("full_name", &A::FullName, kOmitEmpty), member("email", &A::Email, kOmitEmpty),
      member("verified", &A::Verified), member("operation_activated_at", &A::OperationActivatedAt),
      member("last_activated_at", &A::LastActivatedAt), member("last_website_refresh_at", &A::LastWebsiteRefreshAt),
      member("last_synced_at", &A::LastSyncedAt), member("last_sync_accepted", &A::LastSyncAccepted),
      member("recovery_ack_seq", &A::RecoveryAckSeq, kOmitEmpty),
      member("recovery_pending_seq", &A::RecoveryPendingSeq, kOmitEmpty), member("last_error", &A::LastError, kOmitEmpty));
};

struct SyncSettings {
  bool Enabled = false;  // derived by refreshSyncStateLocked
  Time LastAttempt;
  Time LastSuccess;
  std::string LastStatus;
  int64_t PendingCount = 0;  // derived by refreshSyncStateLocked
};
template <>
struct JsonForm<SyncSettings> {
  using S = SyncSettings;
  static constexpr auto members =
      std::make_tuple(member("enabled", &S::Enabled), member("last_attempt", &S::LastAttempt),
                      member("last_success", &S::LastSuccess), member("last_status", &S::LastStatus),
                      member("pending_count", &S::PendingCount));
};

// Lifecycle states written by the system (the back office may report others
// at key activation; they are kept trimmed as given).
inline constexpr const char* kOpPrepared = "prepared";
inline constexpr const char* kOpActive = "active";
inline constexpr const char* kOpEndedPendingSync = "ended_pending_sync";
inline constexpr const char* kOpClosed = "closed";
inline constexpr const char* kOpLocked = "locked";

struct OperationLifecycle {
  std::string OperationID;
  std::string State;
  std::string AssignedMachineID;
  Time PreparedAt;
  Time ActivatedAt;
  Time EndedAt;
  Time ClosedAt;
  Time LockedAt;
  std::string ClientEndReason;
  Time LastFinalSyncAt;
  bool SyncAccepted = false;
};
template <>
struct JsonForm<OperationLifecycle> {
  using O = OperationLifecycle;
  static constexpr auto members = std::make_tuple(
      member("operation_id", &O::OperationID, kOmitEmpty), member("state", &O::State, kOmitEmpty),
      member("assigned_machine_id", &O::AssignedMachineID, kOmitEmpty), member("prepared_at", &O::PreparedAt),
      member("activated_at", &O::ActivatedAt), member("ended_at", &O::EndedAt), member("closed_at", &O::ClosedAt),
      member("locked_at", &O::LockedAt), member("client_end_reason", &O::ClientEndReason, kOmitEmpty),
      member("last_final_sync_at", &O::LastFinalSyncAt), member("sync_accepted", &O::SyncAccepted, kOmitEmpty));
};

// A manifest a state file is about to have, taken before the file is written
// (`version`: the image of the file it belongs to, 0 for one read back from
// the store).
struct AnnouncedManifest {
  uint64_t version = 0;
  std::string manifest;
};

// The members of the application state that live in the protected store and
// never in app_state.json: secrets and integrity bookkeeping. The store's own
// record (integrity/protected_store.h) is built on this struct as well, so a
// member added here is in both, and its table says where it is stored.
struct ProtectedAppMembers {
  std::string AppSecret;
  std::string LogHMACSeed;
  int64_t HeartbeatCounter = 0;
  int64_t LastScanSeq = 0;
  std::string LastScanChainHMAC;
  std::string LedgerManifestHMAC;
  std::string TicketsManifestHMAC;
  std::string QueueManifestHMAC;
  std::string EventManifestHMAC;
  std::string ScannersManifestHMAC;
  std::string KeyPEMManifestHMAC;
  std::map<std::string, std::string> ArchiveManifestHMACs;
  int64_t IntegritySeq = 0;
  List<IntegrityIncident> IntegrityIncidents;
  int64_t UsageChainTailSeq = 0;
  std::string UsageChainTailHMAC;
  int64_t ScanLogChainTailSeq = 0;
  std::string ScanLogChainTailHMAC;
};

struct AppState : ProtectedAppMembers {
  std::string InstanceID;
  std::string InstanceName;
  // Hidden as well, kept in the store in a form of its own (the versions stay
  // in memory). By manifest name ("event", "queue", "scanners"): writes of
  // the file under way.
  std::map<std::string, std::vector<AnnouncedManifest>> AnnouncedManifests;
  // written to app_state.json
  std::string CloudBaseURL;
  Time CreatedAt;
  Time LastOpenedAt;
  AccountState Account;
  SyncSettings Sync;
  OperationLifecycle Operation;
};
template <>
struct JsonForm<AppState> {
  using S = AppState;
  static constexpr auto members = std::make_tuple(
      member("instance_id", &S::InstanceID), member("instance_name", &S::InstanceName),
      member("cloud_base_url", &S::CloudBaseURL), member("created_at", &S::CreatedAt),
      member("last_opened_at", &S::LastOpenedAt), member("account", &S::Account), member("sync", &S::Sync),
      member("operation", &S::Operation));
};

// The hand-written override file; never written by the program.
struct ExternalConfig {
  std::string CloudBaseURL;
  std::string APIBaseURL;
  std::string InstanceName;
};
template <>
struct JsonForm<ExternalConfig> {
  static constexpr auto members = std::make_tuple(member("cloud_base_url", &ExternalConfig::CloudBaseURL),
                                                  member("api_base_url", &ExternalConfig::APIBaseURL),
                                                  member("instance_name", &ExternalConfig::InstanceName));
};

struct EventConfig {
  std::string ID;
  std::string Name;
  std::string Organizer;
  std::string Venue;
  std::string Date;
  std::string WindowStart;
  std::string WindowEnd;
  std::string Status;
  std::string MarketingPermission;
  std::string Notes;
  List<std::string> Gates;
  Time CreatedAt;
  Time UpdatedAt;
  std::string QRSigningKey;
  int64_t QREpoch = 0;
  std::string LogHMACKey;
  bool PairingRequired = false;

  bool configured() const { return !ID.empty() && !Name.empty(); }
};
template <>
struct JsonForm<EventConfig> {
  using E = EventConfig;
  static constexpr auto members = std::make_tuple(
      member("id", &E::ID), member("name", &E::Name), member("organizer", &E::Organizer, kOmitEmpty),
      member("venue", &E::Venue), member("date", &E::Date), member("window_start", &E::WindowStart, kOmitEmpty),
      member("window_end", &E::WindowEnd, kOmitEmpty), member("status", &E::Status),
      member("marketing_permission", &E::MarketingPermission), member("notes", &E::Notes, kOmitEmpty),
      member("gates", &E::Gates), member("created_at", &E::CreatedAt), member("updated_at", &E::UpdatedAt),
      member("qr_signing_key", &E::QRSigningKey, kOmitEmpty), member("qr_epoch", &E::QREpoch, kOmitEmpty),
      member("log_hmac_key", &E::LogHMACKey, kOmitEmpty), member("pairing_required", &E::PairingRequired, kOmitEmpty));
};

inline constexpr const char* kTicketUnused = "unused";
inline constexpr const char* kTicketEntered = "entered";
inline constexpr const char* kTicketExited = "exited";
inline constexpr const char* kTicketBlocked = "blocked";

struct Ticket {
  std::string Code;
  std::string Attendee;
  std::string Email;
  std::string Phone;
  std::string TicketType;
  std::string Status;
  List<std::string> AllowedGates;
  bool ReentryAllowed = false;
  // What a blocked ticket goes back to when restored; empty unless blocked.
  // Local to this device: it travels in no JSON form.
  std::string StatusBeforeBlock;
  bool operator==(const Ticket&) const = default;
};
template <>
struct JsonForm<Ticket> {
  using T = Ticket;
  static constexpr auto members = std::make_tuple(
      member("code", &T::Code), member("attendee", &T::Attendee), member("email", &T::Email, kOmitEmpty),
      member("phone", &T::Phone, kOmitEmpty), member("ticket_type", &T::TicketType, kOmitEmpty),
      member("status", &T::Status), member("allowed_gates", &T::AllowedGates),
      member("reentry_allowed", &T::ReentryAllowed));
};

inline constexpr const char* kScannerPending = "pending";
inline constexpr const char* kScannerApproved = "approved";
inline constexpr const char* kScannerDeclined = "declined";
inline constexpr const char* kScannerBlocked = "blocked";

struct Scanner {
  std::string DeviceID;
  std::string Name;
  std::string Gate;
  std::string Status;
  int64_t ScanCount = 0;
  Time FirstSeen;
  Time LastSeen;
  std::string RemoteIP;
  std::string DeviceKey;
  bool KeyDelivered = false;
};
template <>
struct JsonForm<Scanner> {
  using S = Scanner;
  static constexpr auto members = std::make_tuple(
      member("device_id", &S::DeviceID), member("name", &S::Name), member("gate", &S::Gate),
      member("status", &S::Status), member("scan_count", &S::ScanCount), member("first_seen", &S::FirstSeen),
      member("last_seen", &S::LastSeen), member("remote_ip", &S::RemoteIP, kOmitEmpty),
      member("device_key", &S::DeviceKey, kOmitEmpty), member("key_delivered", &S::KeyDelivered, kOmitEmpty));
};

struct ScanLog {
  std::string Time;  // RFC 3339 with up to nine fractional digits, local zone
  std::string Code;
  std::string Attendee;
  std::string TicketType;  // not kept by the database
  std::string Gate;
  std::string Device;
  std::string Result;
  std::string HMAC;
};
template <>
struct JsonForm<ScanLog> {
  using L = ScanLog;
  static constexpr auto members = std::make_tuple(
      member("time", &L::Time), member("code", &L::Code), member("attendee", &L::Attendee, kOmitEmpty),
      member("ticket_type", &L::TicketType, kOmitEmpty), member("gate", &L::Gate), member("device", &L::Device),
      member("result", &L::Result), member("hmac", &L::HMAC, kOmitEmpty));
};

struct UsageLedgerEntry {
  std::string ID;
  std::string EventID;
  std::string TicketCode;
  std::string Attendee;
  std::string Gate;
  std::string ScannerID;
  std::string ScannerName;
  std::string CountedAt;  // RFC 3339, whole seconds, local zone
  bool operator==(const UsageLedgerEntry&) const = default;
};
template <>
struct JsonForm<UsageLedgerEntry> {
  using U = UsageLedgerEntry;
  static constexpr auto members = std::make_tuple(
      member("id", &U::ID), member("event_id", &U::EventID), member("ticket_code", &U::TicketCode),
      member("attendee", &U::Attendee, kOmitEmpty), member("gate", &U::Gate),
      member("scanner_id", &U::ScannerID, kOmitEmpty), member("scanner_name", &U::ScannerName, kOmitEmpty),
      member("counted_at", &U::CountedAt));
};

struct SyncEnvelope {
  std::string ID;
  std::string Kind;
  std::string EventID;
  std::string Reason;
  Time CreatedAt;
  JsonText Payload;
  int64_t FailureCount = 0;
  // In memory only: the number of the picture a snapshot was built from, so a
  // picture finished late never replaces a newer one of its event.
  uint64_t Build = 0;
};
template <>
struct JsonForm<SyncEnvelope> {
  using S = SyncEnvelope;
  static constexpr auto members = std::make_tuple(
      member("id", &S::ID), member("kind", &S::Kind), member("event_id", &S::EventID), member("reason", &S::Reason),
      member("created_at", &S::CreatedAt), member("payload", &S::Payload),
      member("failure_count", &S::FailureCount, kOmitEmpty));
};

// In-memory only (registration and pairing).
struct PairingCodeEntry {
  std::string Code;
  std::string Gate;
  Time ExpiresAt;
  Time IssuedAt;
};
struct AgeEntry {
  std::string code;
  Time age;
};

}  // namespace wm
