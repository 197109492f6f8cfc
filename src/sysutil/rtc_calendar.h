// Calendar arithmetic of the real-time clock: ticks (microseconds since 0001-01-01
// 00:00:00 in the proleptic Gregorian calendar) and broken-down date-times, by our own
// day count, so every year converts the same on both builds (the host C library's
// calendar functions refuse years before 1970 or after 3000 on some hosts).
#pragma once
#include "guest_types.h"

inline constexpr u64 RTC_TICKS_PER_SECOND = 1000000;
inline constexpr u64 RTC_TICKS_PER_DAY = 86400ull * RTC_TICKS_PER_SECOND;
inline constexpr i64 RTC_UNIX_EPOCH_SECONDS = 62135596800;  // 0001-01-01 to 1970-01-01
inline constexpr u64 RTC_UNIX_EPOCH_TICK = static_cast<u64>(RTC_UNIX_EPOCH_SECONDS) * RTC_TICKS_PER_SECOND;

// The guest's 16-byte date-time record, in host order.
struct rtc_datetime {
  u16 year, month, day, hour, minute, second;
  u32 microsecond;
};

bool rtc_is_leap(i64 year);
// Days of the month (1-12) in that year; 0 for any other month.
u32 rtc_days_in_month(i64 year, i64 month);
// Days from 0001-01-01 to the given date; month and day outside their ranges carry
// over into the year and month as the host's calendar time does.
i64 rtc_days_from_civil(i64 year, i64 month, i64 day);
// The date-time of a count of seconds since 0001-01-01 (negative: before it), the
// year cut to 16 bits as the guest record holds it.
rtc_datetime rtc_from_seconds(i64 seconds);
// Breaks a tick down as UTC; microsecond := tick mod 10^6.
rtc_datetime rtc_from_tick(u64 tick);
// The tick of a UTC date-time (wrapping like the guest's u64 for years before 1).
u64 rtc_to_tick(const rtc_datetime& dt);
// 0 = Sunday, for a month from 1 to 12.
u32 rtc_day_of_week(i64 year, u32 month, i64 day);
