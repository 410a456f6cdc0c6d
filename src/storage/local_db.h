// The local SQLite database: roster, usage ledger and scan log of the current operation.
#pragma once

#include <cstdint>

#include "core/error.h"
#include "core/state.h"

namespace wm {

Error ensureLocalDBOpenLocked(GateState& st) REQUIRES(st.stateMu);
// "SELECT COUNT(*) FROM tickets"; a failed count counts as 0.
int64_t countAllTicketRowsLocked(GateState& st) REQUIRES(st.stateMu);
Error hydrateLocalCachesLocked(GateState& st) REQUIRES(st.stateMu);
Error updateTicketStatusLocked(GateState& st, const std::string& operationID, const std::string& code,
                               const std::string& status) REQUIRES(st.stateMu);

}  // namespace wm
