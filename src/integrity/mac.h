// HMAC-SHA256 and constant-time comparison: the two primitives under every
// chain MAC, entry MAC and file manifest, kept apart from their callers. The
// stand-in back office checks entry MACs with code of its own, so a fault
// here cannot hide behind the same fault on the other side.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

struct evp_mac_ctx_st;  // OpenSSL's EVP_MAC_CTX

namespace wm {

inline constexpr size_t kMACSize = 32;

// HMAC-SHA256 of the concatenated parts under `key` (which may be empty), as
// 32 raw bytes. The parts are fed one after another, so large file contents
// are never copied to build the message.
std::string hmacSHA256(std::string_view key, std::initializer_list<std::string_view> parts);

// A key prepared once for many MACs, so a long run (verifying a chain of a
// million rows) does not set up the key and the digest again for every row.
class HmacSHA256 {
 public:
  explicit HmacSHA256(std::string_view key);
  ~HmacSHA256();
  HmacSHA256(const HmacSHA256&) = delete;
  HmacSHA256& operator=(const HmacSHA256&) = delete;

  // The MAC of the concatenated parts, as 32 raw bytes.
  std::string mac(std::initializer_list<std::string_view> parts);

 private:
  ::evp_mac_ctx_st* ctx_;
};

// Equal length, then equal bytes without an early exit.
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace wm
