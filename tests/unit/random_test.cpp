// Random helpers: output forms, the range of randomInt, and wiping.
#include "core/random.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace wm {
namespace {

TEST(RandomHex, LowerCaseHexOfTwiceTheLength) {
  for (size_t n : {0, 1, 8, 32}) {
    const std::string h = randomHex(n);
    EXPECT_EQ(h.size(), 2 * n);
    EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos) << h;
  }
  // Sixteen random bytes repeating would mean the generator is not being used.
  EXPECT_NE(randomHex(16), randomHex(16));
}

TEST(HexEncode, EveryByteAsTwoDigits) {
  EXPECT_EQ(hexEncode(std::string("\x00\x0f\x7f\x80\xff", 5)), "000f7f80ff");
  EXPECT_EQ(hexEncode(""), "");
}

TEST(RandomIntLocked, RangeAndDegenerateBounds) {
  EXPECT_EQ(randomInt(0), 0);
  EXPECT_EQ(randomInt(-7), 0);
  EXPECT_EQ(randomInt(1), 0);

  std::set<int64_t> seen;
  for (int i = 0; i < 2000; ++i) {
    const int64_t v = randomInt(10);
    ASSERT_GE(v, 0);
    ASSERT_LT(v, 10);
    seen.insert(v);
  }
  EXPECT_EQ(seen.size(), 10u);  // missing values here point at a broken draw, not at chance

  // Bounds above 2^32 still stay in range (the draw is only 32 bits wide).
  const int64_t big = int64_t{1} << 40;
  for (int i = 0; i < 100; ++i) {
    const int64_t v = randomInt(big);
    ASSERT_GE(v, 0);
    ASSERT_LT(v, big);
  }
}

TEST(SecureZero, OverwritesInPlace) {
  std::string s = "secret";
  secureZero(s);
  EXPECT_EQ(s, std::string(6, '\0'));

  unsigned char buf[4] = {1, 2, 3, 4};
  secureZero(buf, sizeof buf);
  for (unsigned char b : buf) EXPECT_EQ(b, 0);

  std::string empty;
  secureZero(empty);
  secureZero(nullptr, 0);
  EXPECT_TRUE(empty.empty());
}

}  // namespace
}  // namespace wm
