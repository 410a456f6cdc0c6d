// account_state.bin as someone with the laptop may leave it: any bytes in the
// file (the blob opener and its layout checks), or a blob that opens but holds
// any plaintext (the record decoder and the start-up merge), the latter made
// with the user's own key the way the device makes it.
//
// Input: one byte choosing the layer, then the file content or the plaintext.
// Beyond what the sanitizers catch: a store that was merged at start-up is
// saved and loaded again, and the second load must hold exactly what was
// merged, or secrets and anchors would drift with every restart.
#include "integrity/protected_store.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_support.h"
#include "platform/protect.h"

namespace {

using namespace wm;

std::string encoded(const ProtectedState& p) { return encodeJSON(toJSON(p)); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) NO_THREAD_SAFETY_ANALYSIS {
  if (size < 1) return 0;
  test::TestGate g;
  GateState& st = g.st;
  const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] % 2 == 0) {
    test::writeText(g.file(kProtectedStoreFile), input);
  } else {
    auto blob = platform::protectBytes(input);
    if (!blob.ok()) return 0;
    test::writeText(g.file(kProtectedStoreFile), *blob);
  }

  if (ensureProtectedStateLoaded(st)) return 0;  // refused: start-up stops, nothing to check
  saveProtectedState(st).ignore();
  auto first = loadProtectedState(st.appDir);
  if (!first.ok()) {
    std::fprintf(stderr, "the store the device saved does not load: %s\n", first.error().message().c_str());
    std::abort();
  }

  // The next start of the device, from the same directory.
  GateState next;
  next.appDir = st.appDir;
  next.hostName = st.hostName;
  next.clock = st.clock;
  if (Error err = ensureProtectedStateLoaded(next)) {
    std::fprintf(stderr, "the store the device saved is refused at start-up: %s\n", err.message().c_str());
    std::abort();
  }
  saveProtectedState(next).ignore();
  auto second = loadProtectedState(st.appDir);
  if (!second.ok() || encoded(*second) != encoded(*first)) {
    std::fprintf(stderr, "the store changed by a restart:\n%s\n%s\n", encoded(*first).c_str(),
                 second.ok() ? encoded(*second).c_str() : second.error().message().c_str());
    std::abort();
  }
  return 0;
}
