// The operator's small console routes.
#pragma once

#include "core/http_types.h"
#include "core/state.h"

namespace wm {

// Notes that a console page is alive; also how a new copy finds a running device.
Handler pingHandler(GateState& st);

}  // namespace wm
