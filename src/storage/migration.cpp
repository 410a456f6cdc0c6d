// Placeholder until the migration lands.
#include "storage/migration.h"

namespace wm {

Error migrateJSONIntoDBLocked(GateState&) { return Error::io("local DB not open"); }
void archiveLegacyJSONFilesLocked(GateState&) {}

}  // namespace wm
