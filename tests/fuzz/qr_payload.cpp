// The text a phone read from a ticket, through the payload resolver and its
// signature check, against an operation in each of the configurations a door
// can be in: a QR key and epoch, no key, a key that is not usable, no
// operation at all.
//
// Input: one selector byte (the configuration), then the scanned text. Beyond
// what the sanitizers catch: a ticket signed the way the back office signs it
// is always taken, whatever code the text carries (the code is the input with
// the field separator removed), and anything taken under a key belongs to
// this operation.
#include "admission/qr_payload.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/text.h"
#include "fuzz_support.h"

namespace {

using namespace wm;

struct Doors {
  GateState configured[4];
  Doors() NO_THREAD_SAFETY_ANALYSIS {
    for (GateState& st : configured) {
      st.clock = [] { return timeFromUnix(1797357600, 250000000); };
      fuzz::prepareDoorLocked(st, false);
    }
    configured[1].currentEvent.QRSigningKey.clear();
    configured[2].currentEvent.QRSigningKey = "not-hex-and-short";
    configured[3].currentEvent = EventConfig{};
  }
};

[[noreturn]] void fail(const char* what, const std::string& text, const ResolvedCode& r) {
  std::fprintf(stderr, "%s\ntext: %s\ncode: %s\nerr: %s\n", what, text.c_str(), r.code.c_str(),
               r.err.message().c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) NO_THREAD_SAFETY_ANALYSIS {
  static Doors doors;
  if (size < 1) return 0;
  GateState& st = doors.configured[data[0] % 4];
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

  MutexLock lock(st.stateMu);
  const ResolvedCode r = resolveScannedCode(st, text);
  if (r.err.ok() && r.structured && !trimSpace(st.currentEvent.QRSigningKey).empty() &&
      !equalFold(trimSpace(r.operationID), trimSpace(st.currentEvent.ID)))
    fail("a payload of another operation was taken", text, r);

  // The same code on a ticket the back office signed for this operation.
  if (&st == &doors.configured[0]) {
    std::string code = text;
    std::erase(code, '|');
    const std::string normalized = normalizeTicketCode(code);
    if (!normalized.empty()) {
      auto key = qrSigningKeyBytes(st.currentEvent.QRSigningKey);
      const std::string ticket = std::string(kQRPayloadPrefix) + fuzz::kOperation + "|" + code + "|" +
                                 std::to_string(fuzz::kQREpoch) + "|" +
                                 qrTicketSignature(*key, fuzz::kOperation, normalized, fuzz::kQREpoch);
      const ResolvedCode signedTicket = resolveScannedCode(st, ticket);
      if (!signedTicket.err.ok() || signedTicket.code != normalized)
        fail("a ticket signed for this operation was refused", ticket, signedTicket);
    }
  }
  return 0;
}
