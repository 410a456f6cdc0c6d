// The start of the device from its files: the application state (with the
// config.json overrides and the protected store), then the current operation,
// its database checked against its chains and manifests, which decides whether
// the device starts in setup mode. Above storage and integrity: it is the one
// place that puts them together.
#pragma once

#include "core/error.h"
#include "core/state.h"

namespace wm {

inline constexpr const char* kDefaultInstanceName = "Wickmere laptop";

// Start-up only (no other task exists yet, so no lock is taken).
Error loadAppState(GateState& st) NO_THREAD_SAFETY_ANALYSIS;
void applyConfigOverrides(GateState& st) REQUIRES(st.stateMu);
// Start-up only: true when a configured operation was loaded.
bool tryLoad(GateState& st) NO_THREAD_SAFETY_ANALYSIS;

}  // namespace wm
