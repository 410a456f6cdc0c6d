// The status report the setup page polls: whether the device is still in
// setup mode, the loaded operation in a few numbers, the account link and the
// lifecycle. Console only (loopback guard).
#pragma once

#include "core/http_types.h"
#include "core/state.h"

namespace wm {

Handler statusHandler(GateState& st);

// The report itself; stateMu held.
json::object statusReportLocked(const GateState& st) REQUIRES(st.stateMu);

}  // namespace wm
