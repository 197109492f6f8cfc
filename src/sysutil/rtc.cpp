// The real-time-clock calls: the host wall clock (milliseconds) and local offset, the
// day-count arithmetic of rtc_calendar, and the date-time record in guest memory.
#include "sysutil/rtc.h"

#include <cstdio>
#include <cstdlib>

#include "guest_endian.h"
#include "host/host.h"
#include "ppu/store_protocol.h"
#include "ppu/vm.h"
#include "sysutil/rtc_calendar.h"

namespace {
// This is exactly the RFC 2822 form with a four-digit year: "Thu, 01 Jan 1970 00:00:00 +0000" has
// 31 characters. With the NUL, the guest's buffer receives at most 32 bytes.
constexpr u32 RTC_TEXT_MAX = 31;  // the formatted text's longest length, NUL not counted
// Indexed by rtc_day_of_week, so Sunday must stay first.
constexpr const char* k_day_names[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* k_month_names[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

u64 read_tick(u32 ea) { return be_load64(vm_ptr(ea)); }

u64 current_tick() {
  std::uint64_t seconds = 0, nanoseconds = 0;
  host_realtime(&seconds, &nanoseconds);
  // The two divisions cut the time to whole milliseconds and then express it in microseconds:
  // 123456789 ns becomes 123 ms and adds 123000 ticks. The epoch term moves the count from 1970 to
  // year 1.
  return seconds * RTC_TICKS_PER_SECOND + nanoseconds / 1000000 * 1000 + RTC_UNIX_EPOCH_TICK;
}

// The offset in force now, applied to any tick (0 when the host cannot tell).
i64 local_offset_ticks() {
  std::int32_t seconds = 0;
  if (!host_local_offset_seconds(&seconds)) return 0;
  // The result is signed, negative when local time is behind UTC. Callers cast it to u64 and add
  // or subtract it, and the modulo-2^64 arithmetic gives the right tick either way.
  return static_cast<i64>(seconds) * static_cast<i64>(RTC_TICKS_PER_SECOND);
}

// The record holds six big-endian 16-bit fields at offsets 0 to 10 and a 32-bit one at 12, 16
// bytes in all. Field values are not checked here; rtc_to_tick carries those out of range into the
// larger units.
rtc_datetime read_datetime(u32 ea) {
  const u8* p = vm_ptr(ea);
  return {be_load16(p), be_load16(p + 2), be_load16(p + 4), be_load16(p + 6),
          be_load16(p + 8), be_load16(p + 10), be_load32(p + 12)};
}

// The offsets mirror read_datetime, so a change to one needs the same change in the other.
void store_datetime(u32 ea, const rtc_datetime& dt) {
  vm_store16_hle(ea, dt.year);
  vm_store16_hle(ea + 2, dt.month);
  vm_store16_hle(ea + 4, dt.day);
  vm_store16_hle(ea + 6, dt.hour);
  vm_store16_hle(ea + 8, dt.minute);
  vm_store16_hle(ea + 10, dt.second);
  vm_store32_hle(ea + 12, dt.microsecond);
}

// Shared by the fixed-length units; years and months vary in length and go through the calendar
// instead. A negative count works by unsigned wrap: -1 day becomes 2^64 - 86400000000, and adding
// that takes one day off. The tick is read before the store, so result and tick may be the same
// address.
u32 add_ticks(u32 result, u32 tick, i64 count, u64 unit) {
  if (result == 0 || tick == 0) return RTC_ERROR_INVALID_POINTER;
  vm_store64_hle(result, read_tick(tick) + static_cast<u64>(count) * unit);
  return 0;
}

// The text and its NUL into guest memory; bytes past the top of the guest space are
// dropped.
void store_text(u32 ea, const char* text) {
  // The address counts in 64 bits so that it can pass 0xFFFFFFFF and end the loop; a u32 would
  // wrap to 0 and go on writing at the bottom of guest memory.
  for (u64 i = 0, a = ea; a <= 0xFFFFFFFFull; i++, a++) {
    vm_store8_hle(static_cast<u32>(a), static_cast<u8>(text[i]));
    if (text[i] == '\0') break;
  }
}

// The broken-down time of a tick moved by zone minutes, for the text formats.
rtc_datetime zoned(u64 tick, i32 zone_minutes) {
  // The shift is made in signed seconds, so a zone west of UTC at the very start of the range goes
  // below zero rather than wrapping: tick 0 with zone -60 becomes -3600 s, 23:00 on the day before
  // 0001-01-01. The fraction of a second is dropped, as neither text format prints it.
  return rtc_from_seconds(static_cast<i64>(tick / RTC_TICKS_PER_SECOND) + i64{zone_minutes} * 60);
}
}  // namespace

u32 cellRtcGetCurrentTick(u32 tick) {
  if (tick == 0) return RTC_ERROR_INVALID_POINTER;
  vm_store64_hle(tick, current_tick());
  return 0;
}

u32 cellRtcGetCurrentClock(u32 datetime, i32 zone_minutes) {
  if (datetime == 0) return RTC_ERROR_INVALID_POINTER;
  // The minutes are widened before the multiplication, because 36 minutes already make 2160000000
  // microseconds, more than an i32 holds.
  store_datetime(datetime, rtc_from_tick(current_tick() + static_cast<u64>(i64{zone_minutes} * 60000000)));
  return 0;
}

u32 cellRtcGetCurrentClockLocalTime(u32 datetime) {
  if (datetime == 0) return RTC_ERROR_INVALID_POINTER;
  store_datetime(datetime, rtc_from_tick(current_tick() + static_cast<u64>(local_offset_ticks())));
  return 0;
}

u32 cellRtcGetCurrentClockUtc(u32 datetime) {
  if (datetime == 0) return RTC_ERROR_INVALID_POINTER;
  store_datetime(datetime, rtc_from_tick(current_tick()));
  return 0;
}

u32 cellRtcGetTime_t(u32 tick, u32 time) {
  if (tick == 0 || time == 0) return RTC_ERROR_INVALID_POINTER;
  // The tick is divided while unsigned and the epoch subtracted while signed, so times before 1970
  // come out negative: tick 0 gives -62135596800.
  const i64 seconds = static_cast<i64>(read_tick(tick) / RTC_TICKS_PER_SECOND) - RTC_UNIX_EPOCH_SECONDS;
  vm_store64_hle(time, static_cast<u64>(seconds));
  return 0;
}

u32 cellRtcSetTime_t(u32 tick, i64 time) {
  if (tick == 0) return RTC_ERROR_INVALID_POINTER;
  // Negative times rely on unsigned wrap: -1 lands one second before the 1970 tick.
  vm_store64_hle(tick, static_cast<u64>(time) * RTC_TICKS_PER_SECOND + RTC_UNIX_EPOCH_TICK);
  return 0;
}

u32 cellRtcSetTick(u32 datetime, u32 tick) {
  if (datetime == 0 || tick == 0) return RTC_ERROR_INVALID_POINTER;
  store_datetime(datetime, rtc_from_tick(read_tick(tick)));
  return 0;
}

u32 cellRtcGetTick(u32 datetime, u32 tick) {
  if (datetime == 0 || tick == 0) return RTC_ERROR_INVALID_POINTER;
  vm_store64_hle(tick, rtc_to_tick(read_datetime(datetime)));
  return 0;
}

u32 cellRtcTickAddYears(u32 result, u32 tick, u16 years) {
  if (result == 0 || tick == 0) return RTC_ERROR_INVALID_POINTER;
  rtc_datetime dt = rtc_from_tick(read_tick(tick));
  dt.year = static_cast<u16>(dt.year + years);
  // 29 February moved to a common year becomes the 28th, so 2024-02-29 plus 1 year is 2025-02-28.
  // Left at 29, the day would carry over to 1 March in rtc_to_tick.
  if (dt.month == 2 && dt.day == 29 && !rtc_is_leap(dt.year)) dt.day = 28;
  vm_store64_hle(result, rtc_to_tick(dt));
  return 0;
}

u32 cellRtcTickAddMonths(u32 result, u32 tick, i32 months) {
  if (result == 0 || tick == 0) return RTC_ERROR_INVALID_POINTER;
  rtc_datetime dt = rtc_from_tick(read_tick(tick));
  // Months are counted from January of year 1 as month 0, hence the 13: 12 for the year and 1 for
  // the month. 2024-01-31 plus 1 month gives 24277, which is 2023 * 12 + 1 and so February 2024;
  // the day is then cut to 29.
  i64 m = i64{dt.year} * 12 + dt.month + months - 13;
  // A move to before year 1 stops at January of year 1, with the day and time of day kept.
  if (m < 0) m = 0;
  dt.year = static_cast<u16>(m / 12 + 1);
  dt.month = static_cast<u16>(m % 12 + 1);
  const u32 length = rtc_days_in_month(dt.year, dt.month);
  if (dt.day > length) dt.day = static_cast<u16>(length);
  vm_store64_hle(result, rtc_to_tick(dt));
  return 0;
}

// These wrappers differ only in the unit, which is the number of microseconds in one step; the
// null checks are in add_ticks.
u32 cellRtcTickAddDays(u32 result, u32 tick, i32 days) { return add_ticks(result, tick, days, RTC_TICKS_PER_DAY); }
u32 cellRtcTickAddHours(u32 result, u32 tick, i32 hours) { return add_ticks(result, tick, hours, 3600000000ull); }
u32 cellRtcTickAddMinutes(u32 result, u32 tick, i32 minutes) { return add_ticks(result, tick, minutes, 60000000ull); }
u32 cellRtcTickAddSeconds(u32 result, u32 tick, i64 seconds) {
  return add_ticks(result, tick, seconds, RTC_TICKS_PER_SECOND);
}
u32 cellRtcTickAddMicroseconds(u32 result, u32 tick, i64 microseconds) {
  return add_ticks(result, tick, microseconds, 1);
}

u32 cellRtcConvertLocalTimeToUtc(u32 tick, u32 result) {
  if (tick == 0 || result == 0) return RTC_ERROR_INVALID_POINTER;
  // This and the opposite call undo each other as long as the host's offset stays the same between
  // them. Here the source tick is the first argument and the result the second, the reverse of the
  // TickAdd calls.
  vm_store64_hle(result, read_tick(tick) - static_cast<u64>(local_offset_ticks()));
  return 0;
}

u32 cellRtcConvertUtcToLocalTime(u32 tick, u32 result) {
  if (tick == 0 || result == 0) return RTC_ERROR_INVALID_POINTER;
  vm_store64_hle(result, read_tick(tick) + static_cast<u64>(local_offset_ticks()));
  return 0;
}

u32 cellRtcFormatRfc2822(u32 text, u32 tick, i32 zone_minutes) {
  if (text == 0 || tick == 0) return RTC_ERROR_INVALID_POINTER;
  const rtc_datetime dt = zoned(read_tick(tick), zone_minutes);
  // The sign is printed separately, so the parts are taken from the absolute value: -330 gives 5
  // and 30 and prints "-0530". Widening first keeps the negation of the smallest i32 from
  // overflowing.
  const int zone_h = static_cast<int>(std::llabs(i64{zone_minutes}) / 60);
  const int zone_m = static_cast<int>(std::llabs(i64{zone_minutes}) % 60);
  char s[128];  // roomy for any field values; cut to the guest's length below
  std::snprintf(s, sizeof s, "%s, %02d %s %04d %02d:%02d:%02d %c%02d%02d",
                k_day_names[rtc_day_of_week(dt.year, dt.month, dt.day)], dt.day, k_month_names[dt.month - 1], dt.year,
                dt.hour, dt.minute, dt.second, zone_minutes < 0 ? '-' : '+', zone_h, zone_m);
  // The cut matters when a field outgrows its width: a five-digit year makes 32 characters, and
  // the last zone digit is dropped.
  s[RTC_TEXT_MAX] = '\0';
  store_text(text, s);
  return 0;
}

u32 cellRtcFormatRfc3339(u32 text, u32 tick, i32 zone_minutes) {
  if (text == 0 || tick == 0) return RTC_ERROR_INVALID_POINTER;
  const rtc_datetime dt = zoned(read_tick(tick), zone_minutes);
  const int zone_h = static_cast<int>(std::llabs(i64{zone_minutes}) / 60);
  const int zone_m = static_cast<int>(std::llabs(i64{zone_minutes}) % 60);
  char s[128];  // roomy for any field values; cut to the guest's length below
  // UTC is written as a plain "Z", 20 characters for a four-digit year; other zones take the
  // signed "+hh:mm" form, 25 characters.
  if (zone_minutes == 0) {
    std::snprintf(s, sizeof s, "%04d-%02d-%02dT%02d:%02d:%02dZ", dt.year, dt.month, dt.day, dt.hour, dt.minute,
                  dt.second);
  } else {
    std::snprintf(s, sizeof s, "%04d-%02d-%02dT%02d:%02d:%02d%c%02d:%02d", dt.year, dt.month, dt.day, dt.hour,
                  dt.minute, dt.second, zone_minutes < 0 ? '-' : '+', zone_h, zone_m);
  }
  s[RTC_TEXT_MAX] = '\0';
  store_text(text, s);
  return 0;
}

u32 cellRtcGetDaysInMonth(i32 year, i32 month) { return rtc_days_in_month(year, month); }

u32 cellRtcGetDayOfWeek(i32 year, i32 month, i32 day) {
  // The month is tested while still signed, before the cast, because rtc_day_of_week indexes its
  // table unchecked. The day is not limited: day 0 gives the weekday before the 1st.
  if (month < 1 || month > 12) return RTC_ERROR_INVALID_POINTER;
  return rtc_day_of_week(year, static_cast<u32>(month), day);
}
