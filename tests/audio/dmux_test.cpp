// The demultiplexer library as a game drives it: records and their limits, SetStream's
// AU on every enabled ES with its time stamps and random-access flag, discontinuities
// by the low byte only, resets, flushes, both callbacks with their arguments, a
// callback that disables a later ES, and the guest AU record GetAu and PeekAu refresh.
#include "media_test_util.h"

#include "dmux_au_record.h"

namespace {

using Dmux = Media;

constexpr u32 TYPE = MEDIA_VARS + 0x100;     // the stream type structure
constexpr u32 FILTER = MEDIA_VARS + 0x110;   // the ES filter id {major, minor}
// Two different addresses, so the recorded `opd` tells the demultiplexer's callback from an ES's.
constexpr u32 FN = 0x00F00000, ES_FN = 0x00F00010;
// `ARG` fills all 64 bits, so a callback argument cut to 32 bits would not match.
constexpr u64 ARG = 0x1122334455667788ull, ES_ARG = 0xCAFE0003;

// Opens a demultiplexer and returns its handle. The output is preset to 0xDEAD because handle 0 is
// valid: a call that wrote nothing would otherwise pass for it.
u32 open(u64 callback = 0) {
  kit_write32(TYPE, 5);
  kit_write32(MEDIA_VARS, 0xDEAD);
  EXPECT_EQ(cellDmuxOpen(TYPE, 0, callback, ARG, MEDIA_VARS), 0u);
  return kit_read32(MEDIA_VARS);
}

// Enables an ES and returns its number, read from its own output word beside the one `open()`
// uses. The default major 0xE0 is the 224 in the log lines.
u32 enable(u32 dmux, u64 callback = 0, u32 major = 0xE0) {
  kit_write32(FILTER, major);
  kit_write32(FILTER + 4, 7);
  kit_write32(MEDIA_VARS + 4, 0xDEAD);
  EXPECT_EQ(cellDmuxEnableEs(dmux, FILTER, 0, callback, ES_ARG, MEDIA_VARS + 4), 0u);
  return kit_read32(MEDIA_VARS + 4);
}

// GetAu's record of `es`: {pts, random access}, after checking where it lies.
struct au_seen {
  // The call's return code; when it is not 0 the other two fields are just zeros.
  u32 result;
  u64 pts;
  u32 random_access;
};
// Leaves the record's address at MEDIA_VARS + 8, where a caller can read it to check further
// fields.
au_seen get_au(u32 es) {
  kit_write32(MEDIA_VARS + 8, 0);
  kit_write32(MEDIA_VARS + 12, 0);
  const u32 r = cellDmuxGetAu(es, MEDIA_VARS + 8, MEDIA_VARS + 12);
  if (r != 0) return {r, 0, 0};
  const u32 rec = kit_read32(MEDIA_VARS + 8);
  // Each ES has its own fixed record, found by its number, so AUs of different ESs do not
  // overwrite each other.
  EXPECT_EQ(rec, gcm_driver_area_base + DMUX_AU_RECORD_OFFSET + es * DMUX_AU_RECORD_SIZE);
  EXPECT_EQ(kit_read32(MEDIA_VARS + 12), 1u);
  EXPECT_EQ(kit_read64(rec + DMUX_AU_RECORD_DTS), kit_read64(rec + DMUX_AU_RECORD_PTS));
  return {r, kit_read64(rec + DMUX_AU_RECORD_PTS), kit_read32(rec + DMUX_AU_RECORD_RANDOM_ACCESS)};
}

TEST_F(Dmux, RecordsHaveTheirLimits) {
  testing::internal::CaptureStdout();
  for (u32 i = 0; i < DMUX_HANDLES; ++i) EXPECT_EQ(open(), i);
  EXPECT_EQ(cellDmuxOpen(TYPE, 0, 0, 0, MEDIA_VARS), CELL_DMUX_ERROR_BUSY);
  // All handles are taken here, yet the answer is ARG and not BUSY: the addresses are checked
  // before a free record is looked for.
  EXPECT_EQ(cellDmuxOpen(TYPE, 0, 0, 0, 0), CELL_DMUX_ERROR_ARG);
  EXPECT_EQ(cellDmuxOpen(0, 0, 0, 0, MEDIA_VARS), CELL_DMUX_ERROR_ARG);
  // The ESs are split between demultiplexers 0 and 1, which shows that the limit is shared by them
  // and not counted for each.
  for (u32 i = 0; i < DMUX_ES_MAX; ++i) EXPECT_EQ(enable(i % 2), i);
  EXPECT_EQ(cellDmuxEnableEs(0, FILTER, 0, 0, 0, MEDIA_VARS), CELL_DMUX_ERROR_BUSY);
  EXPECT_EQ(cellDmuxDisableEs(5), 0u);
  EXPECT_EQ(enable(3), 5u) << "the lowest free ES";
  // Enabling ES 5 again has filled the table, so ARG here also shows that the arguments are
  // checked before the free records.
  EXPECT_EQ(cellDmuxEnableEs(0, 0, 0, 0, 0, MEDIA_VARS), CELL_DMUX_ERROR_ARG);
  EXPECT_EQ(cellDmuxEnableEs(0, FILTER, 0, 0, 0, 0), CELL_DMUX_ERROR_ARG);
  EXPECT_EQ(cellDmuxEnableEs(8, FILTER, 0, 0, 0, MEDIA_VARS), CELL_DMUX_ERROR_ARG);
  EXPECT_EQ(cellDmuxClose(7), 0u);
  EXPECT_EQ(cellDmuxEnableEs(7, FILTER, 0, 0, 0, MEDIA_VARS), CELL_DMUX_ERROR_ARG) << "a closed demultiplexer";
  // 7 was closed just above and 8 is past the last handle; both must be refused alike.
  for (u32 bad : {7u, 8u}) {
    EXPECT_EQ(cellDmuxClose(bad), CELL_DMUX_ERROR_ARG) << bad;
    EXPECT_EQ(cellDmuxSetStream(bad, 0x1000, 16, 0, 0), CELL_DMUX_ERROR_ARG) << bad;
    EXPECT_EQ(cellDmuxResetStream(bad), CELL_DMUX_ERROR_ARG) << bad;
  }
  for (u32 bad : {16u, 99u}) {
    EXPECT_EQ(cellDmuxDisableEs(bad), CELL_DMUX_ERROR_ARG) << bad;
    EXPECT_EQ(cellDmuxGetAu(bad, 0, 0), CELL_DMUX_ERROR_ARG) << bad;
    EXPECT_EQ(cellDmuxPeekAu(bad, 0, 0), CELL_DMUX_ERROR_ARG) << bad;
    EXPECT_EQ(cellDmuxReleaseAu(bad), CELL_DMUX_ERROR_ARG) << bad;
    EXPECT_EQ(cellDmuxFlushEs(bad), CELL_DMUX_ERROR_ARG) << bad;
  }
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_HAS(out, "[cellDmux] Open(streamType=5)\n[cellDmux] Open -> handle=7\n");
  // From the Open with type address 0: the line is printed before the refusal, with 0 for the
  // type. EnableEs with filter address 0 likewise prints major and minor 0.
  EXPECT_HAS(out, "[cellDmux] Open(streamType=0)\n");
  EXPECT_HAS(out, "[cellDmux] EnableEs(dmux=1, major=224, minor=7)\n");
  EXPECT_HAS(out, "[cellDmux] EnableEs(dmux=0, major=0, minor=0)\n");
  EXPECT_HAS(out, "[cellDmux] DisableEs(es=5)\n");
}

TEST_F(Dmux, SetStreamGivesEachEnabledEsOneAuWithSyntheticTimeStamps) {
  testing::internal::CaptureStdout();
  const u32 d = open(), other = open();
  const u32 a = enable(d), b = enable(d), elsewhere = enable(other);
  EXPECT_EQ(get_au(a).result, CELL_DMUX_ERROR_EMPTY);
  // {discontinuity argument, pts, random access} of each SetStream in turn.
  const struct {
    // Only the low byte counts: 0x100 has a zero low byte, so the time stamp runs on from 3003 to
    // 6006, while 0x1FF has 0xFF there and starts again at 0 with random access set.
    u32 discontinuity;
    u64 pts;
    u32 random_access;
  } rows[] = {{0, 0, 1}, {0, 3003, 0}, {0, 6006, 0}, {1, 0, 1}, {0, 3003, 0}, {0x100, 6006, 0}, {0x1FF, 0, 1}};
  u32 n = 0;
  for (const auto& r : rows) {
    // Address, size and user data all change with `n`, so a record left from the previous
    // SetStream would be noticed.
    const u32 addr = 0x1000 + n * 0x100;
    // The AUs are not released between rounds, so each SetStream replaces one that is still
    // present.
    ASSERT_EQ(cellDmuxSetStream(d, addr, 0x80 + n, r.discontinuity, 0xAB00 + n), 0u);
    for (u32 es : {a, b}) {
      const au_seen seen = get_au(es);
      ASSERT_EQ(seen.result, 0u);
      EXPECT_EQ(seen.pts, r.pts) << "set " << n << " es " << es;
      EXPECT_EQ(seen.random_access, r.random_access) << "set " << n << " es " << es;
      const u32 rec = kit_read32(MEDIA_VARS + 8);
      EXPECT_EQ(kit_read32(rec + DMUX_AU_RECORD_ADDR), addr);
      EXPECT_EQ(kit_read32(rec + DMUX_AU_RECORD_AU_SIZE), 0x80 + n);
      EXPECT_EQ(kit_read64(rec + DMUX_AU_RECORD_USER_DATA), 0xAB00u + n);
      // The words from 0x24 to the end of the record must read zero.
      for (u32 off = 0x24; off < DMUX_AU_RECORD_SIZE; off += 4) EXPECT_EQ(kit_read32(rec + off), 0u) << off;
    }
    ++n;
  }
  EXPECT_EQ(get_au(elsewhere).result, CELL_DMUX_ERROR_EMPTY) << "an ES of another demultiplexer";
  // GetAu and PeekAu leave the AU present; ReleaseAu, FlushEs and ResetStream take it.
  EXPECT_EQ(cellDmuxPeekAu(a, 0, 0), 0u);
  // Address 0 for both outputs is accepted, here and in PeekAu, as long as the ES holds an AU.
  EXPECT_EQ(cellDmuxGetAu(a, 0, 0), 0u);
  EXPECT_EQ(cellDmuxReleaseAu(a), 0u);
  EXPECT_EQ(get_au(a).result, CELL_DMUX_ERROR_EMPTY);
  EXPECT_EQ(get_au(b).result, 0u);
  EXPECT_EQ(cellDmuxFlushEs(b), 0u);
  EXPECT_EQ(get_au(b).result, CELL_DMUX_ERROR_EMPTY);
  // Both ESs were emptied above, so without a new AU the EMPTY after the reset would prove
  // nothing.
  ASSERT_EQ(cellDmuxSetStream(d, 0x1000, 16, 0, 0), 0u);
  EXPECT_EQ(cellDmuxResetStream(d), 0u);
  EXPECT_EQ(get_au(a).result, CELL_DMUX_ERROR_EMPTY);
  EXPECT_EQ(cellDmux_handles[d].stream_addr, 0u);
  ASSERT_EQ(cellDmuxSetStream(d, 0x1000, 16, 0, 0), 0u);
  // The last row left the count at 0 and the next SetStream took it to 3003, so without the reset
  // this would be 6006.
  EXPECT_EQ(get_au(a).pts, 0u) << "a reset starts the count again";
  EXPECT_EQ(get_au(a).random_access, 1u);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_HAS(out, "[cellDmux] SetStream(handle=0, addr=0x1100, size=129, discont=0)\n");
  // The seventh set: address 0x1000 + 6 * 0x100, size 0x80 + 6 = 134, and 0x1FF printed as its low
  // byte, 255.
  EXPECT_HAS(out, "[cellDmux] SetStream(handle=0, addr=0x1600, size=134, discont=255)\n");
  EXPECT_HAS(out, "[cellDmux] ES 1: AU_FOUND (addr=0x1200, size=130, pts=6006)\n");
  EXPECT_HAS(out, "[cellDmux] ResetStream(handle=0)\n");
  EXPECT_HAS(out, "[cellDmux] FlushEs(es=1)\n");
}

TEST_F(Dmux, ClosingDisablesTheEssOfItsDemultiplexer) {
  testing::internal::CaptureStdout();
  const u32 d = open(), other = open();
  // `kept` is enabled between the other two, so Close has to pass over an ES that is not its own
  // and still reach `b`.
  const u32 a = enable(d), kept = enable(other), b = enable(d);
  EXPECT_EQ(cellDmuxClose(d), 0u);
  EXPECT_EQ(cellDmuxDisableEs(a), CELL_DMUX_ERROR_ARG);
  EXPECT_EQ(cellDmuxDisableEs(b), CELL_DMUX_ERROR_ARG);
  EXPECT_EQ(cellDmuxDisableEs(kept), 0u);
  EXPECT_EQ(cellDmuxSetStream(d, 0x1000, 16, 0, 0), CELL_DMUX_ERROR_ARG);
  // Ends the capture and drops the text; googletest allows only one stdout capture at a time.
  testing::internal::GetCapturedStdout();
}

TEST_F(Dmux, CallbacksCarryTheirHandlesMessagesAndArguments) {
  testing::internal::CaptureStdout();
  const u32 d = open(FN);
  // `quiet` has no callback and sits between the two that do: it must cause no call, for its AU or
  // its flush, and must not keep `b` from getting its own.
  const u32 a = enable(d, ES_FN), quiet = enable(d), b = enable(d, ES_FN);
  ASSERT_EQ(cellDmuxSetStream(d, 0x1000, 16, 0, 0), 0u);
  ASSERT_EQ(cellDmuxFlushEs(b), 0u);
  ASSERT_EQ(cellDmuxFlushEs(quiet), 0u);
  const struct {
    u32 opd;
    // The arguments in registers r3 to r7. An ES callback gets its own argument in r7, the
    // demultiplexer's callback in r6. The order is part of the check: the ESs in turn, then the
    // demultiplexer, then the flush.
    u64 a[5];
  } want[] = {
      {ES_FN, {d, a, DMUX_MSG_AU_FOUND, 0, ES_ARG}},
      {ES_FN, {d, b, DMUX_MSG_AU_FOUND, 0, ES_ARG}},
      {FN, {d, 0, 0, ARG, 0}},
      {ES_FN, {d, b, DMUX_MSG_FLUSH_DONE, 0, ES_ARG}},
  };
  // Stops the case on a wrong count, since the loop below indexes the recorded calls by the rows
  // of `want`.
  ASSERT_EQ(calls().size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(calls()[i].opd, want[i].opd) << i;
    for (u32 k = 0; k < 5; ++k) EXPECT_EQ(calls()[i].a[k], want[i].a[k]) << i << " r" << k + 3;
  }
  // A callback that disables a later ES: that ES gets no AU from this SetStream.
  calls().clear();
  // `a` comes before `b`, so its AU message disables `b` while SetStream is still going through
  // the ESs. SetStream must therefore look at each ES again when it reaches it, not rely on a list
  // made beforehand.
  media_recorder::get().on_call = [b](const media_call& c) {
    if (c.a[2] == DMUX_MSG_AU_FOUND && c.a[1] != b) cellDmuxDisableEs(b);
  };
  ASSERT_EQ(cellDmuxSetStream(d, 0x2000, 16, 0, 0), 0u);
  // `quiet` makes no call and `b` is skipped; had `b` still been served there would be three.
  EXPECT_EQ(calls().size(), 2u) << "a's AU and the demultiplexer's message";
  EXPECT_EQ(cellDmux_ess[b].in_use, 0u);
  EXPECT_EQ(cellDmux_ess[b].au_present, 0u);
  testing::internal::GetCapturedStdout();
}

}  // namespace
