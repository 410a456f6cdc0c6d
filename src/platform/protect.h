// Data protection for the current user. On Windows the system's own pair
// (platform/windows/protect_windows.cpp); on Linux the stand-in for the Windows
// CryptProtectData/CryptUnprotectData pair that guards the protected store.
// A blob can only be opened with the key of the user who made it, and any
// change to it is refused. The key is 32 random bytes in a file of the user's
// own (~/.local/share/wickmere/, directory 0700, file 0600), made on first use;
// losing that file makes every blob unreadable, exactly as losing the Windows
// profile would.
//
// Blob layout (version 1): 1 version byte, 12-byte nonce, ciphertext, 16-byte
// GCM tag; the description "Wickmere account state" is bound as additional
// authenticated data. An empty input always maps to an empty output, without
// touching the key.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace wm::platform {

inline constexpr const char* kProtectDescription = "Wickmere account state";
inline constexpr const char* kProtectKeyFile = "protect.key";

Result<std::string> protectBytes(std::string_view plain);
Result<std::string> unprotectBytes(std::string_view blob);

// Test seam, process-wide: keep the key in `dir` instead of the user's home
// (empty: back to the home). A second directory stands for another user.
void setProtectKeyDirForTesting(std::string dir);
std::string protectKeyDirForTesting();

}  // namespace wm::platform
