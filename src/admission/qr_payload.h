// Ticket QR payloads: turning the text a phone read from a ticket into the
// ticket code to look up. A ticket carries either a bare code or a structured
// payload naming its operation, optionally signed with the operation's QR
// signing key and epoch, so that tickets of another operation (or of an older
// issue of this one) are refused at the door without a network.
//
// Forms (the whole text trimmed; prefix recognised after upper-casing; fields
// split at "|" and each trimmed):
//   plain     anything not starting with "WM1|"
//   unsigned  WM1|<operation id>|<ticket code>
//   signed    WM1|<operation id>|<ticket code>|<epoch>|<signature>
// Signature: the first 32 lower-case hex characters of
//   HMAC-SHA256(hex-decoded QR signing key, <stored operation id> "|" <normalised code> "|" <current epoch>)
// compared without regard to letter case.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/state.h"
#include "core/thread_annotations.h"

namespace wm {

inline constexpr std::string_view kQRPayloadPrefix = "WM1|";
inline constexpr size_t kQRSignatureChars = 32;
inline constexpr size_t kQRSigningKeyMinBytes = 16;
// Every ticket payload is read from a QR code, and no QR code holds more than
// 2,953 bytes (version 40, lowest error correction, byte mode). A longer text
// is no ticket, whatever it says.
inline constexpr size_t kMaxScannedCodeBytes = 2953;
// How much of such a text the scan log keeps, with its length after it.
inline constexpr size_t kOverlongCodeKeptBytes = 64;

// What the scanned text stands for. On a structured payload that could not be
// read at all, code and operationID are empty; on a payload that was read but
// refused (unsigned while a key is set, bad signature, wrong epoch) they carry
// what was read, and err says why.
struct ResolvedCode {
  std::string code;
  std::string operationID;
  bool structured = false;
  Error err;
};

// A text over kMaxScannedCodeBytes is refused before it is read at all, with
// its first bytes and its length as the code, so the scan log, the dashboard
// and the export carry a bounded trace of it.
ResolvedCode resolveScannedCode(const GateState& st, std::string_view scanned) REQUIRES(st.stateMu);

// Checks a signed payload against the current operation. Fields as read from
// the payload (trimmed); `code` already normalised.
Error verifyQRSignature(const GateState& st, std::string_view operationID, std::string_view code,
                        std::string_view epochText, std::string_view signature) REQUIRES(st.stateMu);

// The usable key bytes of a QR signing key text.
Result<std::string> qrSigningKeyBytes(std::string_view keyText);

// The 32-character signature of a ticket, as the back office issues it.
std::string qrTicketSignature(std::string_view keyBytes, std::string_view operationID, std::string_view code,
                              int64_t epoch);

}  // namespace wm
