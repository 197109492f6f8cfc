// The real-time clock through guest memory: ticks and date-times both ways, the
// calendar additions, the text formats, the small calendar calls and the missing
// addresses. The python3 and GNU date oracles run in rtc_script_e2e.sh.
#include <gtest/gtest.h>

#include "host/host.h"

#include <string>

#include "guest_kit.h"
#include "sysutil/rtc.h"
#include "sysutil/rtc_calendar.h"

namespace {

// Fixed guest addresses 0x100 bytes apart, far more than the 16 bytes of a date-time or the 8 of a
// tick, so the results do not overlap.
constexpr u32 DT = 0x53000, TICK = 0x53100, OUT = 0x53200, TEXT = 0x53300;
constexpr u32 BAD = RTC_ERROR_INVALID_POINTER;

class Rtc : public testing::Test {
 protected:
  void SetUp() override { kit_guest_space(); }
};

void write_dt(const rtc_datetime& d) {
  // The guest layout is six 16-bit fields at 0 to 10, then the 32-bit microseconds at 12; read_dt
  // uses the same offsets.
  kit_write16(DT, d.year);
  kit_write16(DT + 2, d.month);
  kit_write16(DT + 4, d.day);
  kit_write16(DT + 6, d.hour);
  kit_write16(DT + 8, d.minute);
  kit_write16(DT + 10, d.second);
  kit_write32(DT + 12, d.microsecond);
}

rtc_datetime read_dt() {
  return {kit_read16(DT), kit_read16(DT + 2), kit_read16(DT + 4), kit_read16(DT + 6),
          kit_read16(DT + 8), kit_read16(DT + 10), kit_read32(DT + 12)};
}

// Overwrites both DT and TICK on its way, so a test that keeps a value in TICK must write it again
// after calling this.
u64 tick_of(const rtc_datetime& d) {
  write_dt(d);
  EXPECT_EQ(cellRtcGetTick(DT, TICK), 0u);
  return kit_read64(TICK);
}

// The zone is in minutes, and the tick is UTC. The text is read back from TEXT, 64 characters at
// most.
std::string text_of(u32 (*format)(u32, u32, i32), u64 tick, i32 zone) {
  kit_write64(TICK, tick);
  EXPECT_EQ(format(TEXT, TICK, zone), 0u);
  return kit_read_string(TEXT, 64);
}

TEST_F(Rtc, TicksAndDateTimesConvertBothWaysAcrossTheCalendar) {
  struct row {
    rtc_datetime dt;
    u64 tick;
  } rows[] = {
      {{1, 1, 1, 0, 0, 0, 0}, 0},
      {{1600, 3, 1, 0, 0, 0, 0}, 50464684800000000ull},
      {{1969, 12, 31, 23, 59, 59, 0}, 62135596799000000ull},
      {{1970, 1, 1, 0, 0, 0, 0}, RTC_UNIX_EPOCH_TICK},
      {{2024, 2, 29, 12, 34, 56, 789012}, 63844806896789012ull},
      {{9999, 12, 31, 23, 59, 59, 999999}, 315537897599999999ull},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.tick);
    EXPECT_EQ(tick_of(r.dt), r.tick);
    // The tick comes from the table and not from the call above, so each direction is checked
    // against the same fixed number.
    kit_write64(TICK, r.tick);
    EXPECT_EQ(cellRtcSetTick(DT, TICK), 0u);
    const rtc_datetime back = read_dt();
    EXPECT_EQ(back.year, r.dt.year);
    EXPECT_EQ(back.month, r.dt.month);
    EXPECT_EQ(back.day, r.dt.day);
    EXPECT_EQ(back.hour, r.dt.hour);
    EXPECT_EQ(back.minute, r.dt.minute);
    EXPECT_EQ(back.second, r.dt.second);
    EXPECT_EQ(back.microsecond, r.dt.microsecond);
  }
}

TEST_F(Rtc, TimeTConvertsAtTheUnixEpoch) {
  EXPECT_EQ(cellRtcSetTime_t(TICK, 0), 0u);
  EXPECT_EQ(kit_read64(TICK), 62135596800000000ull);
  EXPECT_EQ(cellRtcGetTime_t(TICK, OUT), 0u);
  EXPECT_EQ(kit_read64(OUT), 0u);
  // Times before 1970 are signed: -1 is the last second of 1969, tick 62135596799000000, and must
  // come back as -1 in all 64 bits.
  EXPECT_EQ(cellRtcSetTime_t(TICK, -1), 0u);
  EXPECT_EQ(cellRtcGetTime_t(TICK, OUT), 0u);
  EXPECT_EQ(kit_read64(OUT), static_cast<u64>(-1));
}

TEST_F(Rtc, MonthAndYearAdditionsKeepTheDayInsideTheMonth) {
  struct row {
    bool years;
    rtc_datetime from;
    i32 count;
    rtc_datetime to;
  } rows[] = {
      {false, {2024, 1, 31, 10, 20, 30, 5}, 1, {2024, 2, 29, 10, 20, 30, 5}},
      {false, {2024, 1, 31, 0, 0, 0, 0}, 13, {2025, 2, 28, 0, 0, 0, 0}},
      {false, {2024, 3, 15, 0, 0, 0, 0}, -14, {2023, 1, 15, 0, 0, 0, 0}},
      {false, {2, 1, 1, 0, 0, 0, 0}, -100, {1, 1, 1, 0, 0, 0, 0}},  // clamped at the first month
      {true, {2024, 2, 29, 7, 0, 0, 9}, 1, {2025, 2, 28, 7, 0, 0, 9}},
      {true, {2024, 2, 29, 0, 0, 0, 0}, 4, {2028, 2, 29, 0, 0, 0, 0}},
      {true, {2024, 6, 1, 0, 0, 0, 0}, -24, {2000, 6, 1, 0, 0, 0, 0}},  // 16 bits: adds 65,512
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.count);
    kit_write64(TICK, tick_of(r.from));
    // The year count is 16 bits wide, so -24 is passed as 65512. 2024 + 65512 = 67536, which wraps
    // at 65536 to the year 2000; the subtraction works through that wrap.
    const u32 rc = r.years ? cellRtcTickAddYears(OUT, TICK, static_cast<u16>(r.count))
                           : cellRtcTickAddMonths(OUT, TICK, r.count);
    EXPECT_EQ(rc, 0u);
    // tick_of runs after the addition and writes DT and TICK but not OUT, so the result is still
    // there to compare.
    EXPECT_EQ(kit_read64(OUT), tick_of(r.to));
  }
}

TEST_F(Rtc, FixedUnitAdditionsWrapLikeTheGuestCounter) {
  const u64 t = tick_of({2024, 2, 28, 23, 0, 0, 0});
  kit_write64(TICK, t);
  struct row {
    // A row sets one of the two pointers: days, hours and minutes take a 32-bit count, seconds and
    // microseconds a 64-bit one.
    u32 (*add32)(u32, u32, i32);
    u32 (*add64)(u32, u32, i64);
    i64 count;
    u64 expect;
  } rows[] = {
      {cellRtcTickAddDays, nullptr, 1, tick_of({2024, 2, 29, 23, 0, 0, 0})},
      {cellRtcTickAddHours, nullptr, 1, tick_of({2024, 2, 29, 0, 0, 0, 0})},
      {cellRtcTickAddMinutes, nullptr, -61, tick_of({2024, 2, 28, 21, 59, 0, 0})},
      {nullptr, cellRtcTickAddSeconds, 3600 * 25, tick_of({2024, 3, 1, 0, 0, 0, 0})},
      {nullptr, cellRtcTickAddMicroseconds, -1, tick_of({2024, 2, 28, 22, 59, 59, 999999})},
  };
  // Building the table called tick_of, which left the last row's expected tick in TICK; the
  // starting tick has to be put back.
  kit_write64(TICK, t);
  for (const row& r : rows) {
    SCOPED_TRACE(r.count);
    EXPECT_EQ(r.add32 ? r.add32(OUT, TICK, static_cast<i32>(r.count)) : r.add64(OUT, TICK, r.count), 0u);
    EXPECT_EQ(kit_read64(OUT), r.expect);
  }
}

TEST_F(Rtc, TextFormats) {
  const u64 t = tick_of({2024, 3, 5, 14, 7, 9, 0});
  EXPECT_EQ(text_of(cellRtcFormatRfc2822, t, 60), "Tue, 05 Mar 2024 15:07:09 +0100");
  // -330 minutes is 5 h 30 min behind: 14:07 UTC becomes 08:37, and the zone is written as hours
  // and minutes, not as the raw count.
  EXPECT_EQ(text_of(cellRtcFormatRfc2822, t, -330), "Tue, 05 Mar 2024 08:37:09 -0530");
  EXPECT_EQ(text_of(cellRtcFormatRfc3339, t, 0), "2024-03-05T14:07:09Z");
  EXPECT_EQ(text_of(cellRtcFormatRfc3339, t, -330), "2024-03-05T08:37:09-05:30");
  // 840 minutes is 14 hours, which carries 14:07 past midnight into the next day.
  EXPECT_EQ(text_of(cellRtcFormatRfc3339, t, 840), "2024-03-06T04:07:09+14:00");
  // A zone that crosses the year before the first one still gives a date; the longest
  // texts are cut to 31 characters.
  EXPECT_EQ(text_of(cellRtcFormatRfc3339, 0, 0), "0001-01-01T00:00:00Z");
  // An ordinary RFC 2822 text is already 31 characters, 26 up to the zone and 5 for it. This zone
  // is 33,333,333 hours and 20 minutes, whose digits no longer fit, so the end is cut.
  EXPECT_EQ(text_of(cellRtcFormatRfc2822, t, 2000000000).size(), 31u);
}

TEST_F(Rtc, DaysInMonthAndDayOfWeek) {
  // 1900 divides by 100 but not by 400 and is no leap year; 2000 is one.
  EXPECT_EQ(cellRtcGetDaysInMonth(1900, 2), 28u);
  EXPECT_EQ(cellRtcGetDaysInMonth(2000, 2), 29u);
  EXPECT_EQ(cellRtcGetDaysInMonth(2024, 4), 30u);
  // A month outside 1 to 12 gives 0 days here, while the day-of-week call answers such a month
  // with an error code.
  EXPECT_EQ(cellRtcGetDaysInMonth(2023, 13), 0u);
  EXPECT_EQ(cellRtcGetDaysInMonth(2023, 0), 0u);
  // Days count from Sunday as 0: January 1, 2000 was a Saturday, so 6.
  EXPECT_EQ(cellRtcGetDayOfWeek(2000, 1, 1), 6u);
  EXPECT_EQ(cellRtcGetDayOfWeek(2024, 3, 5), 2u);
  // A month outside the table answers the missing-argument code instead of reading
  // past it.
  EXPECT_EQ(cellRtcGetDayOfWeek(2024, 13, 1), BAD);
  EXPECT_EQ(cellRtcGetDayOfWeek(2024, 0, 1), BAD);
  EXPECT_EQ(cellRtcGetDayOfWeek(2024, -5, 1), BAD);
}

TEST_F(Rtc, CurrentTimeFollowsTheHostWallClock) {
  std::uint64_t s = 0, ns = 0;
  // The host clock is read first, so the guest's tick should not be earlier.
  host_realtime(&s, &ns);
  ASSERT_EQ(cellRtcGetCurrentTick(TICK), 0u);
  const u64 tick = kit_read64(TICK);
  EXPECT_EQ(tick % 1000, 0u);  // millisecond resolution
  const u64 host_tick = s * 1000000 + RTC_UNIX_EPOCH_TICK;
  // The host time is taken in whole seconds. The limits allow one second backwards and 60
  // forwards, which leaves room for a slow machine.
  EXPECT_GE(tick + 1000000, host_tick);
  EXPECT_LE(tick, host_tick + 60000000);
  ASSERT_EQ(cellRtcGetCurrentClockUtc(DT), 0u);
  const rtc_datetime utc = read_dt();
  // A zone of 1440 minutes is a full day, so the date must differ from UTC whatever the time of
  // day.
  ASSERT_EQ(cellRtcGetCurrentClock(DT, 24 * 60), 0u);
  const rtc_datetime ahead = read_dt();
  // One day on, unless midnight passed between the two reads.
  EXPECT_TRUE(ahead.day != utc.day || ahead.month != utc.month);
  EXPECT_EQ(cellRtcGetCurrentClockLocalTime(DT), 0u);
}

TEST_F(Rtc, LocalConversionsApplyTheOffsetInForceNow) {
  std::int32_t offset = 0;
  ASSERT_TRUE(host_local_offset_seconds(&offset));
  const u64 t = tick_of({2024, 6, 1, 12, 0, 0, 0});
  kit_write64(TICK, t);
  EXPECT_EQ(cellRtcConvertUtcToLocalTime(TICK, OUT), 0u);
  // The offset is widened to 64 bits before the multiplication, as 18,000 s is already
  // 18,000,000,000 microseconds. A negative offset wraps as unsigned, and adding it then
  // subtracts.
  EXPECT_EQ(kit_read64(OUT), t + static_cast<u64>(i64{offset} * 1000000));
  EXPECT_EQ(cellRtcConvertLocalTimeToUtc(TICK, OUT), 0u);
  // The offset is the one in force today, not the one for the June date converted, so both
  // directions use the same number all year round.
  EXPECT_EQ(kit_read64(OUT), t - static_cast<u64>(i64{offset} * 1000000));
}

TEST_F(Rtc, MissingAddressesWriteNothing) {
  // Known values stand in both places before the calls; afterwards they show that a call with one
  // missing address leaves the other one alone.
  kit_write64(OUT, 0x1122334455667788ull);
  kit_write64(TICK, 5);
  // Each call has a single address missing where it takes two, so both sides are checked on their
  // own. The calls run from left to right as the array is built.
  const u32 rcs[] = {
      cellRtcGetCurrentTick(0),        cellRtcGetCurrentClock(0, 0),   cellRtcGetCurrentClockLocalTime(0),
      cellRtcGetCurrentClockUtc(0),    cellRtcGetTime_t(0, OUT),       cellRtcGetTime_t(TICK, 0),
      cellRtcSetTime_t(0, 1),          cellRtcSetTick(0, TICK),        cellRtcSetTick(DT, 0),
      cellRtcGetTick(0, TICK),         cellRtcGetTick(DT, 0),          cellRtcTickAddYears(0, TICK, 1),
      cellRtcTickAddYears(OUT, 0, 1),  cellRtcTickAddMonths(OUT, 0, 1), cellRtcTickAddDays(OUT, 0, 1),
      cellRtcTickAddHours(0, TICK, 1), cellRtcTickAddMinutes(OUT, 0, 1), cellRtcTickAddSeconds(OUT, 0, 1),
      cellRtcTickAddMicroseconds(0, TICK, 1), cellRtcConvertLocalTimeToUtc(0, OUT),
      cellRtcConvertUtcToLocalTime(TICK, 0),  cellRtcFormatRfc2822(0, TICK, 0), cellRtcFormatRfc3339(TEXT, 0, 0),
  };
  for (u32 rc : rcs) EXPECT_EQ(rc, BAD);
  EXPECT_EQ(kit_read64(OUT), 0x1122334455667788ull);
  EXPECT_EQ(kit_read64(TICK), 5u);
}

}  // namespace
