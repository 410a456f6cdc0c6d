// The scan signature header and the device proofs, checked against a scanner
// holding a key: the header parser, the time window and the MAC comparison,
// with the header, the device id and the raw body all chosen by the input.
//
// Input: header NUL device-id NUL body (missing fields are empty). Beyond what
// the sanitizers catch: a header made with the device's key over the same
// device id and body, at a time inside the window, is always accepted, and a
// signature made with another key never is.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/text.h"
#include "fuzz_support.h"
#include "scanners/device_keys.h"
#include "scanners/labels.h"

namespace {

using namespace wm;

[[noreturn]] void fail(const char* what, const std::string& header, const Error& err) {
  std::fprintf(stderr, "%s\nheader: %s\nerr: %s\n", what, header.c_str(), err.message().c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto f = fuzz::splitFields(data, size, 3);
  const std::string header(f[0]);
  const std::string deviceID(f.size() > 1 ? f[1] : std::string_view());
  const std::string body(f.size() > 2 ? f[2] : std::string_view());
  const Time now = timeFromUnix(1797357600, 250000000);

  Scanner sc;
  sc.DeviceID = deviceID;
  sc.Status = kScannerApproved;
  sc.DeviceKey = fuzz::kDeviceKey;
  verifyScanSignature(sc, header, deviceID, body, now).ignore();

  // The input's length picks a time inside the window, either side of now.
  const int64_t nowMs = now.unixNanos() / 1'000'000;
  const int64_t tsMs = nowMs - kDeviceClockToleranceMs + static_cast<int64_t>(size * 7919 % 600'001);
  const std::string good = makeScanSignatureHeader(fuzz::kDeviceKey, std::to_string(tsMs), deviceID, body);
  if (Error e = verifyScanSignature(sc, good, deviceID, body, now)) fail("a good signature was refused", good, e);
  const std::string forged = makeScanSignatureHeader("another key", std::to_string(tsMs), deviceID, body);
  if (Error e = verifyScanSignature(sc, forged, deviceID, body, now); e.ok())
    fail("a forged signature was taken", forged, e);

  // The same header text read as the proofs an approved device shows.
  proofMatches(kClaimLabel, fuzz::kDeviceKey, deviceID, tsMs, header);
  verifyReprovisionProof(sc, tsMs, header, now);
  decodeHexAnyCase(body);
  return 0;
}
