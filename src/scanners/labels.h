// The fixed context labels of the two proofs a scanner makes with its device
// key, so that a proof made for one purpose can never be replayed as the other.
//
// FIXED FOREVER. Every client that makes these proofs (provisioning tools,
// kiosk installers) carries the very same bytes; changing one silently makes
// every existing client's proofs fail. A new scheme gets new labels.
//
//   re-provision proof  HMAC-SHA256(key text, kReprovisionLabel ‖ device id ‖ "::" ‖ ts_ms)
//   claim proof         HMAC-SHA256(key text, kClaimLabel ‖ device id ‖ "::" ‖ ts_ms)
//
// ts_ms in decimal without leading zeros; device id trimmed; the key is the
// 64 hexadecimal characters as stored, not their decoded bytes.
//
// This header must stay free of project dependencies: it is shared as is.
#pragma once

#include <string_view>

namespace wm {

inline constexpr std::string_view kReprovisionLabel = "wm.reprov|";  // 10 bytes
inline constexpr std::string_view kClaimLabel = "wm.clm|";           // 7 bytes

static_assert(kReprovisionLabel.size() == 10 && kClaimLabel.size() == 7,
              "the label lengths are part of the proof format");
static_assert(kReprovisionLabel != kClaimLabel, "a proof for one purpose must never pass as the other");

}  // namespace wm
