// The device's side of the back-office exchange for linking and preparing:
// what it sends when an Operation Key is activated, what it reads back from
// activation, the account endpoint and the operation fetch, and the one local
// body the activation route accepts. The member names are the wire contract
// with the back office; unknown members in answers are ignored, so the back
// office can add fields without breaking older devices.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/json_form.h"

namespace wm {

struct WebsiteOperationKeyActivateRequest {
  std::string ActivationKey;  // trimmed
  std::string MachineHash;
  std::string MachineName;
  std::string AppVersion;
};
template <>
struct JsonForm<WebsiteOperationKeyActivateRequest> {
  using R = WebsiteOperationKeyActivateRequest;
  static constexpr auto members =
      std::make_tuple(member("activation_key", &R::ActivationKey), member("machine_hash", &R::MachineHash),
                      member("machine_name", &R::MachineName), member("app_version", &R::AppVersion));
};

struct ActivatedOperationInfo {
  std::string ID;
  std::string Name;
  std::string Venue;
  std::string OperationDate;
  std::string LifecycleState;
};
template <>
struct JsonForm<ActivatedOperationInfo> {
  using R = ActivatedOperationInfo;
  static constexpr auto members =
      std::make_tuple(member("id", &R::ID), member("name", &R::Name), member("venue", &R::Venue),
                      member("operation_date", &R::OperationDate), member("lifecycle_state", &R::LifecycleState));
};

struct ActivatedDeviceInfo {
  std::string ID;
  std::string DeviceLabel;
};
template <>
struct JsonForm<ActivatedDeviceInfo> {
  using R = ActivatedDeviceInfo;
  static constexpr auto members = std::make_tuple(member("id", &R::ID), member("device_label", &R::DeviceLabel));
};

struct ActivatedKeyInfo {
  std::string ID;
  std::string Suffix;
};
template <>
struct JsonForm<ActivatedKeyInfo> {
  using R = ActivatedKeyInfo;
  static constexpr auto members = std::make_tuple(member("id", &R::ID), member("suffix", &R::Suffix));
};

struct WebsiteOperationKeyActivateResponse {
  std::string DeviceToken;  // secret: stored in the protected store only, never echoed
  ActivatedOperationInfo Operation;
  ActivatedDeviceInfo Device;
  ActivatedKeyInfo Key;
};
template <>
struct JsonForm<WebsiteOperationKeyActivateResponse> {
  using R = WebsiteOperationKeyActivateResponse;
  static constexpr auto members =
      std::make_tuple(member("device_token", &R::DeviceToken), member("operation", &R::Operation),
                      member("device", &R::Device), member("key", &R::Key));
};

// The account identity as the back office reports it (also inside sync answers).
struct WebsiteAccountSummary {
  std::string ID;
  std::string FullName;
  std::string Email;
  bool IsVerified = false;
};
template <>
struct JsonForm<WebsiteAccountSummary> {
  using R = WebsiteAccountSummary;
  static constexpr auto members = std::make_tuple(member("id", &R::ID), member("full_name", &R::FullName),
                                                  member("email", &R::Email), member("is_verified", &R::IsVerified));
};

struct WebsiteAccountResponse {
  bool Ok = false;
  std::string Error;
  WebsiteAccountSummary Account;
  int64_t RecoveryAuthorizedSeq = 0;
};
template <>
struct JsonForm<WebsiteAccountResponse> {
  using R = WebsiteAccountResponse;
  static constexpr auto members =
      std::make_tuple(member("ok", &R::Ok), member("error", &R::Error, kOmitEmpty), member("account", &R::Account),
                      member("recovery_authorized_seq", &R::RecoveryAuthorizedSeq));
};

struct ClientOperationAttendee {
  std::string TicketCode;
  std::string Attendee;
  std::string Email;
  std::string Phone;
  std::string TicketType;
  List<std::string> AllowedGates;
  bool ReentryAllowed = false;
  std::string Status;  // may be absent
};
template <>
struct JsonForm<ClientOperationAttendee> {
  using R = ClientOperationAttendee;
  static constexpr auto members = std::make_tuple(
      member("ticket_code", &R::TicketCode), member("attendee", &R::Attendee), member("email", &R::Email),
      member("phone", &R::Phone), member("ticket_type", &R::TicketType), member("allowed_gates", &R::AllowedGates),
      member("reentry_allowed", &R::ReentryAllowed), member("status", &R::Status, kOmitEmpty));
};

// Everything a device needs to run the operation offline.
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
  std::string QRSigningKey;
  int64_t QREpoch = 0;
  std::string LogHMACKey;
  bool PairingRequired = false;
  List<std::string> Gates;
  List<ClientOperationAttendee> Attendees;
};
template <>
struct JsonForm<ClientOperationBundle> {
  using R = ClientOperationBundle;
  static constexpr auto members = std::make_tuple(
      member("id", &R::ID), member("name", &R::Name), member("organizer", &R::Organizer), member("venue", &R::Venue),
      member("operation_date", &R::OperationDate), member("window_start", &R::WindowStart),
      member("window_end", &R::WindowEnd), member("notes", &R::Notes),
      member("marketing_permission", &R::MarketingPermission), member("lifecycle_state", &R::LifecycleState),
      member("qr_signing_key", &R::QRSigningKey), member("qr_epoch", &R::QREpoch),
      member("log_hmac_key", &R::LogHMACKey), member("pairing_required", &R::PairingRequired),
      member("gates", &R::Gates), member("attendees", &R::Attendees));
};

// `operation` and `unresolved_operation` are a bundle or null on the wire, so
// they are read as raw JSON; the fetch decodes `operation` into `bundle`.
struct ClientOperationFetchResponse {
  bool Ok = false;
  std::string Error;
  json::value Operation;
  std::string MachineStatus;
  json::value UnresolvedOperation;  // received, not used
  std::string Message;

  // Not part of the wire form: `Operation` decoded, empty when it was null.
  std::optional<ClientOperationBundle> bundle;
};
template <>
struct JsonForm<ClientOperationFetchResponse> {
  using R = ClientOperationFetchResponse;
  static constexpr auto members =
      std::make_tuple(member("ok", &R::Ok), member("error", &R::Error, kOmitEmpty), member("operation", &R::Operation),
                      member("machine_status", &R::MachineStatus),
                      member("unresolved_operation", &R::UnresolvedOperation), member("message", &R::Message));
};

// The end report and its answer. Only `operation_state` of the answer is used.
struct ClientOperationEndRequest {
  std::string OperationID;
  int64_t UniqueAdmissions = 0;
  int64_t ConsumedAdmissions = 0;
  bool IntegrityLocked = false;
  std::string ClientEndReason;
  std::string MachineHash;  // left out when empty
  std::string MachineName;  // left out when empty
};
template <>
struct JsonForm<ClientOperationEndRequest> {
  using R = ClientOperationEndRequest;
  static constexpr auto members = std::make_tuple(
      member("operation_id", &R::OperationID), member("unique_admissions", &R::UniqueAdmissions),
      member("consumed_admissions", &R::ConsumedAdmissions), member("integrity_locked", &R::IntegrityLocked),
      member("client_end_reason", &R::ClientEndReason), member("machine_hash", &R::MachineHash, kOmitEmpty),
      member("machine_name", &R::MachineName, kOmitEmpty));
};

struct ClientOperationEndResponse {
  bool Ok = false;
  std::string Error;
  std::string OperationState;
  std::string Message;
};
template <>
struct JsonForm<ClientOperationEndResponse> {
  using R = ClientOperationEndResponse;
  static constexpr auto members =
      std::make_tuple(member("ok", &R::Ok), member("error", &R::Error, kOmitEmpty),
                      member("operation_state", &R::OperationState), member("message", &R::Message));
};

// The answer to one delivered envelope.
struct WebsiteSyncResponse {
  bool Ok = false;
  std::string Error;
  int64_t AcceptedUsageCount = 0;
  WebsiteAccountSummary Account;
  int64_t IntegrityAckSeq = 0;
  std::string OperationState;
};
template <>
struct JsonForm<WebsiteSyncResponse> {
  using R = WebsiteSyncResponse;
  static constexpr auto members =
      std::make_tuple(member("ok", &R::Ok), member("error", &R::Error, kOmitEmpty),
                      member("accepted_usage_count", &R::AcceptedUsageCount), member("account", &R::Account),
                      member("integrity_ack_seq", &R::IntegrityAckSeq), member("operation_state", &R::OperationState));
};

// The body of the console's activation route; read strictly.
struct OperationKeyActivateRequest {
  std::string ActivationKey;
};
template <>
struct JsonForm<OperationKeyActivateRequest> {
  static constexpr auto members =
      std::make_tuple(member("activation_key", &OperationKeyActivateRequest::ActivationKey));
};

}  // namespace wm
