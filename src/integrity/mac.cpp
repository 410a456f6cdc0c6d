#include "integrity/mac.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdlib>

namespace wm {

namespace {

// Fetched once: fetching the implementation is the costly part of a MAC.
EVP_MAC* hmacAlgorithm() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

}  // namespace

HmacSHA256::HmacSHA256(std::string_view key) {
  EVP_MAC* alg = hmacAlgorithm();
  // Without SHA-256 and HMAC no MAC of the device can be trusted; there is no degraded mode.
  if (!alg) std::abort();
  ctx_ = EVP_MAC_CTX_new(alg);
  if (!ctx_) std::abort();
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_END};
  // A null key pointer means "keep the previous key" to OpenSSL, so an empty key needs a real address.
  static const unsigned char kNoKey = 0;
  const auto* k = key.empty() ? &kNoKey : reinterpret_cast<const unsigned char*>(key.data());
  if (EVP_MAC_init(ctx_, k, key.size(), params) != 1) std::abort();
}

HmacSHA256::~HmacSHA256() { EVP_MAC_CTX_free(ctx_); }

std::string HmacSHA256::mac(std::initializer_list<std::string_view> parts) {
  for (std::string_view p : parts)
    if (!p.empty() && EVP_MAC_update(ctx_, reinterpret_cast<const unsigned char*>(p.data()), p.size()) != 1)
      std::abort();
  std::string out(kMACSize, '\0');
  size_t n = 0;
  if (EVP_MAC_final(ctx_, reinterpret_cast<unsigned char*>(out.data()), &n, out.size()) != 1 || n != kMACSize)
    std::abort();
  // Back to the keyed start for the next message: a null key keeps the one set up.
  if (EVP_MAC_init(ctx_, nullptr, 0, nullptr) != 1) std::abort();
  return out;
}

std::string hmacSHA256(std::string_view key, std::initializer_list<std::string_view> parts) {
  return HmacSHA256(key).mac(parts);
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace wm
