// The dashboard snapshot: one JSON picture of the whole device, computed
// from memory for every poll of the dashboard page (every 2.5 s per open
// page) under stateMu, so it is consistent and must stay cheap: the totals
// come from the door's running counts (core/door_counts.h), kept beside the
// tables instead of a pass over them, and the certificate's fingerprint is
// computed once; the rest is read afresh. No secret (QR signing key, log key,
// device keys, tokens) is in it.
#pragma once

#include <array>
#include <cstdint>

#include "core/http_types.h"
#include "core/json_form.h"
#include "core/state.h"

namespace wm {

inline constexpr const char* kUsageRule = "1 usage = the first successful admission of a unique QR for that event";
inline constexpr size_t kDashboardRecentLogs = 20;

struct AdmissionPace {
  int64_t perMinute = 0;               // admissions in the last 60 s
  std::array<int64_t, 10> timeline{};  // per minute, oldest first; slot 9 is the current minute
};
AdmissionPace computeAdmissionPaceLocked(const GateState& st, const Time& now) REQUIRES(st.stateMu);

// enabled, pending_count, last_attempt, last_success, last_status.
json::object publicSyncStateLocked(GateState& st) REQUIRES(st.stateMu);

// The current event without its QR signing key and log key.
json::object publicEventLocked(const GateState& st) REQUIRES(st.stateMu);

// "https://<address>:8091/scanner" for every LAN address but 127.0.0.1.
json::array scannerURLs(const GateState& st);

json::object dashboardSnapshotLocked(GateState& st) REQUIRES(st.stateMu);

// /api/dashboard on the console (loopback guard).
Handler dashboardDataHandler(GateState& st);

}  // namespace wm
