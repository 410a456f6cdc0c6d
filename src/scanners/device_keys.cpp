// Device keys and the checks made with them: the scan signature header and
// the key-claim proof. Every comparison of a MAC runs in constant time, and
// every failure is reported with one fixed message, so a caller learns which
// rule it broke but nothing about the key.
#include "scanners/device_keys.h"

#include <openssl/sha.h>

#include <charconv>

#include "core/random.h"
#include "core/request.h"
#include "core/text.h"
#include "integrity/mac.h"
#include "scanners/labels.h"
#include "scanners/registration.h"

namespace wm {

namespace {

// Value of one hexadecimal digit in either letter case, or -1 for any other character, so callers
// can refuse the whole string.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Go-style signed 64-bit decimal: an optional sign, then one or more digits,
// nothing else (no blanks), and no overflow. Leading zeros are allowed.
std::optional<int64_t> parseInt64(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t mag = 0;
  // A negative number may reach one past INT64_MAX, because that is the magnitude of INT64_MIN:
  // "-9223372036854775808" parses, "+9223372036854775808" does not.
  const uint64_t limit = neg ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = uint64_t(c - '0');
    // Checking before multiplying keeps mag*10+d within limit with no unsigned wrap. With limit
    // 9223372036854775807 and mag 922337203685477580, d=7 passes because (limit-7)/10 equals mag,
    // while d=8 fails because (limit-8)/10 is 922337203685477579.
    if (mag > (limit - d) / 10) return std::nullopt;
    mag = mag * 10 + d;
  }
  // INT64_MIN is returned directly because negating its magnitude as int64_t would overflow.
  if (neg) return mag == uint64_t(INT64_MAX) + 1 ? INT64_MIN : -int64_t(mag);
  return int64_t(mag);
}

// Body of a key-claim request; TsMs arrives as a JSON number, unlike the scan header's time, which
// is kept as text.
struct ClaimRequest {
  std::string DeviceID;
  int64_t TsMs = 0;
  std::string Signature;
};

}  // namespace

template <>
struct JsonForm<ClaimRequest> {
  static constexpr auto members =
      std::make_tuple(member("device_id", &ClaimRequest::DeviceID), member("ts_ms", &ClaimRequest::TsMs),
                      member("signature", &ClaimRequest::Signature));
};

std::optional<std::string> decodeHexAnyCase(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out(hex.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); ++i) {
    const int hi = hexValue(hex[2 * i]);
    const int lo = hexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The first character is the high nibble: "4F" gives 0x4F.
    out[i] = static_cast<char>((hi << 4) | lo);
  }
  return out;
}

std::string sha256Hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return hexEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

bool withinDeviceClockWindow(int64_t tsMs, const Time& now) {
  // Both terms are widened to 128 bits before the multiply and the subtraction, so tsMs =
  // INT64_MAX lands far outside the window instead of wrapping back into it.
  const __int128 diffNs = static_cast<__int128>(now.unixNanos()) - static_cast<__int128>(tsMs) * 1'000'000;
  const __int128 tolNs = static_cast<__int128>(kDeviceClockToleranceMs) * 1'000'000;
  return diffNs <= tolNs && diffNs >= -tolNs;
}

std::string deviceProofMAC(std::string_view label, std::string_view keyText, std::string_view deviceID, int64_t tsMs) {
  // The id is trimmed before it enters the MAC, so a proof made for "abc" also matches " abc ".
  return hmacSHA256(keyText, {label, trimSpace(deviceID), "::", std::to_string(tsMs)});
}

bool proofMatches(std::string_view label, std::string_view keyText, std::string_view deviceID, int64_t tsMs,
                  std::string_view proofHex) {
  const std::string want = deviceProofMAC(label, keyText, deviceID, tsMs);
  const auto got = decodeHexAnyCase(proofHex);
  // A proof that is not valid hexadecimal fails here without reaching the comparison.
  return got && constantTimeEqual(*got, want);
}

Error verifyScanSignature(const Scanner& sc, std::string_view headerValue, std::string_view deviceID,
                          std::string_view rawBody, const Time& now) {
  // A scanner with no key is refused before its header is even read.
  if (sc.DeviceKey.empty()) return Error::invalid("device key not established");
  const std::string header = trimSpace(headerValue);
  if (header.empty()) return Error::invalid("missing signature");

  std::string tsText, sigText;
  std::string_view rest = header;
  // Splits on ';' and trims each piece, so "sig=ab; ts=17; ts=18" leaves tsText as "18". The loop
  // ends after the last piece, the one with no ';' after it.
  while (true) {
    const size_t semi = rest.find(';');
    const std::string piece = trimSpace(rest.substr(0, semi));
    std::string_view p = piece;
    if (p.starts_with("ts=")) {
      tsText = p.substr(3);
    } else if (p.starts_with("sig=")) {
      sigText = p.substr(4);
    }
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  // This also refuses a piece with an empty value, such as "ts=;sig=ab".
  if (tsText.empty() || sigText.empty()) return Error::invalid("malformed signature");

  // The sign and leading zeros that parseInt64 allows only affect the window check, not the MAC.
  const auto ts = parseInt64(tsText);
  if (!ts) return Error::invalid("invalid timestamp");
  // The window is checked before the MAC, so a stale request gets its own message whatever its
  // signature.
  if (!withinDeviceClockWindow(*ts, now)) return Error::invalid("timestamp outside allowed window");

  // The time text goes into the MAC exactly as sent, leading zeros included.
  const std::string want = hmacSHA256(sc.DeviceKey, {tsText, "|", deviceID, "|", sha256Hex(rawBody)});
  const auto got = decodeHexAnyCase(sigText);
  if (!got) return Error::invalid("invalid signature encoding");
  if (!constantTimeEqual(*got, want)) return Error::invalid("signature mismatch");
  return Error::none();
}

Error verifyScanSignature(const Scanner& sc, std::string_view headerValue, std::string_view deviceID,
                          std::string_view rawBody) {
  // Same checks; only the clock reading differs.
  return verifyScanSignature(sc, headerValue, deviceID, rawBody, systemNow());
}

std::string makeScanSignatureHeader(std::string_view deviceKey, std::string_view tsText, std::string_view deviceID,
                                    std::string_view rawBody) {
  const std::string mac = hmacSHA256(deviceKey, {tsText, "|", deviceID, "|", sha256Hex(rawBody)});
  // tsText goes verbatim into both the MAC and the "ts=" piece, so the verifier recomputes the
  // same bytes.
  return "ts=" + std::string(tsText) + ";sig=" + hexEncode(mac);
}

std::string makeClaimProof(std::string_view deviceKey, std::string_view deviceID, int64_t tsMs) {
  return hexEncode(deviceProofMAC(kClaimLabel, deviceKey, deviceID, tsMs));
}

Handler scannerClaimKeyHandler(GateState& st) {
  return [&st](HttpRequest& req, HttpResponse& res) {
    if (req.method != "POST") return writeError(res, 405, "POST required");
    ClaimRequest in;
    if (decodeJSONWithLimit(req, in, kMaxBodyBytes, false)) return writeError(res, 400, "invalid request");
    const std::string id = trimSpace(in.DeviceID);
    const std::string sig = trimSpace(in.Signature);
    // A zero or negative timestamp is refused before any lookup.
    if (id.empty() || sig.empty() || in.TsMs <= 0)
      return writeError(res, 400, "device_id, ts_ms, and signature are required");
    if (!acceptableDeviceID(id)) return writeError(res, 400, kDeviceIDRefused);

    // The lock is held through the reply, so the key that is checked is the same key that is sent
    // back.
    MutexLock lock(st.stateMu);
    auto it = st.scannersByID.find(id);
    // Unknown, unapproved and key-less scanners share one message, so the reply does not tell them
    // apart.
    if (it == st.scannersByID.end() || it->second.Status != kScannerApproved || it->second.DeviceKey.empty())
      return writeError(res, 403, "scanner not approved");
    if (!withinDeviceClockWindow(in.TsMs, st.now())) return writeError(res, 403, "timestamp outside allowed window");
    // The proof is checked against the stored key under the claim label.
    if (!proofMatches(kClaimLabel, it->second.DeviceKey, id, in.TsMs, sig))
      return writeError(res, 403, "proof rejected");
    writeJSON(res, 200, json::object{{"device_key", it->second.DeviceKey}, {"ok", true}});
  };
}

}  // namespace wm
