// Placeholder until the manifests land.
#include "integrity/manifests.h"

namespace wm {

void recomputeManifestAnchorsLocked(GateState&) {}
void verifyManifestsOnLoadLocked(GateState&) {}

}  // namespace wm
