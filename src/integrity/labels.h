// The fixed labels mixed into every MAC key derivation of the device.
//
// FIXED FOREVER. Every chain MAC in local.db, every entry MAC that travels to
// the back office and every manifest anchor in the protected store depends on
// these exact bytes. Changing one makes every stored chain report a mismatch
// at the next start, every stored file report tampering, and the back office
// refuse every synced scan. The back office (and its stand-in under
// tools/backoffice-sim) includes this header so that the event-level log-key
// labels are the same on both sides. A new scheme gets new labels with a new
// version suffix and keeps these ones for reading old data.
//
// Where each label goes (K = HMAC key, M = message, ‖ = concatenation, keys
// and hashes trimmed where noted in integrity/chains.h):
//   chain key            K = kChainKeyLabel ‖ seed
//                        M = kMachineLabel ‖ machine hash [‖ kEventLabel ‖ event log key]
//   machine log key      K = kMachineLogKeyLabel ‖ seed          M = kMachineLabel ‖ machine hash
//   event log key        K = kEventLogKeyLabel ‖ event log key   M = kMachineLabel ‖ machine hash
//   integrity key        K = seed                                M = kIntegrityKeyLabel ‖ machine hash
//
// This header must stay free of project dependencies: it is shared as is.
#pragma once

#include <string_view>

namespace wm {

inline constexpr std::string_view kChainKeyLabel = "wickmere.chains.v1|";     // 19 bytes
inline constexpr std::string_view kMachineLabel = "machine1|";                // 9 bytes
inline constexpr std::string_view kEventLabel = "|event1|";                   // 8 bytes
inline constexpr std::string_view kMachineLogKeyLabel = "wickmere.mlog.v1|";  // 17 bytes
inline constexpr std::string_view kEventLogKeyLabel = "wickmere.elog.v1|";    // 17 bytes
inline constexpr std::string_view kIntegrityKeyLabel = "wickmere.file.v1";    // 16 bytes

static_assert(kChainKeyLabel.size() == 19 && kMachineLabel.size() == 9 && kEventLabel.size() == 8 &&
                  kMachineLogKeyLabel.size() == 17 && kEventLogKeyLabel.size() == 17 && kIntegrityKeyLabel.size() == 16,
              "the label lengths are part of the stored format");

}  // namespace wm
