// The link between this machine and the organiser's account: activating an
// Operation Key (which hands the machine its own device token), refreshing the
// account identity for machines that still hold an account activation token,
// and the records the console shows about the link.
//
// Tokens live only in the hidden members of the application state, which are
// written to the protected store and never to app_state.json or the log.
// No back-office call is made with stateMu held: inputs are copied under the
// lock, the lock is released for the call, and the answer is applied under
// the lock again, so an activation and a background refresh may overlap.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "cloud/backoffice_records.h"
#include "core/error.h"
#include "core/http_types.h"
#include "core/state.h"
#include "integrity/machine_identity.h"

namespace wm {

inline constexpr int64_t kAccountRefreshIntervalSeconds = 180;
inline constexpr const char* kStatusKeyActivated = "Operation Key activated";
inline constexpr const char* kStatusAccountRefreshed = "website account status refreshed";

// POST /api/operation/activate-key on the console, behind the local-POST guard.
Handler operationKeyActivateHandler(GateState& st);

// Sends the key (trimmed) with the machine identity and, on success, stores the
// new device link. The returned answer no longer holds the device token. A save
// failure is returned as the error while the link stays in memory.
Result<WebsiteOperationKeyActivateResponse> activateOperationKey(GateState& st, const std::string& key)
    EXCLUDES(st.stateMu);

// Applies an authorised remote recovery with stateMu held; the lifecycle owner supplies it.
using RemoteRecoveryFn = std::function<void(GateState&, int64_t seq)>;

// One account refresh for a machine holding an account activation token, at
// most once per 180 s after a success. Nothing to do is not an error. A
// recovery sequence above the acknowledged one is handed to `recover`
// (without one, the sequence is left unacknowledged for a later pass).
Error refreshAccountFromCloud(GateState& st, const RemoteRecoveryFn& recover) EXCLUDES(st.stateMu);

void applyWebsiteAccountSummaryLocked(GateState& st, const WebsiteAccountSummary& summary) REQUIRES(st.stateMu);

// The stored identity, each part trimmed.
MachineIdentity machineIdentityLocked(const GateState& st) REQUIRES(st.stateMu);

// The credential for fetching, syncing and ending: the device token, else the
// account activation token (both trimmed). Empty when the machine is not
// linked, so callers test one value.
std::string deviceCredentialLocked(const GateState& st) REQUIRES(st.stateMu);

// The account link as the console shows it: no token, only whether one is held.
json::object publicAccountStateLocked(const GateState& st) REQUIRES(st.stateMu);

// "" for an unset time, else RFC 3339 with whole seconds in the time's own zone.
std::string consoleTimeText(const Time& t);

}  // namespace wm
