// The phones' routes with arbitrary bodies, called as the router calls them,
// on a door that is running: registration, heartbeat, key claim and scan, and
// the console's scanner decision and pairing-code routes beside them. A run is
// a short sequence of requests on one fresh device, so the fuzzer can reach
// the states one request leaves for the next (registered, then approved, then
// heartbeating).
//
// Input: requests separated by NUL bytes; each is one route byte, one byte for
// the peer address, then the body. A scan body is signed with the approved
// phone's key, as a hostile phone that holds a key would sign anything it sends.
// After each request the reply must be one JSON object, and every scanner
// record must still be one the device can save and show.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "admission/scan.h"
#include "core/request.h"
#include "core/text.h"
#include "fuzz_support.h"
#include "scanners/approval.h"
#include "scanners/device_keys.h"
#include "scanners/registration.h"

namespace {

using namespace wm;

const char* const kPeers[] = {"192.168.1.50:51515", "[fe80::1%wlan0]:443", "10.0.0.7:1", "127.0.0.1:40000", "", "junk"};

[[noreturn]] void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s\n%s\n", what, detail.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) NO_THREAD_SAFETY_ANALYSIS {
  if (size < 1) return 0;
  fuzz::FuzzGate gate(/*pairingRequired=*/data[0] % 2 == 0);
  GateState& st = gate.st();
  const Handler routes[] = {scannerRegisterHandler(st), heartbeatHandler(st),
                            scannerClaimKeyHandler(st), scanHandler(st),
                            scannerDecisionHandler(st), scannerPairingIssueHandler(st)};
  constexpr size_t nRoutes = sizeof routes / sizeof routes[0];
  constexpr size_t nPeers = sizeof kPeers / sizeof kPeers[0];

  for (std::string_view piece : fuzz::splitFields(data + 1, size - 1, 8)) {
    if (piece.size() < 2) continue;
    const size_t route = static_cast<unsigned char>(piece[0]) % nRoutes;
    HttpRequest req;
    req.method = static_cast<unsigned char>(piece[0]) / nRoutes % 8 == 7 ? "GET" : "POST";
    req.remoteAddr = kPeers[static_cast<unsigned char>(piece[1]) % nPeers];
    req.body = std::string(piece.substr(2));
    if (route == 3)
      req.headers.emplace_back(
          kDeviceSignatureHeader,
          makeScanSignatureHeader(fuzz::kDeviceKey, std::to_string(st.now().unixNanos() / 1'000'000),
                                  fuzz::kApprovedDevice, req.body));
    HttpResponse res;
    routes[route](req, res);
    auto reply = parseJSON(res.body);
    if (!reply.ok() || !reply->is_object()) fail("reply is not one JSON object", res.body);

    MutexLock lock(st.stateMu);
    for (const auto& [id, sc] : st.scannersByID) {
      if (id != sc.DeviceID || trimSpace(id).empty() || id != trimSpace(id)) fail("scanner filed under another id", id);
      if (sc.Status != kScannerPending && sc.Status != kScannerApproved && sc.Status != kScannerDeclined &&
          sc.Status != kScannerBlocked)
        fail("scanner with an unknown status", sc.Status);
      if (sc.Status == kScannerApproved && sc.DeviceKey.empty() && sc.KeyDelivered) fail("key delivered but none", id);
    }
    scannerRowsLocked(st);
  }
  return 0;
}
