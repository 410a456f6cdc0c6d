// Placeholder until the encrypted store lands: secrets live in memory only.
#include "integrity/protected_store.h"

#include "core/random.h"

namespace wm {

Error ensureProtectedStateLoaded(GateState& st) {
  if (st.appState.AppSecret.empty()) st.appState.AppSecret = randomHex(32);
  if (st.appState.LogHMACSeed.empty()) st.appState.LogHMACSeed = randomHex(32);
  return Error::none();
}

Error saveProtectedState(GateState&) { return Error::none(); }

}  // namespace wm
