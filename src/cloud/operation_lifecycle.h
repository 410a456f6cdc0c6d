// The moves of the operation lifecycle with everything that goes with each:
// the table of core/lifecycle.h decides whether a move happens, these
// functions perform it (times, status lines, the archive of a closed
// operation, the wipe of a remote recovery) and save the application state.
// Every change of AppState.Operation.State in the program goes through here.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"
#include "core/state.h"

namespace wm {

inline constexpr const char* kStatusLocked = "This machine is locked until recovery is completed.";
inline constexpr const char* kStatusClosed = "Operation closed. Admissions committed.";
inline constexpr const char* kStatusEndPending =
    "Operation ended. Pending sync - finishing automatically when the internet is available.";
inline constexpr const char* kStatusRecovered = "Machine cleared remotely. Ready for a new operation.";
inline constexpr const char* kDefaultEndReason = "operator_end";
inline constexpr const char* kArchiveOperationClosed = "operation_closed";
inline constexpr const char* kArchiveOperationClosedViaSync = "operation_closed_via_sync";

// Key activation: the lifecycle takes the operation and the state the back
// office reported; PreparedAt is cleared, the other fields stay. Not saved here.
void applyKeyActivationLifecycleLocked(GateState& st, const std::string& operationID, const std::string& reported)
    REQUIRES(st.stateMu);

// A bundle applied: the lifecycle starts afresh as "prepared", or "active"
// when the bundle says so. False (nothing changed) when the current state
// forbids a new operation. Not saved here.
bool startOperationLifecycleLocked(GateState& st, const std::string& operationID, const std::string& bundleState)
    REQUIRES(st.stateMu);

// The fetch found the machine locked. Saved; false when the table has no move.
bool lockFromFetchLocked(GateState& st) REQUIRES(st.stateMu);

// Stops admissions at once: "ended_pending_sync" (unless already ended,
// closed or locked), the first EndedAt, the reason, and the event marked
// "completed" in event.json. Nothing at all without an operation.
void freezeOperationLocallyLocked(GateState& st, const std::string& reason) REQUIRES(st.stateMu);

// The back office confirmed the end (`viaSync` when a sync answer said so):
// "closed", the event archived with the matching reason, the state saved.
// False when the table has no move (already closed, say), and then nothing
// is archived a second time.
bool closeOperationLocked(GateState& st, bool viaSync) REQUIRES(st.stateMu);

// Locks the machine until a recovery; nothing when already locked. Saved.
void finaliseIntegrityLockLocked(GateState& st) REQUIRES(st.stateMu);

// A failed call whose text is one of the back office's integrity-lock
// refusals locks the machine and keeps the text as LastError; true then.
bool lockOnIntegrityRefusalLocked(GateState& st, const std::string& errorText) REQUIRES(st.stateMu);

// Clears the operation's data from memory, disk and database after the back
// office authorised recovery `seq`, keeping the account link, secrets,
// certificate, log and the database file. Failures on the way are ignored,
// except a store that cannot learn the recovery is under way: then nothing is
// wiped and the next account refresh asks again.
void applyRemoteRecoveryLocked(GateState& st, int64_t seq) REQUIRES(st.stateMu);
// At start-up: finishes a recovery that a stop interrupted, before anything
// of the operation is loaded or checked.
void finishInterruptedRecoveryLocked(GateState& st) REQUIRES(st.stateMu);
// For tests: the recovery ends right after step 1 (the store saved), 2 (the
// rows wiped) or 3 (the files removed), as a process killed there would; 0
// lets it run whole.
void stopRecoveryForTesting(int afterStep);

}  // namespace wm
