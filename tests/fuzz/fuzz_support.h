// What the harnesses share: a gate device state prepared the way a running
// door is (an operation with gates and a QR key, one scanner of each status, a
// live pairing code), the clock fixed so runs repeat, and a splitter that turns
// one fuzz input into several fields. The state lives in a temporary directory
// of its own (scripts/fuzz points TMPDIR at memory), made afresh per input
// where a harness writes files, so every crash reproduces from its input alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/records.h"
#include "core/state.h"
#include "core/thread_annotations.h"
#include "scanners/registration.h"
#include "test_support.h"

namespace wm::fuzz {

inline constexpr const char* kOperation = "op-Gala-2026";
inline constexpr const char* kApprovedDevice = "dev-north-1";
inline constexpr const char* kPendingDevice = "dev-pending";
inline constexpr const char* kBlockedDevice = "dev-blocked";
inline constexpr const char* kDeviceKey = "3f1c9a7e5b2d4c6e8f0a1b3c5d7e9f1a2b4c6d8e0f1a3b5c7d9e1f2a4b6c8d0e";
inline constexpr const char* kQRKey = "00112233445566778899aabbccddeeff";
inline constexpr int64_t kQREpoch = 7;
inline constexpr const char* kPairingCode = "ABCD-EFGH";

// The input as text fields split at NUL bytes; at most `max` fields, the last
// one keeping any further NULs.
inline std::vector<std::string_view> splitFields(const uint8_t* data, size_t size, size_t max) {
  std::string_view all(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> out;
  while (out.size() + 1 < max) {
    const size_t nul = all.find('\0');
    if (nul == std::string_view::npos) break;
    out.push_back(all.substr(0, nul));
    all.remove_prefix(nul + 1);
  }
  out.push_back(all);
  return out;
}

// An operation in progress, as the door sees it between scans.
inline void prepareDoorLocked(GateState& st, bool pairingRequired) REQUIRES(st.stateMu) {
  st.setupMode = false;
  st.appState.LogHMACSeed = "00112233445566778899aabbccddeeff";
  st.appState.Account.MachineHash = "machine-hash-for-fuzzing";
  st.appState.Operation.OperationID = kOperation;
  st.appState.Operation.State = kOpActive;
  EventConfig& ev = st.currentEvent;
  ev.ID = kOperation;
  ev.Name = "Gala";
  ev.Status = "active";
  ev.Gates = std::vector<std::string>{"Main Gate", "North"};
  ev.QRSigningKey = kQRKey;
  ev.QREpoch = kQREpoch;
  ev.LogHMACKey = "event-log-key";
  ev.PairingRequired = pairingRequired;
  const Time now = st.now();
  auto add = [&](const char* id, const char* status, const char* key) NO_THREAD_SAFETY_ANALYSIS {
    Scanner sc;
    sc.DeviceID = id;
    sc.Name = std::string("Phone ") + id;
    sc.Gate = "North";
    sc.Status = status;
    sc.DeviceKey = key;
    sc.KeyDelivered = *key != '\0';
    sc.FirstSeen = sc.LastSeen = now;
    st.scannersByID[sc.DeviceID] = sc;
  };
  add(kApprovedDevice, kScannerApproved, kDeviceKey);
  add(kPendingDevice, kScannerPending, "");
  add(kBlockedDevice, kScannerBlocked, "");
  st.pairingCodes[kPairingCode] = PairingCodeEntry{kPairingCode, "North", now.addSeconds(600), now};
  Ticket t;
  t.Code = "T-100";
  t.Attendee = "Attendee T-100";
  t.Status = kTicketUnused;
  t.AllowedGates = std::vector<std::string>{"Main Gate", "North"};
  st.ticketsByCode[t.Code] = t;
}

// A gate device in a fresh directory with a door prepared.
class FuzzGate {
 public:
  explicit FuzzGate(bool pairingRequired = true) {
    MutexLock lock(g.st.stateMu);
    prepareDoorLocked(g.st, pairingRequired);
  }
  GateState& st() { return g.st; }
  test::TestGate g;
};

}  // namespace wm::fuzz
