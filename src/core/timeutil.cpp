// Calendar arithmetic is done by hand (days from the civil date) so that years
// outside time_t's comfortable range, like the zero time's year 1, round-trip.
#include "core/timeutil.h"

#include "platform/platform.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>

namespace wm {
namespace {

// Converts between Time values and RFC 3339 text and does the arithmetic on them, with calendar
// math done by hand on day counts since 1970-01-01. A Time keeps UTC seconds and nanoseconds apart
// from its display offset: parsing subtracts the offset from the seconds, formatting adds it back,
// and comparisons ignore it. An unset Time behaves as 0001-01-01T00:00:00Z in ordering and
// differences. The local offset comes from the platform layer, per instant.
constexpr int64_t kNanos = 1'000'000'000LL;
// Seconds from 0001-01-01T00:00:00Z to the Unix epoch.
constexpr int64_t kYearOneToUnix = -62135596800LL;

// Days since 1970-01-01 for a proleptic Gregorian date, counting years from March so leap days
// fall last; 1970-01-01 gives y=1969, era 4, yoe 369, doy 306, doe 135080, and
// 584388+135080-719468 = 0.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of daysFromCivil: splits the day count into 400-year eras of 146097 days, then into
// year, month and day.
void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// Division rounded toward minus infinity, so times before 1970 get the right day; floorDiv(-1,
// 86400) is -1, not 0.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Unset prints the fixed zero text whatever its fields hold; a set time prints its wall clock in
// its own offset.
std::string format(const Time& t, bool fraction) {
  if (!t.set) return "0001-01-01T00:00:00Z";
  const int64_t shown = t.sec + t.offset;
  // With shown = -1 this gives day -1 and second 86399, so 1969-12-31T23:59:59.
  const int64_t days = floorDiv(shown, 86400);
  const int64_t secOfDay = shown - days * 86400;
  int64_t y;
  unsigned mo, d;
  civilFromDays(days, y, mo, d);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld", static_cast<long long>(y), mo, d,
                        static_cast<long long>(secOfDay / 3600), static_cast<long long>(secOfDay / 60 % 60),
                        static_cast<long long>(secOfDay % 60));
  std::string out(buf, n);
  if (fraction && t.nsec != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, "%09d", t.nsec);
    // Nine digits with trailing zeros cut: 500000000 prints as ".5".
    std::string f(frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  if (t.offset == 0) {
    out += "Z";
  } else {
    const int off = t.offset < 0 ? -t.offset : t.offset;
    n = std::snprintf(buf, sizeof buf, "%c%02d:%02d", t.offset < 0 ? '-' : '+', off / 3600, off / 60 % 60);
    out.append(buf, n);
  }
  return out;
}

// Reads exactly n decimal digits at pos; a sign, a short string or any non-digit fails.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

// Offsets can change with daylight saving, so they are looked up for the given instant.
int32_t localOffsetAt(int64_t sec) { return platform::localUtcOffset(sec); }

Time timeFromUnix(int64_t sec, int32_t nsec) {
  Time t;
  t.sec = sec;
  t.nsec = nsec;
  t.offset = localOffsetAt(sec);
  t.set = true;
  return t;
}

Time systemNow() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  // Floor division keeps nsec in 0..999999999 even before 1970: -1 ns becomes sec -1, nsec
  // 999999999.
  return timeFromUnix(floorDiv(ns, kNanos), static_cast<int32_t>(ns - floorDiv(ns, kNanos) * kNanos));
}

Time Time::utc() const {
  Time t = *this;
  t.offset = 0;
  return t;
}

Time Time::local() const {
  if (!set) return *this;
  Time t = *this;
  t.offset = localOffsetAt(sec);
  return t;
}

// Adding to an unset time starts from year 1 and yields a set time.
Time Time::addNanos(int64_t ns) const {
  Time t = *this;
  if (!t.set) {
    t.set = true;
    t.sec = kYearOneToUnix;
  }
  // Whole seconds and the carry are split so nsec stays in range: nsec 0.9e9 plus -1.5e9 ns gives
  // sec-1 and nsec 0.4e9.
  const int64_t total = static_cast<int64_t>(t.nsec) + ns % kNanos;
  t.sec += ns / kNanos + floorDiv(total, kNanos);
  t.nsec = static_cast<int32_t>(total - floorDiv(total, kNanos) * kNanos);
  return t;
}

Time Time::truncateToSeconds() const {
  Time t = *this;
  t.nsec = 0;
  return t;
}

bool Time::sameInstant(const Time& o) const {
  if (!set || !o.set) return set == o.set;
  return sec == o.sec && nsec == o.nsec;
}

// Unset counts as year 1 and nanosecond 0, the instant the zero text names.
static int64_t effectiveSec(const Time& t) { return t.set ? t.sec : kYearOneToUnix; }

bool before(const Time& a, const Time& b) {
  const int64_t as = effectiveSec(a), bs = effectiveSec(b);
  if (as != bs) return as < bs;
  return (a.set ? a.nsec : 0) < (b.set ? b.nsec : 0);
}

int64_t nanosBetween(const Time& a, const Time& b) {
  // Times read from files may lie centuries apart, beyond what int64 holds in
  // nanoseconds: the difference saturates instead of wrapping around.
  const __int128 ns = static_cast<__int128>(effectiveSec(a) - effectiveSec(b)) * kNanos +
                      ((a.set ? a.nsec : 0) - (b.set ? b.nsec : 0));
  if (ns > INT64_MAX) return INT64_MAX;
  if (ns < INT64_MIN) return INT64_MIN;
  return static_cast<int64_t>(ns);
}

std::string formatRFC3339Nano(const Time& t) { return format(t, true); }
std::string formatRFC3339(const Time& t) { return format(t, false); }

std::optional<Time> parseRFC3339(std::string_view s) {
  int y, mo, d, h, mi, se;
  // Nineteen characters of date and time plus at least a "Z" or an offset.
  if (s.size() < 20) return std::nullopt;
  if (!digits(s, 0, 4, y) || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' || !digits(s, 8, 2, d) ||
      s[10] != 'T' || !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' ||
      !digits(s, 17, 2, se))
    return std::nullopt;
  if (mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || se > 59) return std::nullopt;
  static const int mdays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // Rejects dates past the month's end, such as 2023-02-29; February 29 passes only in a leap
  // year.
  if (d > mdays[mo - 1] + ((mo == 2 && leap) ? 1 : 0)) return std::nullopt;
  size_t pos = 19;
  int32_t nsec = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t frac = 0;
    int n = 0;
    // Digits past the ninth are read but dropped; the kept ones are then padded, so ".5" becomes
    // 500000000 ns.
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (n < 9) {
        frac = frac * 10 + (s[pos] - '0');
        ++n;
      }
      ++pos;
    }
    if (pos == start) return std::nullopt;
    while (n < 9) {
      frac *= 10;
      ++n;
    }
    nsec = static_cast<int32_t>(frac);
  }
  int32_t offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om))
      return std::nullopt;
    if (oh > 23 || om > 59) return std::nullopt;
    // "+02:00" gives 7200; it is subtracted from sec below, so sec always holds UTC.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  Time t;
  t.sec = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 + mi * 60 + se -
          offset;
  t.nsec = nsec;
  t.offset = offset;
  // Text naming the zero instant, in any offset, comes back as the unset time, so it round-trips
  // with format.
  t.set = !(t.sec == kYearOneToUnix && nsec == 0);
  if (!t.set) return Time{};
  return t;
}

}  // namespace wm
