// Instance and workload information, idle requests, shutdown and its wait, the signal
// post to pseudo SPU threads, and the diagnostic dump.
#include "host/host.h"
#include "spu/spu_hooks.h"
#include "spurs/spurs.h"
#include "spurs_test_util.h"

namespace {

using SpursInfo = SpursTest;

// Pseudo ids are built as 0x70000000 | record << 4 | SPU, and the group id has 0xF in the low
// nibble. Record 1 with four SPUs therefore gives threads 0x70000010 to 0x70000013 and group
// 0x7000001F.
TEST_F(SpursInfo, GetInfoReportsThePseudoThreadIds) {
  instance(0, 1);
  instance(1, 4);
  // The fill is four bytes longer than the 0x48-byte record. A zero read back must then have been
  // written by the call, and a changed byte at +0x48 would show a write past the end.
  std::vector<u8> dirt(0x4C, 0xCC);
  kit_write_bytes(T_INFO, dirt.data(), 0x4C);
  EXPECT_EQ(spurs_call("cellSpursGetInfo", {t_spurs(1), T_INFO}), 0u);
  EXPECT_EQ(kit_read32(T_INFO), 4u);
  EXPECT_EQ(kit_read32(T_INFO + 0x24), 0x7000001Fu) << "group of record 1";
  for (u32 k = 0; k < 4; k++) EXPECT_EQ(kit_read32(T_INFO + 0x28 + 4 * k), 0x70000010u | k) << k;
  // Every word except the SPU count, the group id at +0x24 and the four thread ids at +0x28 to
  // +0x34 must be zero.
  for (u32 off = 4; off < 0x48; off += 4)
    if (off != 0x24 && (off < 0x28 || off >= 0x38)) {
      EXPECT_EQ(kit_read32(T_INFO + off), 0u) << off;
    }

  // An address that is no instance, and address 0, which a free record carries: one SPU
  // and zeros, never a group id.
  for (u64 spurs : {u64{t_spurs(3)}, u64{0}}) {
    // Filled again on each pass, because the call before has left zeros that would hide a word it
    // no longer writes.
    kit_write_bytes(T_INFO, dirt.data(), 0x4C);
    EXPECT_EQ(spurs_call("cellSpursGetInfo", {spurs, T_INFO}), 0u) << spurs;
    EXPECT_EQ(kit_read32(T_INFO), 1u) << spurs;
    for (u32 off = 4; off < 0x48; off += 4) EXPECT_EQ(kit_read32(T_INFO + off), 0u) << spurs << " +" << off;
    EXPECT_EQ(kit_read8(T_INFO + 0x48), 0xCCu) << "the record is 0x48 bytes";
  }
  EXPECT_EQ(spurs_call("cellSpursGetInfo", {t_spurs(1), 0}), 0u) << "a null record: nothing written";
  EXPECT_EQ(spurs_call("cellSpursSetExceptionEventHandler", {t_spurs(1), 0x1234}), 0u);
}

TEST_F(SpursInfo, GetWorkloadInfo) {
  instance(0, 2, true);
  // Seventeen fillers take wids 0 to 16, so the workload under test gets 17. That is in the upper
  // half, where SPURS2 keeps contention in high nibbles and signals in a second halfword.
  for (u32 i = 0; i < 17; i++) add(t_spurs(0));
  kit_write_bytes(T_TABLE, "\x01\x02\x03\x04\x05\x06\x07\x08", 8);
  ASSERT_EQ(spurs_call("cellSpursAddWorkload", {t_spurs(0), T_OUT, 0x00A00000, 0x2200, 0x1122334455667788ull, T_TABLE,
                                                3, 6}),
            0u);
  const u32 wid = kit_read32(T_OUT);
  ASSERT_EQ(wid, 17u);
  kit_write8(t_spurs(0) + 17, 4);          // ready count of wid 17
  // The byte is 0x20 + (17 & 15) = 0x21, and its high nibble holds 2. That 2 is the leading byte
  // of the 0x02030604 expected below; the 3 and 6 come from AddWorkload and the 4 from the ready
  // count.
  kit_write8(t_spurs(0) + 0x21, 0x20);     // wid 17's current contention: the high nibble
  // Signal bits count from the top within each group of sixteen, so wid 17 is 0x8000 >> 1 in the
  // halfword at +0x78.
  kit_write16(t_spurs(0) + 0x78, 0x4000);  // wid 17's signal bit
  std::vector<u8> dirt(0x30, 0xCC);
  kit_write_bytes(T_INFO, dirt.data(), 0x30);
  EXPECT_EQ(spurs_call("cellSpursGetWorkloadInfo", {t_spurs(0), wid, T_INFO}), 0u);
  EXPECT_EQ(kit_read64(T_INFO), 0x1122334455667788ull);
  EXPECT_EQ(kit_read64(T_INFO + 0x08), 0x0102030405060708ull);
  EXPECT_EQ(kit_read32(T_INFO + 0x10), 0x00A00000u);
  EXPECT_EQ(kit_read32(T_INFO + 0x14), 0x2200u);
  EXPECT_EQ(kit_read64(T_INFO + 0x18), 0u);
  EXPECT_EQ(kit_read32(T_INFO + 0x20), 0x02030604u) << "contention, min, max, ready";
  EXPECT_EQ(kit_read32(T_INFO + 0x24), 0x00010000u) << "no idle request on SPURS2, signal set";
  EXPECT_EQ(kit_read64(T_INFO + 0x28), 0u);
  // Wid 32 is out of range and wid 20 is in range but was never added; both give INVAL here, while
  // the shutdown calls answer SRCH for the second case. The last call names a live wid, so only
  // the null record can refuse it.
  EXPECT_EQ(spurs_call("cellSpursGetWorkloadInfo", {t_spurs(0), 32, T_INFO}), SPURS_ERR_INVAL);
  EXPECT_EQ(spurs_call("cellSpursGetWorkloadInfo", {t_spurs(0), 20, T_INFO}), SPURS_ERR_INVAL) << "no workload";
  EXPECT_EQ(spurs_call("cellSpursGetWorkloadInfo", {t_spurs(0), 1, 0}), SPURS_ERR_NULL);
}

TEST_F(SpursInfo, RequestIdleSpu) {
  instance(0, 2);
  instance(1, 2, true);
  add(t_spurs(0));                               // wid 0
  // Wids come from one table shared by all instances. Wid 0 already belongs to the first instance,
  // so these sixteen start at 1 and end at 16.
  for (u32 i = 0; i < 16; i++) add(t_spurs(1));  // wids 1..16
  struct row {
    u32 spurs, wid, count, result;
    u32 byte_at;  // where the count lands (0: nowhere)
  };
  // The count is stored at +0x10 + wid. Wid 16 would land on +0x20, which holds current contention
  // on SPURS2, so it must be refused before anything is written.
  const row rows[] = {
      {t_spurs(0), 0, 3, 0, 0x10},
      {t_spurs(1), 5, 2, 0, 0x15},  // on SPURS2 this byte is wid 21's ready count
      {t_spurs(1), 16, 1, SPURS_ERR_INVAL, 0},
      {t_spurs(0), 1, 1, SPURS_ERR_SRCH, 0},  // another instance's wid
      {0, 0, 1, SPURS_ERR_NULL, 0},
  };
  for (const row& r : rows) {
    EXPECT_EQ(spurs_call("cellSpursRequestIdleSpu", {r.spurs, r.wid, r.count}), r.result) << r.wid;
    if (r.byte_at != 0) {
      EXPECT_EQ(kit_read8(r.spurs + r.byte_at), r.count) << r.wid;
    }
  }
  EXPECT_EQ(kit_read8(t_spurs(1) + 0x20), 0u) << "wid 16 wrote nothing";
}

TEST_F(SpursInfo, ShutdownKeepsTheWidUntilRemoved) {
  instance(0, 2);
  EXPECT_EQ(add(t_spurs(0)), 0u);
  EXPECT_EQ(add(t_spurs(0)), 1u);
  // Gives wid 1 a ready count of 6 and sets the signal bits of wids 0 and 1. Shutdown must clear
  // the count and only wid 1's bit, which turns 0xC000 into 0x8000.
  kit_write8(t_spurs(0) + 1, 6);
  kit_write16(t_spurs(0) + 0x70, 0xC000);
  EXPECT_EQ(spurs_call("cellSpursShutdownWorkload", {t_spurs(0), 1}), 0u);
  EXPECT_EQ(kit_read8(t_spurs(0) + 1), 0u);
  EXPECT_EQ(kit_read16(t_spurs(0) + 0x70), 0x8000u);
  EXPECT_EQ(kit_read8(t_spurs(0) + 0x81), 3u);
  // Workload bits count from the top here too: wid 0's bit stays set and wid 1's, 0x40000000, is
  // gone.
  EXPECT_EQ(kit_read32(t_spurs(0) + 0xB0), 0x80000000u);
  // Shutdown leaves the slot taken, so the next add skips to wid 2. Only RemoveWorkload frees it,
  // after which the lowest free wid is 1 again.
  EXPECT_EQ(g_spurs_slots[1].in_use, 1u);
  EXPECT_EQ(add(t_spurs(0)), 2u) << "the shut-down wid is not reused";
  EXPECT_EQ(spurs_call("cellSpursRemoveWorkload", {t_spurs(0), 1}), 0u);
  EXPECT_EQ(add(t_spurs(0)), 1u);
  EXPECT_EQ(spurs_call("cellSpursShutdownWorkload", {t_spurs(0), 32}), SPURS_ERR_INVAL);
  EXPECT_EQ(spurs_call("cellSpursShutdownWorkload", {t_spurs(0), 9}), SPURS_ERR_SRCH);
}

TEST_F(SpursInfo, WaitForWorkloadShutdown) {
  // A short limit keeps the wait that is meant to fail from holding up the test.
  host_env_set("SPURS_SHUTDOWN_MS", "50");
  instance(0, 2);
  EXPECT_EQ(add(t_spurs(0)), 0u);
  EXPECT_EQ(spurs_call("cellSpursWaitForWorkloadShutdown", {t_spurs(0), 0}), 0u) << "no policy module runs";
  // Stands in for a worker inside the policy module. Nobody clears it, so the wait has to run into
  // its limit and report PM_RUNNING.
  spurs_find(t_spurs(0))->active[0] = 1;
  EXPECT_EQ(spurs_call("cellSpursWaitForWorkloadShutdown", {t_spurs(0), 0}), SPURS_ERR_PM_RUNNING);
  // The instance lock was released: the next call gets it.
  EXPECT_EQ(spurs_call("cellSpursShutdownWorkload", {t_spurs(0), 0}), 0u);
  // A run that ends while the caller waits lets it return.
  struct ender {
    spurs_instance* in;
  } e{spurs_find(t_spurs(0))};
  // The limit is now far above the 20 ms the helper thread sleeps, so a return of 0 means the wait
  // was woken and did not time out.
  host_env_set("SPURS_SHUTDOWN_MS", "20000");
  spurs_reset_for_tests();
  instance(0, 2);
  add(t_spurs(0));
  // Looked up again after the reset and the new Initialize, so the thread works on the instance
  // the caller waits for.
  e.in = spurs_find(t_spurs(0));
  e.in->active[0] = 1;
  host_thread_handle* t = host_thread_start(
      [](void* p) {
        spurs_instance* in = static_cast<ender*>(p)->in;
        host_sleep_ms(20);
        // The flag is cleared and the wake sent under the instance lock. Otherwise a waiter could
        // read the old flag, miss the wake and then sleep on.
        spurs_lock(in);
        in->active[0] = 0;
        spurs_wake_all(in);
        spurs_unlock(in);
      },
      &e, 0, "worker");
  EXPECT_EQ(spurs_call("cellSpursWaitForWorkloadShutdown", {t_spurs(0), 0}), 0u);
  host_thread_join(t);
  EXPECT_EQ(spurs_call("cellSpursWaitForWorkloadShutdown", {t_spurs(0), 40}), SPURS_ERR_INVAL);
  EXPECT_EQ(spurs_call("cellSpursWaitForWorkloadShutdown", {t_spurs(0), 3}), SPURS_ERR_SRCH);
}

TEST_F(SpursInfo, SignalPostsToPseudoThreads) {
  instance(0, 2);
  instance(1, 4);
  // The hook returns a signed value, so 0xFFFFFFFF arrives as -1 and is cast back before it is
  // compared. The hook table is global and is emptied again at the end of the test.
  g_spu_spurs_hooks.post_snr = [](u32 id, u32 reg, u32 value) {
    return static_cast<i32>(cellSpurs_post_snr(id, reg, value));
  };
  struct row {
    u32 id, reg, value, result;
  };
  const row rows[] = {
      {0x70000000 | (4 << 4) | 7, 0, 1, 0xFFFFFFFF},  // instance index 4
      {0x70000000 | (2 << 4) | 0, 0, 1, 0xFFFFFFFF},  // a free record
      {0x70000000 | (0 << 4) | 2, 0, 1, 0xFFFFFFFF},  // SPU 2 of a 2-SPU instance
      {0x70000000 | (1 << 4) | 3, 1, 0x77, 0},        // kept for SPU 3's first context
      {0x70000000 | (1 << 4) | 3, 2, 0x77, 0xFFFFFFFF},  // no register 3
  };
  for (const row& r : rows) {
    // Each row is posted twice, directly and through the hook, and both ways must agree.
    EXPECT_EQ(cellSpurs_post_snr(r.id, r.reg, r.value), r.result) << std::hex << r.id;
    EXPECT_EQ(static_cast<u32>(g_spu_spurs_hooks.post_snr(r.id, r.reg, r.value)), r.result) << std::hex << r.id;
  }
  u32 v = 0;
  EXPECT_TRUE(spurs_pm_pending_signal(t_spurs(1), 3, 1, &v));
  EXPECT_EQ(v, 0x77u);
  EXPECT_EQ(spurs_call("cellSpurs_post_snr", {0x70000013, 0, 5}), 0u) << "the registry row";
  EXPECT_EQ(spurs_call("cellSpursFinalize", {t_spurs(1)}), 0u);
  EXPECT_FALSE(spurs_pm_pending_signal(t_spurs(1), 3, 1, &v)) << "released with the instance";
  g_spu_spurs_hooks = {};
}

TEST_F(SpursInfo, DiagDumpOfNoAndOfTwoLiveInstances) {
  testing::internal::CaptureStderr();
  // A null reason is printed as "?".
  cellSpurs_diag_dump(nullptr, 0x10, 0x20);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[cellSpurs] diag (? get=0x00000010 put=0x00000020) no live SPURS instances\n");

  instance(0, 2);
  instance(1, 3, true);
  kit_write_bytes(T_TABLE, "\x01\x02\x03\x04\x05\x06\x07\x08", 8);
  add(t_spurs(0));  // wid 0, argument 0x55: no header line
  ASSERT_EQ(spurs_call("cellSpursAddWorkload", {t_spurs(1), T_OUT, T_PM, 0x100, T_PM, T_TABLE, 1, 2}), 0u);
  // Wid 1's argument is the address T_PM, so the dump can read these four words and print them as
  // its header line. Wid 0's argument 0x55 gives no such line.
  for (u32 i = 0; i < 4; i++) kit_write32(T_PM + 4 * i, 0xA0 + i);
  kit_write8(t_spurs(1) + 1, 3);
  testing::internal::CaptureStderr();
  cellSpurs_diag_dump("resync", 0x1000, 0x2000);
  err = testing::internal::GetCapturedStderr();
  // The priority list is as long as the instance's SPU count: two entries for the first, and 1,2,3
  // from the table for the second.
  const char* lines[] = {
      "[cellSpurs] diag (resync get=0x00001000 put=0x00002000) inst[0] ea=0x10010000 nspus=2 is2=0 "
      "enabled=0x80000000 busy=0x00 flag_recv=0xFF flag_word=0xFFFFFFFF\n",
      "[cellSpurs]   wid= 0 en=1 st=2 active=0 ready=0 idle_req=0 cont=0/1 sig=0x0000 pm=0 data=0x00000055 "
      "prio=[1,1]\n",
      "[cellSpurs] diag (resync get=0x00001000 put=0x00002000) inst[1] ea=0x10014000 nspus=3 is2=1 "
      "enabled=0x40000000 busy=0x00 flag_recv=0xFF flag_word=0xFFFFFFFF\n",
      "[cellSpurs]   wid= 1 en=1 st=2 active=0 ready=3 idle_req=0 cont=0/2 sig=0x0000 pm=0 data=0x10100000 "
      "prio=[1,2,3]\n",
      "[cellSpurs]     hdr@0x10100000: [0..C]=000000A0 000000A1 000000A2 000000A3",
  };
  // Each search starts at the previous match, so the lines must also appear in this order.
  std::size_t at = 0;
  for (const char* line : lines) {
    const std::size_t found = err.find(line, at);
    EXPECT_NE(found, std::string::npos) << line << "\nin:\n" << err;
    if (found != std::string::npos) at = found;
  }
  // The same dump through the registry row (a host text, as the runtime passes it).
  testing::internal::CaptureStderr();
  EXPECT_EQ(spurs_call("cellSpurs_diag_dump", {reinterpret_cast<std::uintptr_t>("row"), 1, 2}), 0u);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("[cellSpurs] diag (row get=0x00000001 put=0x00000002) inst[0]"),
            std::string::npos);
}

TEST_F(SpursInfo, ProfileCountersAreTakenOnce) {
  // Accepts null for every output. It also empties the counters, so runs counted by earlier tests
  // do not leak into the sums below.
  cellSpurs_gprof_take(nullptr, nullptr, nullptr);
  // Two runs of half a second's ticks add up to one second. Halving an odd frequency drops a tick,
  // which the tolerance covers.
  spurs_gprof_add_run(host_perf_frequency() / 2);
  spurs_gprof_add_run(host_perf_frequency() / 2);
  spurs_gprof_add_idle_wake();
  double seconds = 0;
  u64 runs = 0, wakes = 0;
  cellSpurs_gprof_take(&seconds, &runs, &wakes);
  EXPECT_NEAR(seconds, 1.0, 1e-6);
  EXPECT_EQ(runs, 2u);
  EXPECT_EQ(wakes, 1u);
  // The second take must find zeros, because the first one cleared what it returned.
  EXPECT_EQ(spurs_call("cellSpurs_gprof_take", {reinterpret_cast<std::uintptr_t>(&seconds),
                                                reinterpret_cast<std::uintptr_t>(&runs), 0}),
            0u);
  EXPECT_EQ(seconds, 0.0);
  EXPECT_EQ(runs, 0u);
}

}  // namespace
