// Loading and saving the application state (app_state.json plus the protected
// store), the config.json overrides, and the start-up load of the current
// operation that decides whether the device starts in setup mode.
#pragma once

#include "core/error.h"
#include "core/state.h"

#ifndef WICKMERE_DEFAULT_CLOUD_BASE_URL
#define WICKMERE_DEFAULT_CLOUD_BASE_URL "https://backoffice.wickmere.example"
#endif

namespace wm {

inline constexpr const char* kDefaultCloudBaseURL = WICKMERE_DEFAULT_CLOUD_BASE_URL;
inline constexpr const char* kDefaultInstanceName = "Wickmere laptop";
inline constexpr int64_t kEventArchiveMaxAgeSeconds = 15'552'000;  // 180 days

// Start-up only (no other task exists yet, so no lock is taken).
Error loadAppState(GateState& st) NO_THREAD_SAFETY_ANALYSIS;
void applyConfigOverrides(GateState& st) REQUIRES(st.stateMu);
Error saveAppState(GateState& st) REQUIRES(st.stateMu);
void refreshSyncStateLocked(GateState& st) REQUIRES(st.stateMu);
// Start-up only: true when a configured operation was loaded.
bool tryLoad(GateState& st) NO_THREAD_SAFETY_ANALYSIS;

}  // namespace wm
