// The archive of closed operations in events_archive/.
#pragma once

#include <string>

#include "core/timeutil.h"

namespace wm {

void pruneEventArchiveDir(const std::string& dir, int64_t maxAgeSeconds, const Time& now);

}  // namespace wm
