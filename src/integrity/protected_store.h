// The protected store: secrets, tokens, chain and manifest anchors and the
// incident list, kept encrypted for the current user in account_state.bin and
// never in app_state.json. It is read once at start-up into the hidden members
// of the application state and rewritten from them on every save. A store
// that exists but cannot be opened stops start-up; it is never replaced by a
// fresh one, because that would silently drop the secrets every MAC hangs on.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/json_form.h"
#include "core/records.h"
#include "core/state.h"

namespace wm {

inline constexpr const char* kProtectedStoreFile = "account_state.bin";
// The application state's file, written just before the store when both are.
inline constexpr const char* kAppStateFile = "app_state.json";

// The store's plaintext record: the application state's and the account's
// protected members, and two identifiers both files carry. Its JSON is written compact,
// every member omitted when empty; the member order is part of the stored
// format.
struct ProtectedState : ProtectedAppMembers, ProtectedAccountMembers {
  std::string AccountID;
  std::string InstanceID;  // written for support, never applied on load
  std::map<std::string, std::vector<std::string>> AnnouncedManifests;
};
template <>
struct JsonForm<ProtectedState> {
  using P = ProtectedState;
  static constexpr auto members = std::make_tuple(
      member("app_secret", &P::AppSecret, kOmitEmpty), member("activation_token", &P::ActivationToken, kOmitEmpty),
      member("account_id", &P::AccountID, kOmitEmpty), member("instance_id", &P::InstanceID, kOmitEmpty),
      member("machine_hash", &P::MachineHash, kOmitEmpty), member("machine_name", &P::MachineName, kOmitEmpty),
      member("log_hmac_seed", &P::LogHMACSeed, kOmitEmpty),
      member("heartbeat_counter", &P::HeartbeatCounter, kOmitEmpty),
      member("last_scan_seq", &P::LastScanSeq, kOmitEmpty),
      member("last_scan_chain_hmac", &P::LastScanChainHMAC, kOmitEmpty),
      member("ledger_manifest_hmac", &P::LedgerManifestHMAC, kOmitEmpty),
      member("tickets_manifest_hmac", &P::TicketsManifestHMAC, kOmitEmpty),
      member("queue_manifest_hmac", &P::QueueManifestHMAC, kOmitEmpty),
      member("event_manifest_hmac", &P::EventManifestHMAC, kOmitEmpty),
      member("scanners_manifest_hmac", &P::ScannersManifestHMAC, kOmitEmpty),
      member("key_pem_manifest_hmac", &P::KeyPEMManifestHMAC, kOmitEmpty),
      member("archive_manifest_hmacs", &P::ArchiveManifestHMACs, kOmitEmpty),
      member("integrity_seq", &P::IntegritySeq, kOmitEmpty),
      member("integrity_incidents", &P::IntegrityIncidents, kOmitEmpty),
      member("usage_chain_tail_seq", &P::UsageChainTailSeq, kOmitEmpty),
      member("usage_chain_tail_hmac", &P::UsageChainTailHMAC, kOmitEmpty),
      member("scan_log_chain_tail_seq", &P::ScanLogChainTailSeq, kOmitEmpty),
      member("scan_log_chain_tail_hmac", &P::ScanLogChainTailHMAC, kOmitEmpty),
      member("operation_device_token", &P::OperationDeviceToken, kOmitEmpty),
      member("operation_device_id", &P::OperationDeviceID, kOmitEmpty),
      member("operation_key_suffix", &P::OperationKeySuffix, kOmitEmpty),
      member("announced_manifests", &P::AnnouncedManifests, kOmitEmpty));
};
// A member the table leaves out would never reach the disk.
static_assert(std::tuple_size_v<decltype(JsonForm<ProtectedState>::members)> ==
                  aggregateArity<ProtectedAppMembers>() + aggregateArity<ProtectedAccountMembers>() +
                      aggregateArity<ProtectedState>() - 2,
              "every member of the protected store needs its entry in the store's member table");

// Reads and opens appDir/account_state.bin; a missing or empty file is an
// empty record, anything that cannot be opened or decoded is an error.
Result<ProtectedState> loadProtectedState(const std::string& appDir);
// Start-up merge of the store into the hidden members of the application state.
Error ensureProtectedStateLoaded(GateState& st) NO_THREAD_SAFETY_ANALYSIS;
// Takes the store's bytes and writes them, waiting for the disk.
Error saveProtectedState(GateState& st) REQUIRES(st.stateMu);

// A save in two halves, for the callers the door must not wait for: the bytes
// (and app_state.json's, when given) are taken under stateMu, which is quick,
// and writeStagedStore puts them on disk, after stateMu is released or before.
// Whoever writes takes the newest bytes staged, so an older image never
// reaches the disk after a newer one; every stage must be followed by a write.
struct StoreStage {
  uint64_t version = 0;
  bool withAppState = false;
};
Result<StoreStage> stageProtectedStateLocked(GateState& st, std::optional<std::string> appStateJSON = std::nullopt)
    REQUIRES(st.stateMu);
// Writes what is staged, if anything, and tells whether what `stage` took, or
// something newer, is on disk; a stage that failed is its own answer.
Error writeStagedStore(GateState& st, const Result<StoreStage>& stage) EXCLUDES(st.storeFileMu, st.stagedStoreMu);

}  // namespace wm
