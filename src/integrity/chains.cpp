// Placeholder until the chained storage lands.
#include "integrity/chains.h"

namespace wm {

std::string deriveMachineLogKey(const std::string&, const std::string&) { return {}; }
void verifyChainsOnLoadLocked(GateState&) {}

}  // namespace wm
