// Windows realisation of the data protection: the system's own
// CryptProtectData/CryptUnprotectData under the current user's profile. A
// blob made by one user cannot be opened by another, and a changed blob is
// refused by the system. An empty input maps to an empty output, as on Linux.
//
// Blob layout (version 1): 1 version byte, the system's blob, and a 32-byte
// HMAC-SHA-256 over the two keyed with the SHA-256 of the plain bytes. The
// system checks only the parts of its blob that decryption depends on (Wine's
// checks even less): bytes of its header and anything appended pass unnoticed.
// The seal makes every change refused, and without the plain bytes no one can
// make a seal that matches.
#include <windows.h>
#include <dpapi.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <mutex>

#include "platform/protect.h"
#include "platform/windows/win_util.h"

namespace wm::platform {

namespace {

std::mutex gKeyDirMu;
std::string gKeyDirForTesting;

constexpr unsigned char kBlobVersion = 1;
constexpr size_t kSealLen = 32;

std::string seal(std::string_view plain, std::string_view sealed) {
  unsigned char key[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), key);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key, sizeof key, reinterpret_cast<const unsigned char*>(sealed.data()), sealed.size(), mac,
       &len);
  OPENSSL_cleanse(key, sizeof key);
  return std::string(reinterpret_cast<const char*>(mac), len);
}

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
  std::string blob(1, static_cast<char>(kBlobVersion));
  blob.append(reinterpret_cast<const char*>(out.pbData), out.cbData);
  LocalFree(out.pbData);
  blob += seal(plain, blob);
  return blob;
}

Result<std::string> unprotectBytes(std::string_view blob) {
  if (blob.empty()) return std::string();
  if (blob.size() <= 1 + kSealLen || static_cast<unsigned char>(blob[0]) != kBlobVersion)
    return Error::corruption("protected blob: unknown version or too short");
  const std::string_view sealed = blob.substr(0, blob.size() - kSealLen);
  const std::string_view system = sealed.substr(1);
  DATA_BLOB in{static_cast<DWORD>(system.size()), reinterpret_cast<BYTE*>(const_cast<char*>(system.data()))};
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
  const std::string expected = seal(plain, sealed);
  if (CRYPTO_memcmp(expected.data(), blob.data() + sealed.size(), kSealLen) != 0) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return Error::corruption("protected blob: changed after it was made");
  }
  return plain;
}

}  // namespace wm::platform
