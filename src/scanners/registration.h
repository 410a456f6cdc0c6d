// How a phone becomes a scanner: the registration route with its two
// defences (one-use pairing codes and a per-address throttle), the
// re-provision proof an approved device may show instead of a code, and the
// console route that issues pairing codes. Registration only ever leaves a
// device "pending"; approval is the event lead's decision (approval.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/http_types.h"
#include "core/records.h"
#include "core/state.h"
#include "core/thread_annotations.h"

namespace wm {

inline constexpr std::string_view kPairingAlphabet = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";  // no I, L, O, 0, 1
inline constexpr int64_t kPairingCodeTTLSeconds = 600;
inline constexpr size_t kMaxLivePairingCodes = 64;
inline constexpr size_t kMaxPairingCodeBytes = 64;
inline constexpr int64_t kRegisterWindowSeconds = 600;
inline constexpr size_t kRegisterAttemptLimit = 10;
// Scanners waiting for the lead's decision, per operation; a busy door has
// fifty phones.
inline constexpr size_t kMaxPendingScanners = 256;
inline constexpr const char* kPendingFull =
    "Too many scanners are waiting for approval. Ask the event lead to approve or decline the waiting ones, then "
    "try again.";

// A phone's id is its own choice; it is kept in memory, in files and in
// every log row, so it is bounded: 1 to 128 printable ASCII bytes.
inline constexpr size_t kMaxDeviceIDBytes = 128;
inline constexpr const char* kDeviceIDRefused = "device_id must be 1 to 128 printable characters";
bool acceptableDeviceID(std::string_view id);
// A heartbeat that changes nothing but the last-seen time waits this long for
// the scanners file to be written again; the dashboard reads memory meanwhile.
inline constexpr int64_t kLastSeenSaveSeconds = 5;

inline constexpr const char* kPairingCodeRequired = "Pairing code is required.";
inline constexpr const char* kPairingCodeInvalid = "Pairing code is invalid or already used.";

// /api/scanners/pairing/new (console, behind localOnly + requireLocalPost).
Handler scannerPairingIssueHandler(GateState& st);
// /api/scanner/register (scanner listener only, no guard).
Handler scannerRegisterHandler(GateState& st);

// Drops expired codes (one expiring exactly now stays), then the earliest
// issued ones until at most kMaxLivePairingCodes remain.
void purgePairingCodesLocked(GateState& st, const Time& now) REQUIRES(st.stateMu);
// "XXXX-XXXX" from the pairing alphabet.
std::string generatePairingCodeStringLocked(GateState& st) REQUIRES(st.stateMu);

struct PairingSpend {
  bool accepted = false;
  std::string gate;     // the code's gate when accepted; empty means any gate
  std::string refusal;  // the message when refused
};
// Normalises the text (trim, upper-case, spaces removed; the hyphen stays) and
// spends the live code it names: a code works once.
PairingSpend consumePairingCodeLocked(GateState& st, std::string_view text) REQUIRES(st.stateMu);

// The key an address is throttled by: an IPv4 address, or the /64 of an IPv6 one.
std::string registerThrottleKey(const std::string& remoteIP);
size_t pendingScannerCountLocked(const GateState& st) REQUIRES(st.stateMu);
// True when this attempt must be refused; a refused attempt is not recorded.
bool scannerRegisterThrottleLocked(GateState& st, const std::string& remoteIP, const Time& now) REQUIRES(st.stateMu);

// The proof that the caller holds the stored device key (labels.h). Needs no
// lock, but reads a record that the caller holds the lock for.
bool verifyReprovisionProof(const Scanner& sc, int64_t tsMs, std::string_view signature, const Time& now);
// The proof as a client makes it, hexadecimal.
std::string makeReprovisionProof(std::string_view deviceKey, std::string_view deviceID, int64_t tsMs);

// Successful scans ("entry_granted", "exit_recorded", "reentry_granted") in
// recentLogs whose device is exactly `deviceID`: the count a device without a
// record is credited with.
int64_t deviceScanCountFromLogsLocked(const GateState& st, std::string_view deviceID) REQUIRES(st.stateMu);

}  // namespace wm
