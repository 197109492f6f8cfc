// Day counts after the civil-from-days method: years are counted from 1 March so that
// the leap day ends a year, and 400-year eras make every step exact integer division.
#include "sysutil/rtc_calendar.h"

namespace {
constexpr u32 k_month_days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
// Must agree with RTC_UNIX_EPOCH_SECONDS: 719162 * 86400 = 62135596800.
constexpr i64 k_days_to_epoch_0001 = 719162;  // 0001-01-01 to 1970-01-01

// C++ division rounds toward zero; this takes one off when there is a remainder and the signs
// differ, so -1 / 400 gives -1. Dates before an era's start depend on it.
i64 floor_div(i64 a, i64 b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
i64 floor_mod(i64 a, i64 b) { return a - floor_div(a, b) * b; }

// Days since 1970-01-01 of a valid date.
i64 days_from_1970(i64 y, i64 m, i64 d) {
  // January and February count as the end of the previous year, so 1 March is day 0 of doy and 1
  // January is day 306.
  y -= m <= 2;
  const i64 era = floor_div(y, 400);
  const i64 yoe = y - era * 400;
  const i64 doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const i64 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}
}  // namespace

bool rtc_is_leap(i64 year) { return year % 400 == 0 || (year % 4 == 0 && year % 100 != 0); }

u32 rtc_days_in_month(i64 year, i64 month) {
  if (month < 1 || month > 12) return 0;
  if (month == 2 && rtc_is_leap(year)) return 29;
  return k_month_days[month - 1];
}

i64 rtc_days_from_civil(i64 year, i64 month, i64 day) {
  const i64 m0 = month - 1;
  // Whole years are carried out of the month first: month 14 of 2023 becomes February 2024, and
  // month 0 becomes December of the year before. The day is added to the 1st as a plain count, so
  // it may have any size.
  year += floor_div(m0, 12);
  return days_from_1970(year, floor_mod(m0, 12) + 1, 1) + (day - 1) + k_days_to_epoch_0001;
}

rtc_datetime rtc_from_seconds(i64 seconds) {
  const i64 days = floor_div(seconds, 86400);
  // Flooring keeps this within 0 to 86399 for negative input too: -1 second is day -1 at 23:59:59.
  const i64 secs = seconds - days * 86400;
  const i64 z = days - k_days_to_epoch_0001 + 719468;
  const i64 era = floor_div(z, 146097);
  const i64 doe = z - era * 146097;
  // The corrections take out the leap days before dividing by 365. On the era's last day, doe
  // 146096, they leave 145999 and so year 399; without the last term it would be 146000 and year
  // 400.
  const i64 yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const i64 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const i64 mp = (5 * doy + 2) / 153;
  const i64 d = doy - (153 * mp + 2) / 5 + 1;
  const i64 m = mp < 10 ? mp + 3 : mp - 9;
  const i64 y = yoe + era * 400 + (m <= 2);
  rtc_datetime dt{};
  dt.year = static_cast<u16>(y);
  dt.month = static_cast<u16>(m);
  dt.day = static_cast<u16>(d);
  dt.hour = static_cast<u16>(secs / 3600);
  dt.minute = static_cast<u16>(secs / 60 % 60);
  dt.second = static_cast<u16>(secs % 60);
  return dt;
}

rtc_datetime rtc_from_tick(u64 tick) {
  rtc_datetime dt = rtc_from_seconds(static_cast<i64>(tick / RTC_TICKS_PER_SECOND));
  dt.microsecond = static_cast<u32>(tick % RTC_TICKS_PER_SECOND);
  return dt;
}

u64 rtc_to_tick(const rtc_datetime& dt) {
  const i64 days = rtc_days_from_civil(dt.year, dt.month, dt.day);
  const i64 seconds = days * 86400 + i64{dt.hour} * 3600 + i64{dt.minute} * 60 + dt.second;
  return static_cast<u64>(seconds) * RTC_TICKS_PER_SECOND + dt.microsecond;
}

u32 rtc_day_of_week(i64 year, u32 month, i64 day) {
  // The table holds each month's weekday shift. January and February use the previous year so that
  // a leap day counts only from March on. For 1970-01-01 the sum is 1969 + 492 - 19 + 4 + 0 + 1 =
  // 2447, and 2447 mod 7 = 4, Thursday.
  static constexpr i64 t[12] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
  const i64 y = month < 3 ? year - 1 : year;
  return static_cast<u32>(floor_mod(y + y / 4 - y / 100 + y / 400 + t[month - 1] + day, 7));
}
