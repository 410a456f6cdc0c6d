// Text helpers over UTF-8 held in std::string. Case mapping and character
// classes come from utf8proc, one code point at a time (simple mappings only,
// so a text never changes its number of characters). Decoding is our own and
// strict: a byte that does not start a well-formed sequence (stray continuation,
// overlong form, surrogate, beyond U+10FFFF, cut short) is treated as a single
// opaque unit that is never mapped, never counted as white space and always
// copied through unchanged, so odd input from a phone never crashes a helper
// and never gets silently rewritten.
#include "core/text.h"

#include <utf8proc.h>

#include <cstdint>

namespace wm {

namespace {

// One decoded unit of the text: a code point, or an invalid byte (valid=false).
struct Unit {
  char32_t cp;
  size_t len;
  bool valid;
};

bool isCont(unsigned char b) { return (b & 0xC0) == 0x80; }

Unit decodeAt(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1, true};
  const Unit bad{b0, 1, false};
  size_t need;
  char32_t cp;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    return bad;
  }
  if (s.size() - i <= need) return bad;
  for (size_t k = 1; k <= need; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (!isCont(b)) return bad;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return bad;
  return {cp, need + 1, true};
}

void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

template <typename Fn>
std::string mapCodePoints(std::string_view s, Fn fn) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const Unit u = decodeAt(s, i);
    if (u.valid) {
      appendUtf8(out, fn(u.cp));
    } else {
      out.push_back(s[i]);
    }
    i += u.len;
  }
  return out;
}

bool isSpaceUnit(const Unit& u) { return u.valid && isUnicodeSpace(u.cp); }

// The key two code points share when they are equal under simple case folding.
// Upper then lower joins the whole orbit (k, K and the Kelvin sign; s, S and
// long s; the three sigmas). The dotted and dotless Turkish i fold only under
// the Turkish rules, so they stay apart from i and I here.
char32_t foldKey(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
  if (c == 0x0130 || c == 0x0131) return c;
  const auto up = utf8proc_toupper(static_cast<utf8proc_int32_t>(c));
  return static_cast<char32_t>(utf8proc_tolower(up));
}

// Where the last whole unit that ends at or before `limit` ends, so a cut never
// splits a well-formed character (invalid bytes count as units of their own).
size_t unitBoundaryAtOrBefore(std::string_view s, size_t limit) {
  size_t i = 0;
  while (i < s.size()) {
    const Unit u = decodeAt(s, i);
    if (i + u.len > limit) break;
    i += u.len;
  }
  return i;
}

}  // namespace

bool isUnicodeSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x0085:
    case 0x00A0:
    case 0x2028:
    case 0x2029:
      return true;
    default:
      break;
  }
  if (c < 0x100 || c > 0x10FFFF) return false;
  return utf8proc_category(static_cast<utf8proc_int32_t>(c)) == UTF8PROC_CATEGORY_ZS;
}

std::string trimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    const Unit u = decodeAt(s, start);
    if (!isSpaceUnit(u)) break;
    start += u.len;
  }
  // Scanning forward keeps the decoder single-direction; remember where the
  // last non-space unit ended.
  size_t end = start;
  for (size_t i = start; i < s.size();) {
    const Unit u = decodeAt(s, i);
    i += u.len;
    if (!isSpaceUnit(u)) end = i;
  }
  return std::string(s.substr(start, end - start));
}

std::string toUpperUnicode(std::string_view s) {
  return mapCodePoints(s, [](char32_t c) {
    // utf8proc alone maps the sharp s to the capital sharp s; the Unicode
    // simple mapping (and every other system a ticket code passes through)
    // leaves it as it is, so a code keeps one upper-case form everywhere.
    if (c == 0x00DF) return c;
    return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(c)));
  });
}

std::string toLowerUnicode(std::string_view s) {
  return mapCodePoints(
      s, [](char32_t c) { return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))); });
}

bool equalFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const Unit ua = decodeAt(a, i);
    const Unit ub = decodeAt(b, j);
    if (ua.valid != ub.valid) return false;
    if (!ua.valid) {
      if (a[i] != b[j]) return false;
    } else if (ua.cp != ub.cp && foldKey(ua.cp) != foldKey(ub.cp)) {
      return false;
    }
    i += ua.len;
    j += ub.len;
  }
  return i == a.size() && j == b.size();
}

std::string normalizeTicketCode(std::string_view code) { return toUpperUnicode(trimSpace(code)); }

std::string percentDecode(std::string_view s) {
  auto digit = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && digit(s[i + 1]) >= 0 && digit(s[i + 2]) >= 0) {
      out += static_cast<char>(digit(s[i + 1]) << 4 | digit(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string sanitizeScannerName(std::string_view name) {
  constexpr size_t kMaxBytes = 60;
  const std::string trimmed = trimSpace(name);

  std::string mapped;
  mapped.reserve(trimmed.size());
  for (const char ch : trimmed) {
    const auto b = static_cast<unsigned char>(ch);
    if (b == '\t' || b == '\n' || b == '\r') {
      mapped.push_back(' ');
    } else if (b >= 32) {
      mapped.push_back(ch);  // bytes of multibyte characters are all >= 0x80
    }
  }

  std::string out;
  out.reserve(mapped.size());
  bool pendingSpace = false;
  for (size_t i = 0; i < mapped.size();) {
    const Unit u = decodeAt(mapped, i);
    if (isSpaceUnit(u)) {
      pendingSpace = !out.empty();
    } else {
      if (pendingSpace) out.push_back(' ');
      pendingSpace = false;
      out.append(mapped, i, u.len);
    }
    i += u.len;
  }

  if (out.size() > kMaxBytes) {
    // A cut through the middle of a character would leave a broken sequence
    // that the JSON state files cannot hold; end at the last whole character.
    out.resize(unitBoundaryAtOrBefore(out, kMaxBytes));
    out = trimSpace(out);
  }
  return out;
}

std::vector<std::string> uniqueTrimmed(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  std::vector<std::string> seen;  // lower-cased forms of the kept entries
  for (const auto& entry : in) {
    std::string t = trimSpace(entry);
    if (t.empty()) continue;
    std::string key = toLowerUnicode(t);
    bool dup = false;
    for (const auto& k : seen) {
      if (k == key) {
        dup = true;
        break;
      }
    }
    if (dup) continue;
    seen.push_back(std::move(key));
    out.push_back(std::move(t));
  }
  return out;
}

Time parseOptionalRFC3339(std::string_view s) {
  const std::string t = trimSpace(s);
  if (t.empty()) return Time{};
  return parseRFC3339(t).value_or(Time{});
}

bool containsFold(const std::vector<std::string>& list, std::string_view s) {
  const std::string want = trimSpace(s);
  for (const auto& entry : list) {
    if (equalFold(trimSpace(entry), want)) return true;
  }
  return false;
}

}  // namespace wm
