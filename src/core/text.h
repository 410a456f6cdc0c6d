// Text helpers shared by every route: trimming, case rules and the few
// normalisations of names and codes. Unicode-aware (utf8proc), because ticket
// codes, gate names and scanner names come from people and phones.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/timeutil.h"

namespace wm {

// Removes leading and trailing Unicode white space.
std::string trimSpace(std::string_view s);
// Unicode simple upper/lower casing of every code point; invalid UTF-8 bytes are kept as they are.
std::string toUpperUnicode(std::string_view s);
std::string toLowerUnicode(std::string_view s);
// Equality under Unicode simple case folding.
bool equalFold(std::string_view a, std::string_view b);
bool isUnicodeSpace(char32_t c);

// Trimmed and upper-cased: the one form ticket codes are compared in.
std::string normalizeTicketCode(std::string_view code);
// Control characters out, white space runs collapsed, at most 60 bytes.
std::string sanitizeScannerName(std::string_view name);
// Trimmed, non-empty, first spelling of each case-insensitively distinct entry, in order.
std::vector<std::string> uniqueTrimmed(const std::vector<std::string>& in);
// Empty or unparsable gives the unset time.
Time parseOptionalRFC3339(std::string_view s);
// Some entry, trimmed, equals the trimmed text under case folding.
bool containsFold(const std::vector<std::string>& list, std::string_view s);
// A URL query component decoded: "%XX" to its byte, "+" to a space; a "%" not
// followed by two hex digits stays as it is.
std::string percentDecode(std::string_view s);

}  // namespace wm
