// Qel/Time: wall-clock times as the system stores and prints them.
//
//   UtcTime    microseconds since the Unix epoch, in UTC.
//   ZonedTime  a UTC instant together with the local zone it was read in (offset and
//              abbreviation; an empty abbreviation prints as "+hhmm").
//   Duration   a span of microseconds (printed as seconds with an "s").
//   Clock      an injectable source of UTC time (tests replace it; code takes one where
//              a rule depends on elapsed time).
//
// Thread contract: pure values; `nowUtc` and `nowZoned` may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace Qel {

struct UtcTime {
  int64_t micros = 0;  // since 1970-01-01 00:00:00 UTC
  friend bool operator==(const UtcTime&, const UtcTime&) = default;
  friend auto operator<=>(const UtcTime&, const UtcTime&) = default;
};

struct Duration {
  int64_t micros = 0;
  double milliseconds() const { return static_cast<double>(micros) / 1000.0; }
  friend bool operator==(const Duration&, const Duration&) = default;
  friend auto operator<=>(const Duration&, const Duration&) = default;
};

inline Duration operator-(UtcTime a, UtcTime b) { return Duration{a.micros - b.micros}; }
inline UtcTime operator+(UtcTime a, Duration d) { return UtcTime{a.micros + d.micros}; }

struct ZonedTime {
  UtcTime utc;
  int offsetSeconds = 0;     // local time = utc + offset
  std::string abbreviation;  // e.g. "CET"; empty when the system gives none
  friend bool operator==(const ZonedTime&, const ZonedTime&) = default;
};

UtcTime nowUtc();
// The local time zone as the C library sees it (TZ), at the current instant.
ZonedTime nowZoned();
// The zone in effect at `t` for the process's TZ setting.
ZonedTime toZoned(UtcTime t);

using Clock = std::function<UtcTime()>;
inline Clock systemClock() {
  return [] { return nowUtc(); };
}

}  // namespace Qel
