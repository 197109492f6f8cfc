// SPURS event flags through the firmware registry: the set-and-wake rule over the wait
// slots SPU tasks fill (AND and OR slots, a mask-0 slot, the pend skip, both clear
// modes) and the signal of each completed task, PPU waits released by a set from another
// thread or by an SPU's atomic put on the flag's line, TryWait, the slot table's limits,
// and a second initialisation while a PPU thread waits.
#include <thread>

#include "spu/spu_channels.h"
#include "spurs_taskset_test_util.h"

namespace {

using SpursEventFlag = SpursTasksetTest;

// Wait and TryWait read the wanted bits from this halfword and write the received bits back to it,
// so it is set again before a call that needs a fresh pattern. It lies apart from T_OUT, where
// GetDirection writes.
constexpr u32 PATTERN = T_OUT + 0x100;

// A flag object is 128 bytes, so each k gets a line of its own, aligned as Initialize demands.
u32 flag_at(u32 k) { return T_FLAG + 0x80 * k; }

// ASSERT_EQ leaves only this helper when it fails: the failure is recorded, but the calling test
// goes on.
void init_flag(u32 flag, u32 clear_mode, u32 direction = 0, u32 taskset = T_TS) {
  ASSERT_EQ(spurs_call("cellSpursEventFlagInitialize", {taskset, flag, clear_mode, direction}), 0u);
}

// A wait slot as an SPU task fills it.
void wait_slot(u32 flag, u32 j, u16 mask, bool and_mode, u8 task) {
  // Slot j is bit 0x8000 >> j in the flag's halfwords: slot 0 is 0x8000 and slot 3 is 0x1000. The
  // other slots' bits are kept.
  kit_write16(flag + EF_USED, static_cast<u16>(kit_read16(flag + EF_USED) | (0x8000 >> j)));
  const u16 mode = kit_read16(flag + EF_MODE);
  // The OR case clears the bit explicitly, so a slot filled before as an AND slot does not keep
  // that mode.
  kit_write16(flag + EF_MODE, static_cast<u16>(and_mode ? mode | (0x8000 >> j) : mode & ~(0x8000 >> j)));
  kit_write16(flag + EF_WAIT_MASKS + 2 * j, mask);
  kit_write8(flag + EF_TASK_IDS + j, task);
}

TEST_F(SpursEventFlag, InitializeWritesTheObject) {
  // Filled with ones first, so that a zero read back below was written by Initialize and is not
  // left over from fresh memory.
  for (u32 off = 0; off < 128; off += 4) kit_write32(flag_at(0) + off, 0xFFFFFFFF);
  testing::internal::CaptureStdout();
  // This form takes one more argument in front of the taskset. Both log lines are expected, its
  // own and that of the plain call.
  ASSERT_EQ(spurs_call("_cellSpursEventFlagInitialize", {0, T_TS, flag_at(0), 1, 2}), 0u);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[cellSpurs] _EventFlagInitialize(clearMode=1, dir=2)"), std::string::npos) << out;
  EXPECT_NE(out.find("[cellSpurs] EventFlagInitialize(clearMode=1, direction=2) flagEA=0x10390000 taskset=0x10200000"),
            std::string::npos) << out;
  EXPECT_EQ(kit_read32(flag_at(0)), 0u);
  EXPECT_EQ(kit_read8(flag_at(0) + EF_DIRECTION), 2u);
  EXPECT_EQ(kit_read8(flag_at(0) + EF_CLEAR_MODE), 1u);
  EXPECT_EQ(kit_read64(flag_at(0) + EF_TASKSET), T_TS);
  EXPECT_EQ(kit_read64(flag_at(0) + 0x78), 0u);
  EXPECT_TRUE(spurs_ef_has_slot(flag_at(0)));
  ASSERT_EQ(spurs_call("cellSpursEventFlagGetDirection", {flag_at(0), T_OUT}), 0u);
  EXPECT_EQ(kit_read32(T_OUT), 2u);

  struct row {
    const char* name;
    std::initializer_list<u64> args;
    u32 result;
  };
  // Address 0 gives 0x80410911, whether it stands for the flag, the pattern or the output. A flag
  // 8 bytes off its 128-byte boundary gives 0x80410910. Attach and Detach succeed on a valid flag,
  // and _cellSpursSendSignal returns 0 even for taskset 0.
  const row rows[] = {
      {"cellSpursEventFlagInitialize", {T_TS, 0, 0, 0}, 0x80410911},
      {"cellSpursEventFlagInitialize", {T_TS, flag_at(1) + 8, 0, 0}, 0x80410910},
      {"_cellSpursEventFlagInitialize", {0, T_TS, 0, 0, 0}, 0x80410911},
      {"cellSpursEventFlagSet", {0, 1}, 0x80410911},
      {"cellSpursEventFlagWait", {0, PATTERN, 1}, 0x80410911},
      {"cellSpursEventFlagWait", {flag_at(0), 0, 1}, 0x80410911},
      {"cellSpursEventFlagTryWait", {flag_at(0), 0, 1}, 0x80410911},
      {"cellSpursEventFlagClear", {0, 1}, 0x80410911},
      {"cellSpursEventFlagGetDirection", {0, T_OUT}, 0x80410911},
      {"cellSpursEventFlagGetDirection", {flag_at(0), 0}, 0x80410911},
      {"cellSpursEventFlagAttachLv2EventQueue", {0}, 0x80410911},
      {"cellSpursEventFlagAttachLv2EventQueue", {flag_at(0)}, 0},
      {"cellSpursEventFlagDetachLv2EventQueue", {0}, 0x80410911},
      {"cellSpursEventFlagDetachLv2EventQueue", {flag_at(0)}, 0},
      {"_cellSpursSendSignal", {0, 3}, 0},
  };
  for (const row& r : rows) EXPECT_EQ(spurs_call(r.name, r.args), r.result) << r.name;
}

// A set merges its bits into the events and then tests the used slots whose pend bit is clear. An
// AND slot needs its whole mask, an OR slot any bit of it. A completed slot receives mask &
// events, gets its pend bit and has its task signalled; clear mode 0 then takes the delivered bits
// out of the events.
TEST_F(SpursEventFlag, SetCompletesTheWaitSlotsItSatisfies) {
  struct slot {
    u32 j;
    u16 mask;
    bool and_mode;
  };
  struct row {
    const char* what;
    u32 clear_mode;
    u16 events;           // before the set
    std::vector<slot> slots;
    u16 pend;             // before the set
    u16 bits;             // the set
    u16 woken;            // pend bits added
    u16 events_after;
    // Looked at only for slots the set completes; for the others the marker 0xBEEF must still be
    // there.
    std::vector<u16> received;  // per listed slot
  };
  // In the first row 0x0001 | 0x0002 covers mask 0x0003, so slot 0 completes (pend 0x8000) and
  // both bits go. A mask of 0 is satisfied by any set, receives 0 and takes nothing, so 0x0010
  // stays. In the pend row slot 2 is already completed (0x2000) and is passed over, which leaves
  // 0x0001 in the events.
  const row rows[] = {
      {"AND slot, all bits", 0, 0x0001, {{0, 0x0003, true}}, 0, 0x0002, 0x8000, 0x0000, {0x0003}},
      {"AND slot, some bits", 0, 0x0000, {{0, 0x0003, true}}, 0, 0x0002, 0, 0x0002, {0}},
      {"OR slot, some bits", 0, 0x0000, {{0, 0x0003, false}}, 0, 0x0002, 0x8000, 0x0000, {0x0002}},
      {"mask-0 slot", 0, 0x0000, {{3, 0x0000, true}}, 0, 0x0010, 0x1000, 0x0010, {0x0000}},
      {"clear mode 0 keeps bits no slot took", 0, 0x0000, {{1, 0x0001, false}}, 0, 0x0101, 0x4000, 0x0100, {0x0001}},
      {"kept mode keeps delivered bits", 1, 0x0000, {{1, 0x0001, false}}, 0, 0x0101, 0x4000, 0x0101, {0x0001}},
      {"pend skip", 0, 0x0000, {{2, 0x0001, false}}, 0x2000, 0x0001, 0, 0x0001, {0xBEEF}},
      {"two slots", 0, 0x0000, {{0, 0x0001, false}, {5, 0x0002, true}}, 0, 0x0003, 0x8400, 0x0000, {0x0001, 0x0002}},
  };
  for (const row& r : rows) {
    // The rows share one flag, and initialising it again removes the slots of the row before.
    init_flag(flag_at(0), r.clear_mode, 0, t_ts(0));
    kit_write16(flag_at(0) + EF_EVENTS, r.events);
    kit_write16(flag_at(0) + EF_PEND, r.pend);
    for (const slot& s : r.slots) {
      // The task number differs from the slot number, so that signalling by slot index would show
      // up as an error.
      wait_slot(flag_at(0), s.j, s.mask, s.and_mode, static_cast<u8>(s.j + 10));
      kit_write16(flag_at(0) + EF_RECEIVED + 2 * s.j, 0xBEEF);
    }
    // The signalled bits belong to the taskset and not to the flag, so they are cleared by hand
    // for each row.
    for (u32 w = 0; w < 4; w++) kit_write32(t_ts(0) + TASKSET_SIGNALLED + 4 * w, 0);
    ASSERT_EQ(spurs_call("cellSpursEventFlagSet", {flag_at(0), r.bits}), 0u) << r.what;
    EXPECT_EQ(kit_read16(flag_at(0) + EF_PEND), static_cast<u16>(r.pend | r.woken)) << r.what;
    EXPECT_EQ(kit_read16(flag_at(0) + EF_EVENTS), r.events_after) << r.what;
    for (size_t i = 0; i < r.slots.size(); i++) {
      const slot& s = r.slots[i];
      const bool woken = (r.woken & (0x8000 >> s.j)) != 0;
      EXPECT_EQ(kit_read16(flag_at(0) + EF_RECEIVED + 2 * s.j), woken ? r.received[i] : 0xBEEF) << r.what << " slot " << s.j;
      // The completed slot's task (number j + 10) is signalled in the owning taskset.
      EXPECT_EQ(bit(t_ts(0), TASKSET_SIGNALLED, s.j + 10) ? 1 : 0, woken ? 1 : 0) << r.what << " slot " << s.j;
    }
  }
}

TEST_F(SpursEventFlag, SetRecordsOwedBitsAboveAddress128) {
  init_flag(flag_at(0), 0);
  // Takes and drops whatever is recorded for this address, so that the check below sees only the
  // bits of the next set.
  spurs_owed_bits_take(flag_at(0) - 128);
  ASSERT_EQ(spurs_call("cellSpursEventFlagSet", {flag_at(0), 0x0012}), 0u);
  EXPECT_EQ(spurs_owed_bits_take(flag_at(0) - 128), 0x0012u);
  // A flag at 128 or below has no object below it.
  ASSERT_EQ(spurs_call("cellSpursEventFlagSet", {0x80, 0x0001}), 0u);
  EXPECT_EQ(spurs_owed_bits_take(0), 0u);
}

TEST_F(SpursEventFlag, WaitInAndModeIsReleasedByASetFromAnotherThread) {
  struct row {
    const char* what;
    u32 mode;
    u16 events, pattern, set;
    u16 got, events_after;
  };
  // Mode 1 is AND, mode 0 is OR. In the OR row the events become 0x0010 | 0x0002 = 0x0012, and the
  // waiter gets that whole word, with the bit it did not ask for. Only the common bit 0x0002 is
  // cleared, so 0x0010 stays.
  const row rows[] = {
      {"AND 0x0003 on 0x0001", 1, 0x0001, 0x0003, 0x0002, 0x0003, 0x0000},
      {"OR on a common bit, clears only it", 0, 0x0010, 0x0003, 0x0002, 0x0012, 0x0010},
  };
  for (const row& r : rows) {
    init_flag(flag_at(0), 0);
    kit_write16(flag_at(0) + EF_EVENTS, r.events);
    kit_write16(PATTERN, r.pattern);
    // 0xFFFF stands for "not returned yet". The value is atomic because this thread reads it while
    // the waiter may write it.
    std::atomic<u32> result{0xFFFF};
    std::thread waiter([&] { result = spurs_call("cellSpursEventFlagWait", {flag_at(0), PATTERN, r.mode}); });
    // The set must not come before the waiter is registered: the wait would then find its bits
    // present and return without ever blocking.
    ASSERT_TRUE(eventually([] { return spurs_ef_waiter_count() == 1; })) << r.what;
    EXPECT_EQ(result.load(), 0xFFFFu) << r.what << ": it blocks";
    ASSERT_EQ(spurs_call("cellSpursEventFlagSet", {flag_at(0), r.set}), 0u);
    // Joined before the pattern is read, because the waiting call writes it on its way out.
    waiter.join();
    EXPECT_EQ(result.load(), 0u) << r.what;
    EXPECT_EQ(kit_read16(PATTERN), r.got) << r.what;
    EXPECT_EQ(kit_read16(flag_at(0) + EF_EVENTS), r.events_after) << r.what;
    EXPECT_EQ(spurs_ef_waiter_count(), 0u);
  }
}

TEST_F(SpursEventFlag, TryWaitThatFailsWritesNothing) {
  init_flag(flag_at(0), 0);
  kit_write16(flag_at(0) + EF_EVENTS, 0x0001);
  kit_write16(PATTERN, 0x0003);
  EXPECT_EQ(spurs_call("cellSpursEventFlagTryWait", {flag_at(0), PATTERN, 1}), 0x8041090Au);
  EXPECT_EQ(kit_read16(PATTERN), 0x0003u);
  EXPECT_EQ(kit_read16(flag_at(0) + EF_EVENTS), 0x0001u);
  // The pattern is still 0x0003 from the failed call, so the same request now succeeds in OR mode
  // on bit 0x0001, which is delivered and cleared.
  EXPECT_EQ(spurs_call("cellSpursEventFlagTryWait", {flag_at(0), PATTERN, 0}), 0u) << "OR: one common bit";
  EXPECT_EQ(kit_read16(PATTERN), 0x0001u);
  EXPECT_EQ(kit_read16(flag_at(0) + EF_EVENTS), 0u);
  // Kept mode: the bits stay; Clear removes them.
  init_flag(flag_at(1), 1);
  kit_write16(flag_at(1) + EF_EVENTS, 0x00F0);
  kit_write16(PATTERN, 0x0030);
  EXPECT_EQ(spurs_call("cellSpursEventFlagTryWait", {flag_at(1), PATTERN, 1}), 0u);
  EXPECT_EQ(kit_read16(flag_at(1) + EF_EVENTS), 0x00F0u);
  // 0x00F0 without 0x0070 leaves 0x0080.
  EXPECT_EQ(spurs_call("cellSpursEventFlagClear", {flag_at(1), 0x0070}), 0u);
  EXPECT_EQ(kit_read16(flag_at(1) + EF_EVENTS), 0x0080u);
}

TEST_F(SpursEventFlag, SlotsAreLimitedAndAutoAllocated) {
  testing::internal::CaptureStderr();
  // Clear on a flag that was never initialised claims a table slot for it. Flag 0 therefore
  // already holds one, and the loop below starts at 1 to fill the rest.
  EXPECT_EQ(spurs_call("cellSpursEventFlagClear", {flag_at(0), 1}), 0u);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[cellSpurs] event flag 0x10390000 used before Initialize -- sync slot auto-allocated"),
            std::string::npos) << err;
  for (u32 k = 1; k < SPURS_EF_SLOTS; k++) init_flag(flag_at(k), 0);
  EXPECT_EQ(spurs_ef_slots_in_use(), SPURS_EF_SLOTS);
  testing::internal::CaptureStdout();
  EXPECT_EQ(spurs_call("cellSpursEventFlagInitialize", {T_TS, flag_at(64), 0, 0}), 0x80410904u);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[cellSpurs] EventFlagInitialize: no free sync slots!"), std::string::npos) << out;
  EXPECT_EQ(kit_read8(flag_at(64) + EF_CLEAR_MODE), 0u) << "the object is initialised all the same";
  // With the table full, a flag without a slot cannot get one on first use either. These calls
  // report 0x8041090F, while Initialize reports 0x80410904.
  for (const char* name : {"cellSpursEventFlagSet", "cellSpursEventFlagClear"})
    EXPECT_EQ(spurs_call(name, {flag_at(65), 1}), 0x8041090Fu) << name;
  kit_write16(PATTERN, 1);
  EXPECT_EQ(spurs_call("cellSpursEventFlagWait", {flag_at(65), PATTERN, 1}), 0x8041090Fu);
  EXPECT_EQ(spurs_call("cellSpursEventFlagTryWait", {flag_at(65), PATTERN, 1}), 0x8041090Fu);
  // Works although the table is full, because flag 3 finds the slot it already has.
  init_flag(flag_at(3), 1);
  EXPECT_EQ(spurs_ef_slots_in_use(), SPURS_EF_SLOTS) << "initialising a flag again keeps its one slot";
}

TEST_F(SpursEventFlag, InitialisingAgainWhileAThreadWaitsKeepsItsSlot) {
  init_flag(flag_at(0), 0);
  kit_write16(PATTERN, 0x0004);
  std::atomic<u32> result{0xFFFF};
  std::thread waiter([&] { result = spurs_call("cellSpursEventFlagWait", {flag_at(0), PATTERN, 1}); });
  ASSERT_TRUE(eventually([] { return spurs_ef_waiter_count() == 1; }));
  // Written straight to memory and not through Set, so the write itself wakes nobody.
  kit_write16(flag_at(0) + EF_EVENTS, 0x0003);  // not what it waits for
  init_flag(flag_at(0), 0);                       // resets the object, wakes the waiter to re-check
  EXPECT_EQ(spurs_ef_slots_in_use(), 1u);
  EXPECT_EQ(result.load(), 0xFFFFu) << "the waiter still waits";
  // The release shows that the waiter and the set still meet in the same slot; with a new slot
  // after the second Initialize, the waiter would be left on the old one.
  ASSERT_EQ(spurs_call("cellSpursEventFlagSet", {flag_at(0), 0x0004}), 0u);
  waiter.join();
  EXPECT_EQ(result.load(), 0u);
  EXPECT_EQ(kit_read16(PATTERN), 0x0004u);
}

// An SPU's atomic update of the flag's line, as translated code makes it.
constexpr u32 MFC_LSA = 16, MFC_EAH = 17, MFC_EAL = 18, MFC_SIZE = 19, MFC_TAG = 20, MFC_CMD = 21, MFC_RD_ATOMIC_STAT = 27;
// A channel value travels in word 0 of the register; the other three words are zero.
void wr(spu_context* c, u32 ch, u32 v) {
  const spu_reg r{{v, 0, 0, 0}};
  spu_wrch(c, ch, &r);
}
u32 rd(spu_context* c, u32 ch) {
  spu_reg r{};
  spu_rdch(&r, c, ch);
  return r.w[0];
}
// The usual reservation loop: GETLLAR fetches the 128-byte line and reserves it, the bits are
// merged into the local copy, and PUTLLC stores the line only if the reservation still holds. Bit
// 0 of its status means the store failed, so the whole round is repeated on fresh data.
void spu_set_bits(spu_context* c, u32 flag, u16 bits) {
  do {
    for (u32 cmd : {0xD0u, 0xB4u}) {  // GETLLAR, then PUTLLC
      wr(c, MFC_LSA, 0x1000);
      wr(c, MFC_EAH, 0);
      wr(c, MFC_EAL, flag);
      wr(c, MFC_SIZE, 128);
      wr(c, MFC_TAG, 0);
      // Merged only after GETLLAR has brought the line in, or the fetch would overwrite it. The
      // events are the flag's first halfword, in big-endian order.
      if (cmd == 0xB4) be_store16(c->ls_ptr + 0x1000, static_cast<u16>(be_load16(c->ls_ptr + 0x1000) | bits));
      // Writing the command starts the transfer with the parameters set so far, so it comes last.
      wr(c, MFC_CMD, cmd);
      // Takes GETLLAR's status off the channel, so that the read in the loop condition gets
      // PUTLLC's.
      if (cmd == 0xD0) rd(c, MFC_RD_ATOMIC_STAT);
    }
  } while ((rd(c, MFC_RD_ATOMIC_STAT) & 1) != 0);
}

// The SPU side changes the flag's memory without calling Set, so the waiter depends on the runtime
// reporting the written line.
TEST_F(SpursEventFlag, AnSpuAtomicSetWakesAPpuWaiter) {
  init_flag(flag_at(0), 0);
  kit_write16(PATTERN, 0x0001);
  std::atomic<u32> result{0xFFFF};
  std::thread waiter([&] { result = spurs_call("cellSpursEventFlagWait", {flag_at(0), PATTERN, 1}); });
  ASSERT_TRUE(eventually([] { return spurs_ef_waiter_count() == 1; }));
  ASSERT_NE(g_spu_spurs_hooks.line_written, nullptr) << "the slot installed the line-written hook";
  std::thread spu([] {
    auto ctx = spu_fake_context(T_TASK_IMAGE);
    spu_set_bits(ctx.get(), flag_at(0), 0x0001);
    // The reservation belongs to this context and is given up before the context is freed at the
    // end of the thread.
    spu_resv_drop_ctx(&ctx->resv);
  });
  spu.join();
  waiter.join();
  EXPECT_EQ(result.load(), 0u);
  EXPECT_EQ(kit_read16(PATTERN), 0x0001u);
  // The woken waiter took the bit and cleared it, just as after a set made through the firmware
  // call.
  EXPECT_EQ(kit_read16(flag_at(0) + EF_EVENTS), 0u) << "clear mode 0";
}

}  // namespace
