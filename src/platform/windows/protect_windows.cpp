// Windows realisation of the data protection: the system's own
// CryptProtectData/CryptUnprotectData under the current user's profile. A
// blob made by one user cannot be opened by another, and a changed blob is
// refused by the system. An empty input maps to an empty output, as on Linux.
#include <windows.h>
#include <dpapi.h>

#include <mutex>

#include "platform/protect.h"
#include "platform/windows/win_util.h"

namespace wm::platform {

namespace {

std::mutex gKeyDirMu;
std::string gKeyDirForTesting;

std::string lastError(const char* what) {
  return std::string(what) + ": Windows error " + std::to_string(GetLastError());
}

}  // namespace

// The key lives in the user's profile, not in a directory the tests could
// point elsewhere: another user is another profile (another Wine prefix).
void setProtectKeyDirForTesting(std::string dir) {
  std::lock_guard<std::mutex> g(gKeyDirMu);
  gKeyDirForTesting = std::move(dir);
}

std::string protectKeyDirForTesting() {
  std::lock_guard<std::mutex> g(gKeyDirMu);
  return gKeyDirForTesting;
}

Result<std::string> protectBytes(std::string_view plain) {
  if (plain.empty()) return std::string();
  DATA_BLOB in{static_cast<DWORD>(plain.size()), reinterpret_cast<BYTE*>(const_cast<char*>(plain.data()))};
  DATA_BLOB out{};
  const std::wstring description = win::wide(kProtectDescription);
  if (!CryptProtectData(&in, description.c_str(), nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
    return Error::io(lastError("CryptProtectData"));
  std::string blob(reinterpret_cast<const char*>(out.pbData), out.cbData);
  LocalFree(out.pbData);
  return blob;
}

Result<std::string> unprotectBytes(std::string_view blob) {
  if (blob.empty()) return std::string();
  DATA_BLOB in{static_cast<DWORD>(blob.size()), reinterpret_cast<BYTE*>(const_cast<char*>(blob.data()))};
  DATA_BLOB out{};
  LPWSTR description = nullptr;
  if (!CryptUnprotectData(&in, &description, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
    return Error::io(lastError("CryptUnprotectData"));
  std::string plain(reinterpret_cast<const char*>(out.pbData), out.cbData);
  SecureZeroMemory(out.pbData, out.cbData);
  LocalFree(out.pbData);
  // A blob protected for some other purpose is not ours to open.
  const bool ours = description && win::narrow(description) == kProtectDescription;
  if (description) LocalFree(description);
  if (!ours) return Error::io("CryptUnprotectData: the blob is not the device's account state");
  return plain;
}

}  // namespace wm::platform
