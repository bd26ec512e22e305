#include "Qel/Time.h"

#include <sys/time.h>
#include <time.h>

namespace Qel {

UtcTime nowUtc() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return UtcTime{static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000};
}

ZonedTime toZoned(UtcTime t) {
  // Whole seconds rounded down, without negating (the most negative count has no negation).
  time_t secs = static_cast<time_t>(t.micros / 1000000 - (t.micros % 1000000 < 0 ? 1 : 0));
  struct tm local;
  localtime_r(&secs, &local);
  ZonedTime z;
  z.utc = t;
  z.offsetSeconds = static_cast<int>(local.tm_gmtoff);
  // glibc gives a numeric text such as "+03" for zones without a name; treat those as
  // having no abbreviation so they print as a sign and four digits.
  std::string abbr = local.tm_zone ? local.tm_zone : "";
  if (!abbr.empty() && (abbr[0] == '+' || abbr[0] == '-')) abbr.clear();
  z.abbreviation = abbr;
  return z;
}

ZonedTime nowZoned() { return toZoned(nowUtc()); }

}  // namespace Qel
