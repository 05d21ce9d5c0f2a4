/*
 * Formats and parses UTC times. UnixTimestamp gives whole seconds, and the two layouts split a
 * time into a Civil date and clock through ToCivil. ParseDateTime reads the space-separated layout
 * back with Digits and checks the calendar before building the time.
 */
#include "text/time_format.h"

#include <fmt/format.h>

namespace qcla::text {

using namespace std::chrono;

std::string UnixTimestamp(system_clock::time_point t) {
  // floor, not truncation toward zero, so a time half a second before the epoch gives -1.
  return fmt::format("{}", floor<seconds>(t).time_since_epoch().count());
}

std::string NowTimestamp() { return UnixTimestamp(system_clock::now()); }

namespace {

struct Civil {
  int year;
  unsigned month, day;
  long hour, minute, second;
};

Civil ToCivil(SysSeconds t) {
  // Flooring to days keeps t - day in [0, 24h), so hh_mm_ss sees a nonnegative time of day even
  // before 1970.
  auto day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss hms{t - day};
  return {static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
          static_cast<unsigned>(ymd.day()), static_cast<long>(hms.hours().count()),
          static_cast<long>(hms.minutes().count()), static_cast<long>(hms.seconds().count())};
}

bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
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

std::string FormatDateTime(SysSeconds t) {
  Civil c = ToCivil(t);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour,
                     c.minute, c.second);
}

std::string FormatRfc3339(SysSeconds t) {
  Civil c = ToCivil(t);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", c.year, c.month, c.day, c.hour,
                     c.minute, c.second);
}

std::optional<SysSeconds> ParseDateTime(std::string_view s) {
  int y, mo, d, h, mi, se;
  if (!Digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !Digits(s, 5, 2, mo) ||
      s[7] != '-' || !Digits(s, 8, 2, d) || s[10] != ' ' || !Digits(s, 11, 2, h) ||
      s[13] != ':' || !Digits(s, 14, 2, mi) || s[16] != ':' || !Digits(s, 17, 2, se)) {
    return std::nullopt;
  }
  size_t pos = 19;
  if (pos < s.size() && s[pos] == '.') {
    size_t digits = 0;
    ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9' && digits < 9) ++pos, ++digits;
    if (digits == 0) return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // ok() rejects a date such as day 30 of February, and the clock checks reject second 60.
  if (!ymd.ok() || h > 23 || mi > 59 || se > 59) return std::nullopt;
  return SysSeconds{sys_days{ymd}} + hours{h} + minutes{mi} + seconds{se};
}

}  // namespace qcla::text
