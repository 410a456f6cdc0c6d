// Hash chains over the usage ledger and the scan log, and the entry MACs.
#pragma once

#include <string>

#include "core/state.h"

namespace wm {

// The machine-level log key, from the seed and the machine hash (raw bytes; empty without both).
std::string deriveMachineLogKey(const std::string& seedHex, const std::string& machineHash);
void verifyChainsOnLoadLocked(GateState& st) REQUIRES(st.stateMu);

}  // namespace wm
