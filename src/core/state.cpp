#include "core/state.h"

#include <cstdlib>

namespace wm {

GateState::GateState() : processStartedAt(systemNow()), exitProcess([](int code) { std::_Exit(code); }) {}
GateState::~GateState() = default;

}  // namespace wm
