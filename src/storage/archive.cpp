// Placeholder until the archive lands.
#include "storage/archive.h"

namespace wm {

void pruneEventArchiveDir(const std::string&, int64_t, const Time&) {}

}  // namespace wm
