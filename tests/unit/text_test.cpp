// Text helpers: white space, Unicode case rules, the scanner-name and gate-list
// normalisations, and the promise that malformed UTF-8 passes through intact.
#include "core/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wm {
namespace {

struct TextCase {
  std::string in;
  std::string want;
};

TEST(TrimSpace, TrimsUnicodeWhiteSpaceOnly) {
  const std::vector<TextCase> cases = {
      {"", ""},
      {" \t\n\v\f\r ", ""},
      {"  a b \t\n", "a b"},
      {"\u00a0\u3000x\u2028\u2029", "x"},
      {"\xc2\x85x\u1680", "x"},
      {"\u200bx\ufeff", "\u200bx\ufeff"},  // zero-width space and BOM are not white space
      {"\x1cx\x1f", "\x1cx\x1f"},          // information separators are not white space here
      {" \xff ", "\xff"},                  // a stray byte is content
      {" \xe2\x80 ", "\xe2\x80"},          // so is a cut-short space character
  };
  for (const auto& c : cases) EXPECT_EQ(trimSpace(c.in), c.want) << c.in;
}

TEST(CaseMapping, UpperAndLowerPerCodePoint) {
  const std::vector<TextCase> upper = {
      {"straße", "STRAßE"},  // simple mapping: the sharp s has no single upper-case letter
      {"ä", "Ä"},
      {"tk-ä1", "TK-Ä1"},
      {"ǆ", "Ǆ"},
      {"ωμ", "ΩΜ"},
      {"z\xffz", "Z\xffZ"},
      {"\xc3", "\xc3"},                            // truncated sequence
      {"\xc0\xafq", "\xc0\xafQ"},                  // overlong slash is not decoded
      {"\xed\xa0\x80x", "\xed\xa0\x80X"},          // encoded surrogate
      {"\xf4\x90\x80\x80z", "\xf4\x90\x80\x80Z"},  // beyond U+10FFFF
  };
  for (const auto& c : upper) EXPECT_EQ(toUpperUnicode(c.in), c.want) << c.in;

  const std::vector<TextCase> lower = {
      {"ÄÖÜ GATE", "äöü gate"},
      {"ẞ", "ß"},
      {"\x80Ä\xfe", "\x80ä\xfe"},
  };
  for (const auto& c : lower) EXPECT_EQ(toLowerUnicode(c.in), c.want) << c.in;
}

TEST(EqualFold, SimpleCaseFolding) {
  struct Case {
    std::string a, b;
    bool want;
  };
  const std::vector<Case> cases = {
      {"Straße", "STRAßE", true},
      {"k", "\u212a", true},  // Kelvin sign
      {"s", "\u017f", true},  // long s
      {"σ", "ς", true},
      {"Σ", "ς", true},
      {"ẞ", "ß", true},
      {"ß", "ss", false},  // full folding would change the length; simple folding does not
      {"ı", "I", false},   // Turkish dotless i folds only under Turkish rules
      {"İ", "i", false},
      {"a", "ab", false},
      {"", "", true},
      {"a\xff", "A\xff", true},
      {"a\xff", "a\xfe", false},
      {"\xc3", "\xc3\xa4", false},
      {"\xc3\xa4", "\xc3\x84", true},
  };
  for (const auto& c : cases) EXPECT_EQ(equalFold(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(NormalizeTicketCode, TrimsAndUpperCases) {
  EXPECT_EQ(normalizeTicketCode(" tk-ä1 \n"), "TK-Ä1");
  EXPECT_EQ(normalizeTicketCode("\u3000abc\u00a0"), "ABC");
  EXPECT_EQ(normalizeTicketCode(" \t "), "");
}

TEST(SanitizeScannerName, CleansAndCollapses) {
  const std::vector<TextCase> cases = {
      {"  Front\tDoor\nScanner  ", "Front Door Scanner"},
      {"a\r\n\r\nb", "a b"},
      {"a\x01z\x1by\x7f", "azy\x7f"},  // controls below 32 vanish, DEL is kept
      {"a\vb\fc", "abc"},              // vertical tab and form feed are controls, not separators
      {"a\u00a0\u2003\u3000b", "a b"},
      {"\x01 \x02", ""},
      {"name\xff", "name\xff"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizeScannerName(c.in), c.want) << c.in;
}

TEST(SanitizeScannerName, CutsToSixtyBytes) {
  EXPECT_EQ(sanitizeScannerName(std::string(70, 'x')), std::string(60, 'x'));
  // The cut lands just after a blank, which the second trim removes.
  EXPECT_EQ(sanitizeScannerName(std::string(59, 'x') + " " + std::string(10, 'y')), std::string(59, 'x'));
  // Collapsing happens before the length test.
  EXPECT_EQ(sanitizeScannerName("ab" + std::string(20, ' ') + std::string(50, 'c')), "ab " + std::string(50, 'c'));
  // A two-byte letter across the 60-byte mark is dropped whole, never halved.
  EXPECT_EQ(sanitizeScannerName(std::string(59, 'a') + "äbc"), std::string(59, 'a'));
  EXPECT_EQ(sanitizeScannerName(std::string(58, 'a') + "äbc"), std::string(58, 'a') + "ä");
  // A stray byte is a unit of its own and may end the name.
  EXPECT_EQ(sanitizeScannerName(std::string(59, 'a') + "\xffzz"), std::string(59, 'a') + "\xff");
}

TEST(UniqueTrimmed, KeepsFirstSpellingInOrder) {
  using V = std::vector<std::string>;
  EXPECT_EQ(uniqueTrimmed({" A ", "a", "", "B"}), (V{"A", "B"}));
  EXPECT_EQ(uniqueTrimmed({"Süd", "Nord", "SÜD ", "nord"}), (V{"Süd", "Nord"}));
  EXPECT_EQ(uniqueTrimmed({"  ", "\t", ""}), V{});
  EXPECT_EQ(uniqueTrimmed({}), V{});
}

TEST(ContainsFold, TrimmedUnicodeFolding) {
  const std::vector<std::string> gates = {"Nord-Tor", " Südtor "};
  EXPECT_TRUE(containsFold(gates, "SÜDTOR"));
  EXPECT_TRUE(containsFold(gates, "  nord-tor\n"));
  EXPECT_FALSE(containsFold(gates, "Ost"));
  EXPECT_FALSE(containsFold(gates, "Süd"));
  EXPECT_FALSE(containsFold({}, ""));
  EXPECT_TRUE(containsFold({""}, "  "));
}

TEST(ParseOptionalRFC3339, UnsetOnEmptyOrBad) {
  for (const char* bad : {"", "  \n", "garbage", "2024-13-01T00:00:00Z", "2024-05-01"}) {
    EXPECT_TRUE(parseOptionalRFC3339(bad).isZero()) << bad;
  }
  const Time t = parseOptionalRFC3339(" 2024-05-01T10:00:00Z\n");
  ASSERT_FALSE(t.isZero());
  EXPECT_EQ(t.sec, 1714557600);

  const Time f = parseOptionalRFC3339("2024-05-01T10:00:00.5+02:00");
  ASSERT_FALSE(f.isZero());
  EXPECT_EQ(f.sec, 1714550400);
  EXPECT_EQ(f.nsec, 500000000);
}

}  // namespace
}  // namespace wm
