// Manifests over the state files: a MAC of each file's bytes kept in the
// protected store, so an edit made outside the program is found at start.
#pragma once

#include "core/state.h"

namespace wm {

void recomputeManifestAnchorsLocked(GateState& st) REQUIRES(st.stateMu);
void verifyManifestsOnLoadLocked(GateState& st) REQUIRES(st.stateMu);

}  // namespace wm
