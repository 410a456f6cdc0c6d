// Preparing: turning a linked machine into one that can run its operation
// offline. The bundle the back office holds for this machine replaces the
// current event, roster, scan log and usage ledger; only blocked scanners
// survive; the lifecycle starts afresh and setup mode ends. The fetch runs
// without stateMu; the whole application runs with it held, so no scan,
// heartbeat or dashboard ever sees a half-applied operation.
//
// Lifecycle: any state may prepare except "locked" (wait for recovery) and
// "ended_pending_sync" (the previous operation's results are not delivered
// yet, and preparing would wipe them).
#pragma once

#include "cloud/backoffice_records.h"
#include "core/error.h"
#include "core/http_types.h"
#include "core/state.h"

namespace wm {

// POST /api/operation/prepare on the console, behind the local-POST guard. The body is not read.
Handler prepareMachineHandler(GateState& st);

// The refusal for a machine whose lifecycle forbids a new operation, else none.
Error currentOperationBlocksNewPrepareLocked(const GateState& st) REQUIRES(st.stateMu);

// GET the operation assigned to this machine. A non-null `operation` is
// decoded into `bundle`; one that does not decode is an error like any other
// undecodable answer.
// `tooLarge`, when given, is set when the back office answered with more than
// the client reads (a roster past the 64 MiB answer limit).
Result<ClientOperationFetchResponse> pullAssignedOperation(GateState& st, bool* tooLarge = nullptr)
    EXCLUDES(st.stateMu);

// Makes the bundle the current operation (memory, event.json, local.db,
// scanners.json, a first snapshot in the sync queue, app_state). A failure up
// to the roster's commit leaves the running operation as it was, in memory
// and on disk; one after it (a file that could not be written) leaves the new
// operation in place, and preparing again repeats the whole application.
Error applyFetchedOperationLocked(GateState& st, const ClientOperationBundle* bundle) REQUIRES(st.stateMu);
// The same, consuming the bundle: its attendees are let go as soon as they are
// the device's tickets, so a large event's roster is not held a third time
// while it is written and announced.
Error applyFetchedOperationLocked(GateState& st, ClientOperationBundle&& bundle) REQUIRES(st.stateMu);

// The lifecycle as the console and the operation replies show it.
json::object prepareMachineStatusLocked(const GateState& st) REQUIRES(st.stateMu);

}  // namespace wm
