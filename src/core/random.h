// Randomness for identifiers, secrets and codes, always from the operating
// system's cryptographic generator. There is no fallback: if that source
// fails, the process ends rather than hand out a guessable secret.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace wm {

void randomBytes(void* out, size_t n);
// n random bytes as 2n lower-case hex characters.
std::string randomHex(size_t n);
// 0 when n <= 0; else a 32-bit big-endian random number modulo n.
int64_t randomInt(int64_t n);

std::string hexEncode(std::string_view bytes);
// Overwrites the buffer so secrets and request bodies do not linger in memory.
void secureZero(std::string& s);
void secureZero(void* p, size_t n);

}  // namespace wm
