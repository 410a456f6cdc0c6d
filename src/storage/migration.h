// One-time migration of the JSON files that predate the database.
#pragma once

#include "core/error.h"
#include "core/state.h"

namespace wm {

Error migrateJSONIntoDBLocked(GateState& st) REQUIRES(st.stateMu);
void archiveLegacyJSONFilesLocked(GateState& st) REQUIRES(st.stateMu);

}  // namespace wm
