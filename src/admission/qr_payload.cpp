// Reading ticket QR payloads; the forms and the signature are described in
// qr_payload.h. Every refusal is a value: the scan decision turns any error
// into "invalid_ticket" and never shows the text to the scanner.
#include "admission/qr_payload.h"

#include <charconv>
#include <vector>

#include "core/random.h"
#include "core/text.h"
#include "integrity/chains.h"
#include "integrity/mac.h"

namespace wm {

namespace {

// Splits at every "|" and trims each piece, so "WM1| op |X" gives "WM1", "op" and "X". Empty
// pieces are kept, and a text with no bar gives one field.
std::vector<std::string> splitFields(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t bar = s.find('|', start);
    // The last piece has no bar after it and runs to the end of the text.
    out.push_back(trimSpace(s.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start)));
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  return out;
}

// A signed 64-bit decimal; an explicit "+" is accepted like "-".
bool parseEpoch(std::string_view s, int64_t& out) {
  // "+5" parses as 5, while "+-5" is refused, because from_chars would otherwise accept the minus
  // sign left after the plus.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return false;
  }
  if (s.empty()) return false;
  const char* end = s.data() + s.size();
  auto [p, ec] = std::from_chars(s.data(), end, out, 10);
  // Fails on overflow or on any trailing character, e.g. "12a".
  return ec == std::errc() && p == end;
}

// For a structured payload that cannot be read: marked structured with an error, with code and
// operationID left empty.
ResolvedCode unreadable() {
  ResolvedCode r;
  r.structured = true;
  r.err = Error::invalid("invalid Wickmere QR payload");
  return r;
}

}  // namespace

// Trims, hex-decodes strictly and requires at least kQRSigningKeyMinBytes bytes. A key that is too
// short is zeroed before the refusal.
Result<std::string> qrSigningKeyBytes(std::string_view keyText) {
  const std::string key = trimSpace(keyText);
  if (key.empty()) return Error::invalid("qr signing key is not configured");
  auto bytes = hexDecodeStrict(key);
  if (!bytes.ok()) return Error::invalid("qr signing key is not valid hex");
  if (bytes->size() < kQRSigningKeyMinBytes) {
    secureZero(*bytes);
    return Error::invalid("qr signing key is too short");
  }
  return bytes;
}

std::string qrTicketSignature(std::string_view keyBytes, std::string_view operationID, std::string_view code,
                              int64_t epoch) {
  const std::string epochText = std::to_string(epoch);
  // The signed text is the operation id, the code and the decimal epoch joined by "|". Only the
  // first kQRSignatureChars hex characters are kept.
  return hexEncode(hmacSHA256(keyBytes, {operationID, "|", code, "|", epochText})).substr(0, kQRSignatureChars);
}

Error verifyQRSignature(const GateState& st, std::string_view operationID, std::string_view code,
                        std::string_view epochText, std::string_view signature) {
  const EventConfig& ev = st.currentEvent;
  // Checks run in this order: operation, key, epoch text, epoch value, signature. The first
  // failure is returned.
  if (ev.ID.empty()) return Error::invalid("no operation loaded");
  // Operation ids match regardless of letter case and surrounding space.
  if (!equalFold(trimSpace(operationID), trimSpace(ev.ID)))
    return Error::invalid("qr belongs to a different operation");
  auto key = qrSigningKeyBytes(ev.QRSigningKey);
  if (!key.ok()) return key.error();
  int64_t epoch = 0;
  // Once the key is decoded, each early return zeroes it first.
  if (!parseEpoch(trimSpace(epochText), epoch)) {
    secureZero(*key);
    return Error::invalid("qr epoch is invalid");
  }
  // Only the current epoch passes. With a current epoch of 4, a payload epoch of 3 is superseded
  // and 5 is ahead.
  if (epoch != ev.QREpoch) {
    secureZero(*key);
    return Error::invalid(epoch < ev.QREpoch ? "qr is from a superseded operation epoch"
                                             : "qr epoch is ahead of the current operation");
  }
  // Signed over the operation id as stored, whatever spelling the payload used.
  const std::string expected = qrTicketSignature(*key, ev.ID, code, ev.QREpoch);
  secureZero(*key);
  // Lower-cased so an upper-case signature still matches. The length is checked before the
  // constant-time compare.
  const std::string given = toLowerUnicode(trimSpace(signature));
  if (given.size() != kQRSignatureChars || !constantTimeEqual(given, expected))
    return Error::invalid("qr signature mismatch");
  return Error::none();
}

ResolvedCode resolveScannedCode(const GateState& st, std::string_view scanned) {
  ResolvedCode r;
  const std::string text = trimSpace(scanned);
  // Empty after trimming: not structured and with no code.
  if (text.empty()) {
    r.err = Error::invalid("code required");
    return r;
  }
  if (text.size() > kMaxScannedCodeBytes) {
    // Cut before a character, never through one: the JSON files hold only whole ones.
    size_t cut = kOverlongCodeKeptBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    r.code = normalizeTicketCode(std::string_view(text).substr(0, cut)) + "...(" + std::to_string(text.size()) +
             " bytes)";
    r.err = Error::invalid("code longer than any ticket payload");
    return r;
  }
  // The prefix test ignores case, so "wm1|" counts as well. The fields are still taken from the
  // original text.
  const std::string upper = toUpperUnicode(text);
  if (upper.size() <= 3 || upper.compare(0, kQRPayloadPrefix.size(), kQRPayloadPrefix) != 0) {
    r.code = normalizeTicketCode(text);
    return r;
  }

  // Three fields make the unsigned form and five the signed form. Any other count is unreadable.
  const std::vector<std::string> f = splitFields(text);
  if (f.size() == 3) {
    if (f[1].empty() || f[2].empty()) return unreadable();
    r.structured = true;
    r.operationID = f[1];
    r.code = normalizeTicketCode(f[2]);
    // An unsigned payload passes only while no signing key is set. Otherwise its fields are kept
    // and err is set.
    if (!trimSpace(st.currentEvent.QRSigningKey).empty())
      r.err = Error::invalid("qr is unsigned; regenerate tickets from setup");
    return r;
  }
  if (f.size() == 5) {
    if (f[1].empty() || f[2].empty() || f[3].empty() || f[4].empty()) return unreadable();
    r.structured = true;
    r.operationID = f[1];
    r.code = normalizeTicketCode(f[2]);
    // The signature is checked over the normalised code, not the raw field.
    r.err = verifyQRSignature(st, r.operationID, r.code, f[3], f[4]);
    return r;
  }
  return unreadable();
}

}  // namespace wm
