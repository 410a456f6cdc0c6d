// Wall-clock instants as the records carry them: a point in time plus the zone
// offset it is shown in. The zero value is "unset" and is written as
// "0001-01-01T00:00:00Z", the form the state files have always used.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace wm {

struct Time {
  int64_t sec = 0;     // seconds since the Unix epoch
  int32_t nsec = 0;    // 0..999'999'999
  int32_t offset = 0;  // seconds east of UTC that the time is shown in
  bool set = false;    // false: the unset (zero) time

  bool isZero() const { return !set; }
  // Nanoseconds since the epoch; only meaningful for set times.
  int64_t unixNanos() const { return sec * 1'000'000'000LL + nsec; }
  Time utc() const;
  Time local() const;
  Time addNanos(int64_t ns) const;
  Time addSeconds(int64_t s) const { return addNanos(s * 1'000'000'000LL); }
  Time truncateToSeconds() const;
  // Same instant (the zone is ignored); two unset times are equal.
  bool sameInstant(const Time& o) const;
};

bool before(const Time& a, const Time& b);
inline bool after(const Time& a, const Time& b) { return before(b, a); }
// a - b in nanoseconds (unset counts as year 1, like the zero time).
int64_t nanosBetween(const Time& a, const Time& b);

Time timeFromUnix(int64_t sec, int32_t nsec = 0);  // shown in the local zone
Time systemNow();                                   // real clock, local zone
int32_t localOffsetAt(int64_t sec);

// RFC 3339 with up to nine fractional digits, trailing zeros dropped.
std::string formatRFC3339Nano(const Time& t);
// RFC 3339 with whole seconds.
std::string formatRFC3339(const Time& t);
// Parses RFC 3339 (a fractional second is accepted). The zero time parses to unset.
std::optional<Time> parseRFC3339(std::string_view s);

// The time source of a state; tests replace it to move time instead of sleeping.
using Clock = std::function<Time()>;

}  // namespace wm
