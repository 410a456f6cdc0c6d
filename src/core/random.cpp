// Random identifiers, secrets and codes drawn from OpenSSL's RAND_bytes, which
// is seeded from the kernel's generator and safe to call from any thread. A
// failure of that source aborts the process: every caller hands the result out
// as a secret or an identifier, and a weak value would be worse than stopping.
#include "core/random.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

namespace wm {

void randomBytes(void* out, size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  while (n > 0) {
    const int chunk = n > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
    if (RAND_bytes(p, chunk) != 1) {
      char buf[256];
      ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
      std::fprintf(stderr, "fatal: the system random generator failed: %s\n", buf);
      std::abort();
    }
    p += chunk;
    n -= static_cast<size_t>(chunk);
  }
}

std::string hexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.resize(bytes.size() * 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = kDigits[b >> 4];
    out[2 * i + 1] = kDigits[b & 0x0F];
  }
  return out;
}

std::string randomHex(size_t n) {
  std::string raw(n, '\0');
  randomBytes(raw.data(), n);
  std::string out = hexEncode(raw);
  secureZero(raw);
  return out;
}

int64_t randomInt(int64_t n) {
  if (n <= 0) return 0;
  unsigned char b[4];
  randomBytes(b, sizeof b);
  const uint32_t v = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
  secureZero(b, sizeof b);
  return static_cast<int64_t>(v % static_cast<uint64_t>(n));
}

void secureZero(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
}

void secureZero(void* p, size_t n) {
  if (p != nullptr && n > 0) OPENSSL_cleanse(p, n);
}

}  // namespace wm
