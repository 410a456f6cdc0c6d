#include "core/state.h"

#include <cstdlib>

namespace wm {

GateState::GateState() : processStartedAt(systemNow()), exitProcess([](int code) { std::_Exit(code); }) {
  stateMu.traceAs("stateMu");
}
GateState::~GateState() {
  // The database's close commits an open scan batch through closeScanBatchLocked,
  // which uses scanBatches and the tables: it must go while they all still exist.
  MutexLock lock(stateMu);
  if (closeLocalDB) closeLocalDB(*this);
  localDB.reset();
}

}  // namespace wm
