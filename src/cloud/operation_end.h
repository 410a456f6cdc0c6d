// Ending an operation: the console's end route freezes the operation at once
// (no admission is decided after it), queues a last snapshot, tries for a few
// seconds to deliver what is queued, and reports the end with the count of
// unique admissions. A confirmed end closes and archives the operation; a
// failed report leaves it "ended_pending_sync", and the sync loop retries the
// report in every pass until the back office answers "closed" or "locked".
// Both hold stateMu only around their reads and the answer, never across the
// drain or the call.
#pragma once

#include <chrono>
#include <string>

#include "cloud/backoffice_records.h"
#include "cloud/cloud_client.h"
#include "core/http_types.h"
#include "core/state.h"
#include "integrity/machine_identity.h"

namespace wm {

inline constexpr std::chrono::milliseconds kEndDrainBudget{8'000};
inline constexpr int kEndDrainMaxDeliveries = 100;
inline constexpr const char* kEndPendingReply =
    "Operation ended. The final sync will finish automatically when the internet is available.";
inline constexpr const char* kEndNotLinked =
    "activate this Gate Device with an Operation Key before ending an operation";

// POST /api/operation/end on the console, behind the local-POST guard.
Handler endOperationHandler(GateState& st);

// POSTs the end report with the device credential; fails locally without one.
CloudStatus reportOperationEnd(GateState& st, const ClientOperationEndRequest& report,
                               ClientOperationEndResponse& answer) EXCLUDES(st.stateMu);

// Delivers queued envelopes until the queue is empty, `budget` is spent,
// `maxDeliveries` attempts were made or an attempt made no progress (also
// when the sync loop is delivering at that moment). Returns the attempts.
int endOperationDrainQueue(GateState& st, std::chrono::milliseconds budget, int maxDeliveries) EXCLUDES(st.stateMu);

// Once per sync pass: reports a pending end again.
void retryPendingOperationEnd(GateState& st) EXCLUDES(st.stateMu);

}  // namespace wm
