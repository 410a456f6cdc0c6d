// Device keys: the one secret each approved scanner shares with the gate
// device, the scan signature header made with it, and the key-claim route.
// The key is used as text: every MAC keyed with it uses the 64 hexadecimal
// characters as stored, which is what the scanner app imports as its HMAC key.
//
// Header `X-WM-Device-Signature`: "ts=<unix ms>;sig=<hex HMAC-SHA256>" over
//   <ts exactly as sent> "|" <device id> "|" <lower-case hex SHA-256 of the raw body>
// Pieces may come in any order; a later piece of the same kind wins; other
// pieces are ignored. Clock tolerance is 300 s either way, bounds included.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/http_types.h"
#include "core/records.h"
#include "core/state.h"
#include "core/timeutil.h"

namespace wm {

inline constexpr const char* kDeviceSignatureHeader = "X-WM-Device-Signature";
inline constexpr int64_t kDeviceClockToleranceMs = 300'000;

// Checks the scan signature of one request. On failure the error message is
// exactly one of: "device key not established", "missing signature",
// "malformed signature", "invalid timestamp", "timestamp outside allowed
// window", "invalid signature encoding", "signature mismatch". The caller
// prefixes it with "scan signature invalid: ". Touches no shared state.
//
// Pass `now` (the scan's single clock reading, from st.clock) so that tests
// that move the state's clock check against the same time as the decision.
[[nodiscard]] Error verifyScanSignature(const Scanner& sc, std::string_view headerValue, std::string_view deviceID,
                                        std::string_view rawBody, const Time& now);
// Same, against the system clock.
[[nodiscard]] Error verifyScanSignature(const Scanner& sc, std::string_view headerValue, std::string_view deviceID,
                                        std::string_view rawBody);

// The signature a scanner app would send for `rawBody` at `tsText` (the
// header value "ts=...;sig=..."). Used by tests, benchmarks and the simulator.
std::string makeScanSignatureHeader(std::string_view deviceKey, std::string_view tsText, std::string_view deviceID,
                                    std::string_view rawBody);

// Hexadecimal in either letter case to bytes; nullopt for an odd length or a
// character that is not a hexadecimal digit.
std::optional<std::string> decodeHexAnyCase(std::string_view hex);
// Lower-case hexadecimal SHA-256 of the bytes (64 characters).
std::string sha256Hex(std::string_view bytes);
// True when the Unix-millisecond time lies within 300 s of `now`, either way,
// bounds included. Exact to the nanosecond, and safe for any int64 value.
bool withinDeviceClockWindow(int64_t tsMs, const Time& now);
// The raw MAC of a proof: label ‖ trimmed id ‖ "::" ‖ decimal ts, keyed with the key text.
std::string deviceProofMAC(std::string_view label, std::string_view keyText, std::string_view deviceID, int64_t tsMs);
// deviceProofMAC compared in constant time against the hexadecimal `proofHex` (either case).
bool proofMatches(std::string_view label, std::string_view keyText, std::string_view deviceID, int64_t tsMs,
                  std::string_view proofHex);

// /api/scanner/claim_key (scanner listener only, POST): hands the stored key
// back to a caller that proves it already holds it. Changes nothing.
Handler scannerClaimKeyHandler(GateState& st);

// The claim proof for `deviceID` at `tsMs` (hex), as a client makes it.
std::string makeClaimProof(std::string_view deviceKey, std::string_view deviceID, int64_t tsMs);

}  // namespace wm
