// The one list of integrity incidents. Every integrity problem found anywhere
// (a broken chain, a manifest mismatch, a storage failure at the door) is
// recorded here instead of stopping the work; the list travels to the back
// office with every sync and lives in the protected store until acknowledged.
#pragma once

#include <string>

#include "core/state.h"

namespace wm {

inline constexpr size_t kMaxIntegrityIncidents = 64;
inline constexpr int64_t kIncidentRepeatWindowSeconds = 60;

void recordIntegrityIncidentLocked(GateState& st, const std::string& kind, const std::string& detail)
    REQUIRES(st.stateMu);
void pruneIntegrityIncidentsLocked(GateState& st, int64_t ackSeq) REQUIRES(st.stateMu);

}  // namespace wm
