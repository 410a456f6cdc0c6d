// The page routes of the console that depend on setup mode.
#pragma once

#include "core/http_types.h"
#include "core/state.h"

namespace wm {

// The setup page while no operation is loaded; afterwards 302 to "/dashboard".
Handler setupPageHandler(const GateState& st);
// The dashboard once an operation is loaded; before that 302 to "/setup".
Handler dashboardPageHandler(const GateState& st);
// "/" on the console: 302 to the page that fits the current mode.
Handler consoleRootHandler(const GateState& st);

}  // namespace wm
