// The real-time-clock library: the wall-clock time and calendar arithmetic on ticks
// (microseconds since 0001-01-01, UTC unless a call says otherwise). Addresses are
// guest addresses; a required address of 0 answers RTC_ERROR_INVALID_POINTER and
// writes nothing.
#pragma once
#include "guest_types.h"

inline constexpr u32 RTC_ERROR_INVALID_POINTER = 0x80010002;

u32 cellRtcGetCurrentTick(u32 tick);
u32 cellRtcGetCurrentClock(u32 datetime, i32 zone_minutes);
u32 cellRtcGetCurrentClockLocalTime(u32 datetime);
u32 cellRtcGetCurrentClockUtc(u32 datetime);
u32 cellRtcGetTime_t(u32 tick, u32 time);
u32 cellRtcSetTime_t(u32 tick, i64 time);
u32 cellRtcSetTick(u32 datetime, u32 tick);
u32 cellRtcGetTick(u32 datetime, u32 tick);
u32 cellRtcTickAddYears(u32 result, u32 tick, u16 years);
u32 cellRtcTickAddMonths(u32 result, u32 tick, i32 months);
u32 cellRtcTickAddDays(u32 result, u32 tick, i32 days);
u32 cellRtcTickAddHours(u32 result, u32 tick, i32 hours);
u32 cellRtcTickAddMinutes(u32 result, u32 tick, i32 minutes);
u32 cellRtcTickAddSeconds(u32 result, u32 tick, i64 seconds);
u32 cellRtcTickAddMicroseconds(u32 result, u32 tick, i64 microseconds);
u32 cellRtcConvertLocalTimeToUtc(u32 tick, u32 result);
u32 cellRtcConvertUtcToLocalTime(u32 tick, u32 result);
u32 cellRtcFormatRfc2822(u32 text, u32 tick, i32 zone_minutes);
u32 cellRtcFormatRfc3339(u32 text, u32 tick, i32 zone_minutes);
// The number of days; 0 for a month outside 1-12.
u32 cellRtcGetDaysInMonth(i32 year, i32 month);
// 0 = Sunday; RTC_ERROR_INVALID_POINTER for a month outside 1-12 (the weekday table
// has twelve entries).
u32 cellRtcGetDayOfWeek(i32 year, i32 month, i32 day);
