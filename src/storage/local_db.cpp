// Placeholder until the database lands: the device runs without one.
#include "storage/local_db.h"

namespace wm {

Error ensureLocalDBOpenLocked(GateState&) { return Error::none(); }
int64_t countAllTicketRowsLocked(GateState&) { return 0; }
Error hydrateLocalCachesLocked(GateState&) { return Error::none(); }
Error updateTicketStatusLocked(GateState&, const std::string&, const std::string&, const std::string&) {
  return Error::io("local DB not open");
}

}  // namespace wm
