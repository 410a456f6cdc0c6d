// The protected store: secrets, tokens, chain and manifest anchors and the
// incident list, kept encrypted for the current user in account_state.bin and
// never in app_state.json.
#pragma once

#include "core/error.h"
#include "core/state.h"

namespace wm {

// Start-up merge of the store into the hidden members of the application state.
Error ensureProtectedStateLoaded(GateState& st) NO_THREAD_SAFETY_ANALYSIS;
Error saveProtectedState(GateState& st) REQUIRES(st.stateMu);

}  // namespace wm
