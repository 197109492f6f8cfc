// PPU threads as the guest sees them: creation through the firmware override and the
// thread system calls, the table's limits, stacks and guard pages, exit from nested
// frames, join and detach (also racing), priorities and the interrupt tags.
#include <gtest/gtest.h>

#include "host/host.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "hle/hle.h"
#include "lv2/lv2.h"
#include "lv2/lv2_overrides.h"
#include "lv2/ppu_thread.h"
#include "lv2_test_util.h"
#include "ppu/ppu_run.h"

namespace {

constexpr u32 CODE_WAITER = 0x00100000;   // runs until its go flag is set, returns r3 = argument
constexpr u32 CODE_RETURN = 0x00100100;   // returns r3 = argument at once
constexpr u32 CODE_NESTED = 0x00100200;   // exits with argument squared from two frames down
constexpr u32 OPD_WAITER = TEST_DATA + 0x100;
constexpr u32 OPD_RETURN = TEST_DATA + 0x108;
constexpr u32 OPD_NESTED = TEST_DATA + 0x110;
constexpr u32 OUT = TEST_DATA + 0x200;      // id and status outputs
constexpr u32 NAME = TEST_DATA + 0x300;

std::atomic<int> g_go[PPU_THREAD_SLOTS + 1];
std::atomic<int> g_after_exit{0};
std::mutex g_guest_lock;  // taken and released inside guest frames before an exit

void waiter(ppu_context* c) {
  while (g_go[c->thread_id].load() == 0) host_sleep_ms(1);
}
void returner(ppu_context*) {}
void nested_exit_leaf(ppu_context* c) {
  { std::lock_guard<std::mutex> hold(g_guest_lock); }
  const u64 a = c->gpr[3];
  c->gpr[3] = a * a;
  c->gpr[11] = 41;
  lv2_syscall(c);
  g_after_exit++;  // never reached: the exit leaves these frames
}
void nested_exit(ppu_context* c) {
  nested_exit_leaf(c);
  g_after_exit++;
}

class PpuThread : public ::testing::Test {
 protected:
  void SetUp() override {
    kit_guest_space();
    ppu_hle_reset();
    lv2_init();
    ppu_hle_register_overrides();
    g_ppu_thread_entry_trampoline = ppu_thread_entry_trampoline;
    ppu_thread_set_main_priority(1001);
    kit_register(CODE_WAITER, waiter);
    kit_register(CODE_RETURN, returner);
    kit_register(CODE_NESTED, nested_exit);
    kit_write_opd(OPD_WAITER, CODE_WAITER, 0);
    kit_write_opd(OPD_RETURN, CODE_RETURN, 0);
    kit_write_opd(OPD_NESTED, CODE_NESTED, 0);
    for (auto& g : g_go) g = 0;
    g_after_exit = 0;
  }
  void TearDown() override {
    for (auto& g : g_go) g = 1;  // lets every waiter end
    for (u64 id = 2; id <= PPU_THREAD_SLOTS; id++) join(id, nullptr);
  }

  // sys_ppu_thread_create as translated code calls it: the firmware override.
  static i64 create(u32 opd, u64 arg, u64 stack = 0x4000, u64 flags = 1, u64* id = nullptr, i32 prio = 1000) {
    kit_write64(OUT, 0);
    ppu_context c = kit_stack_context(TEST_STACK, {OUT, opd, arg, static_cast<u64>(prio), stack, flags, 0});
    ppu_hle_call(ppu_hle_nid_from_name("sys_ppu_thread_create"), &c);
    if (id) *id = kit_read64(OUT);
    return static_cast<i64>(c.gpr[3]);
  }
  static u32 join(u64 id, u64* status) {
    kit_write64(OUT + 8, 0xDEAD);
    const u32 r = static_cast<u32>(lv2_test_sc(44, {id, OUT + 8}));
    if (status) *status = kit_read64(OUT + 8);
    return r;
  }
};

TEST_F(PpuThread, SixtyFourLiveThreadsThenEagainAndAJoinedSlotIsReused) {
  std::vector<u64> ids;
  for (int i = 0; i < 63; i++) {
    u64 id = 0;
    ASSERT_EQ(create(OPD_WAITER, i, 0x4000, 1, &id), 0) << i;
    ids.push_back(id);
  }
  EXPECT_EQ(static_cast<u32>(create(OPD_WAITER, 99)), CELL_EAGAIN);
  const u64 victim = ids[10];
  g_go[victim] = 1;
  u64 status = 0;
  EXPECT_EQ(join(victim, &status), 0u);
  EXPECT_EQ(status, 10u);  // the entry returned with r3 = its argument
  u64 again = 0;
  EXPECT_EQ(create(OPD_WAITER, 7, 0x4000, 1, &again), 0);
  EXPECT_EQ(again, victim);
}

TEST_F(PpuThread, StackSizesAndTheirBlocks) {
  struct row {
    u64 asked;
    u32 size;
  };
  const row rows[] = {{1, 0x4000}, {0, 0x100000}, {0x4001, 0x4001}, {0x4000, 0x4000}};
  u32 last_base = 0, last_size = 0;
  for (const row& r : rows) {
    u64 id = 0;
    ASSERT_EQ(create(OPD_RETURN, 0, r.asked, 1, &id), 0);
    u32 base = 0, size = 0;
    ppu_thread_stack(static_cast<u32>(id - 1), &base, &size);
    EXPECT_EQ(size, r.size) << r.asked;
    if (last_base != 0) {
      EXPECT_EQ(base, last_base + ((last_size + 0xFFF) & ~0xFFFu) + PPU_STACK_GUARD) << r.asked;
    }
    last_base = base;
    last_size = size;
    EXPECT_EQ(join(id, nullptr), 0u);
  }
  EXPECT_EQ(last_base, PPU_STACK_REGION_BASE + 0x1000 + 0x4000 + 0x1000 + 0x100000 + 0x1000 + 0x5000 + 0x1000);
}

TEST_F(PpuThread, StackRegionExhaustionStaysAfterJoins) {
  // A size near 2^64 is refused, not wrapped into a small block.
  EXPECT_EQ(static_cast<u32>(create(OPD_RETURN, 0, 0xFFFFFFFFFFFFF000ull)), CELL_ENOMEM);
  EXPECT_EQ(static_cast<u32>(create(OPD_RETURN, 0, 0x1FFFFFFFFull)), CELL_ENOMEM);
  std::vector<u64> ids;
  i64 r = 0;
  while ((r = create(OPD_RETURN, 0, 0x1000000)) == 0) ids.push_back(kit_read64(OUT));
  EXPECT_EQ(static_cast<u32>(r), CELL_ENOMEM);
  EXPECT_EQ(ids.size(), 14u);  // 14 blocks of 16 MiB + 4 KiB fit in 240 MiB
  for (u64 id : ids) EXPECT_EQ(join(id, nullptr), 0u);
  EXPECT_EQ(static_cast<u32>(create(OPD_RETURN, 0, 0x1000000)), CELL_ENOMEM);
}

TEST_F(PpuThread, ExitFromNestedFramesHandsItsStatusToTheJoiner) {
  u64 id = 0;
  ASSERT_EQ(create(OPD_NESTED, 9, 0x10000, 1, &id), 0);
  u64 status = 0;
  EXPECT_EQ(join(id, &status), 0u);
  EXPECT_EQ(status, 81u);
  EXPECT_EQ(g_after_exit.load(), 0);  // no frame ran on after the exit
  EXPECT_TRUE(g_guest_lock.try_lock());  // released before the exit, usable after it
  g_guest_lock.unlock();
  EXPECT_EQ(ppu_thread_state(static_cast<u32>(id - 1)), 0u);
}

TEST_F(PpuThread, JoinAndDetachRules) {
  u64 self = 0;
  ASSERT_EQ(create(OPD_WAITER, 0, 0x4000, 1, &self), 0);
  EXPECT_EQ(static_cast<u32>(lv2_test_sc(44, {1, 0})), CELL_EDEADLK);  // the test's context is thread 1
  EXPECT_EQ(join(0, nullptr), CELL_ESRCH);
  EXPECT_EQ(join(65, nullptr), CELL_ESRCH);
  EXPECT_EQ(join(40, nullptr), CELL_ESRCH);

  // A non-joinable thread frees its slot when its entry returns.
  u64 loose = 0;
  ASSERT_EQ(create(OPD_RETURN, 0, 0x4000, 0, &loose), 0);
  while (ppu_thread_state(static_cast<u32>(loose - 1)) != 0) host_sleep_ms(1);
  EXPECT_EQ(join(loose, nullptr), CELL_ESRCH);

  // Detached while running: join refuses, the slot frees itself at the end.
  EXPECT_EQ(lv2_test_sc(45, {self}), 0u);
  EXPECT_EQ(join(self, nullptr), CELL_EINVAL);
  g_go[self] = 1;
  while (ppu_thread_state(static_cast<u32>(self - 1)) != 0) host_sleep_ms(1);
  EXPECT_EQ(static_cast<u32>(lv2_test_sc(45, {self})), CELL_ESRCH);

  // An exited joinable thread: its status at once.
  u64 done = 0;
  ASSERT_EQ(create(OPD_RETURN, 0, 0x4000, 1, &done), 0);
  while (ppu_thread_state(static_cast<u32>(done - 1)) != 2) host_sleep_ms(1);
  EXPECT_EQ(join(done, nullptr), 0u);
  EXPECT_EQ(join(done, nullptr), CELL_ESRCH);
}

// One joiner and one detacher race for the same thread: exactly one of them owns its
// end, and nothing is freed under the other (ASan watches the exit event).
TEST_F(PpuThread, JoinRacingDetachHasOneWinner) {
  for (int round = 0; round < 40; round++) {
    u64 id = 0;
    ASSERT_EQ(create(OPD_WAITER, round, 0x4000, 1, &id), 0);
    std::atomic<int> start{0};
    u32 join_r = 0, detach_r = 0;
    struct race {
      std::atomic<int>* start;
      u64 id;
      u32* result;
      u64 number;
    };
    race joiner{&start, id, &join_r, 44}, detacher{&start, id, &detach_r, 45};
    auto run = [](void* p) {
      race* r = static_cast<race*>(p);
      while (r->start->load() == 0) {
      }
      ppu_context c = kit_stack_context(TEST_STACK - 0x1000 * static_cast<u32>(r->number - 43), {r->id, 0});
      c.gpr[11] = r->number;
      lv2_syscall(&c);
      *r->result = static_cast<u32>(c.gpr[3]);
    };
    host_thread_handle* a = host_thread_start(run, &joiner, 0, "joiner");
    host_thread_handle* b = host_thread_start(run, &detacher, 0, "detacher");
    start = 1;
    if (round % 2) host_sleep_ms(1);
    g_go[id] = 1;
    host_thread_join(b);
    host_thread_join(a);
    EXPECT_TRUE((join_r == 0) != (detach_r == 0)) << std::hex << join_r << " " << detach_r;
    EXPECT_TRUE(join_r == 0 || join_r == CELL_EINVAL || join_r == CELL_ESRCH) << std::hex << join_r;
    EXPECT_TRUE(detach_r == 0 || detach_r == CELL_EINVAL || detach_r == CELL_ESRCH) << std::hex << detach_r;
    while (ppu_thread_state(static_cast<u32>(id - 1)) != 0) host_sleep_ms(1);
  }
}

TEST_F(PpuThread, PrioritiesStackInformationAndNames) {
  kit_write32(OUT, 0);
  EXPECT_EQ(lv2_test_sc(48, {200, OUT}), 0u);
  EXPECT_EQ(kit_read32(OUT), 1000u);
  EXPECT_EQ(lv2_test_sc(48, {1, OUT}), 0u);
  EXPECT_EQ(kit_read32(OUT), 1001u);
  u64 id = 0;
  ASSERT_EQ(create(OPD_RETURN, 0, 0x4000, 1, &id, 300), 0);
  EXPECT_EQ(lv2_test_sc(47, {id, 12}), 0u);
  EXPECT_EQ(lv2_test_sc(48, {id, OUT}), 0u);
  EXPECT_EQ(kit_read32(OUT), 12u);
  kit_write_string(NAME, "worker");
  EXPECT_EQ(lv2_test_sc(56, {id, NAME}), 0u);
  EXPECT_EQ(join(id, nullptr), 0u);
  EXPECT_EQ(static_cast<u32>(lv2_test_sc(48, {id, OUT})), CELL_ESRCH);  // held a thread once
  EXPECT_EQ(static_cast<u32>(lv2_test_sc(47, {id, 1})), CELL_ESRCH);
  EXPECT_EQ(static_cast<u32>(lv2_test_sc(56, {id, NAME})), CELL_ESRCH);

  // The main thread has no recorded stack here: the fallback window.
  EXPECT_EQ(lv2_test_sc(49, {OUT}), 0u);
  EXPECT_EQ(kit_read32(OUT), PPU_MAIN_FALLBACK_BASE);
  EXPECT_EQ(kit_read32(OUT + 4), PPU_MAIN_FALLBACK_SIZE);
  ppu_thread_set_main_stack(0x0FE00000, 0x100000);
  EXPECT_EQ(lv2_test_sc(49, {OUT}), 0u);
  EXPECT_EQ(kit_read32(OUT), 0x0FE00000u);
  kit_write32(OUT, 7);
  EXPECT_EQ(lv2_test_sc(46, {OUT}), 0u);
  EXPECT_EQ(kit_read32(OUT), 0u);  // the main thread is not joinable
}

TEST_F(PpuThread, GetIdWritesTheCallersIdAndNothingForAddressZero) {
  kit_write64(OUT, 0);
  ppu_context c = kit_stack_context(TEST_STACK, {OUT});
  c.thread_id = 0;
  ppu_hle_call(ppu_hle_nid_from_name("sys_ppu_thread_get_id"), &c);
  EXPECT_EQ(c.gpr[3], 0u);
  EXPECT_EQ(kit_read64(OUT), 0x7FFFFFFEu);
  c = kit_stack_context(TEST_STACK, {0});
  ppu_hle_call(ppu_hle_nid_from_name("sys_ppu_thread_get_id"), &c);
  EXPECT_EQ(c.gpr[3], 0u);
}

TEST_F(PpuThread, InterruptTagsAreIndexesAndThe33rdIsRefused) {
  ppu_hle_register_all();
  EXPECT_EQ(ppu_hle_main_handler(ppu_hle_nid_from_name("sys_interrupt_tag_create")), sys_interrupt_tag_create);
  testing::internal::CaptureStderr();
  for (u32 i = 0; i < PPU_INTERRUPT_TAGS; i++) {
    ASSERT_EQ(sys_interrupt_tag_create(OUT, 0, 2, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(kit_read32(OUT), i);
  }
  EXPECT_EQ(static_cast<u32>(sys_interrupt_tag_create(OUT, 0, 2, 0, 0, 0, 0, 0)), CELL_INTR_EAGAIN);
  EXPECT_EQ(static_cast<u32>(sys_interrupt_tag_create(0, 0, 2, 0, 0, 0, 0, 0)), CELL_INTR_EFAULT);
  EXPECT_EQ(sys_interrupt_thread_establish(OUT, 3, 5, 0, 0, 0, 0, 0), 0u);
  EXPECT_EQ(kit_read32(OUT), 0u);
  EXPECT_EQ(static_cast<u32>(sys_interrupt_thread_disestablish(16, 0, 0, 0, 0, 0, 0, 0)), CELL_INTR_ESRCH);
  EXPECT_EQ(sys_interrupt_thread_disestablish(0, 0, 0, 0, 0, 0, 0, 0), 0u);
  EXPECT_EQ(sys_interrupt_tag_destroy(3, 0, 0, 0, 0, 0, 0, 0), 0u);
  EXPECT_EQ(static_cast<u32>(sys_interrupt_tag_destroy(3, 0, 0, 0, 0, 0, 0, 0)), CELL_INTR_ESRCH);
  EXPECT_EQ(static_cast<u32>(sys_interrupt_thread_establish(OUT, 3, 5, 0, 0, 0, 0, 0)), CELL_INTR_ESRCH);
  EXPECT_EQ(sys_interrupt_tag_create(OUT, 0, 2, 0, 0, 0, 0, 0), 0u);
  EXPECT_EQ(kit_read32(OUT), 3u);  // the lowest free record
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[sys_interrupt] tag_create(class=2)\n"), std::string::npos);
}

TEST_F(PpuThread, CallSitesAndBlockedMarks) {
  u64 id = 0;
  ASSERT_EQ(create(OPD_WAITER, 0, 0x4000, 1, &id), 0);
  EXPECT_EQ(ppu_thread_last_call_site(id), 0u);
  ppu_thread_mark_blocked(id);
  ppu_thread_mark_blocked(500);  // ignored
  EXPECT_EQ(ppu_thread_last_call_site(1), 0u);  // the main thread's context is outside the table
  g_go[id] = 1;
  EXPECT_EQ(join(id, nullptr), 0u);
}

// Switches and hooks: each test sets its switch before the module's start-up reads it.
class PpuThreadSwitches : public PpuThread {
 protected:
  void TearDown() override {
    PpuThread::TearDown();
    for (const char* v : {"PPU_THREADGATE", "PS3_PRIO_START", "QOPH_NOHDLR"}) host_env_unset(v);
    g_ppu_thread_spu_hooks = {};
    lv2_init();
  }
  static void restart(const char* name) {
    host_env_set(name, "1");
    lv2_init();
    ppu_hle_register_overrides();
    ppu_thread_set_main_priority(1001);
  }
};

std::atomic<int> g_runs{0};
void counter(ppu_context* c) {
  g_runs++;
  c->gpr[3] = 5;
}
constexpr u32 CODE_COUNTER = 0x00100300;
constexpr u32 OPD_COUNTER = TEST_DATA + 0x118;

TEST_F(PpuThreadSwitches, ThreadGateHoldsGameThreadsUntilTheFirstReceive) {
  restart("PPU_THREADGATE");
  constexpr u32 OPD_IN_GAME = 0x00200000;  // the gate holds entries in the game's code range
  kit_register(CODE_COUNTER, counter);
  kit_write_opd(OPD_IN_GAME, CODE_COUNTER, 0);
  g_runs = 0;
  u64 id = 0;
  ASSERT_EQ(create(OPD_IN_GAME, 0, 0x4000, 1, &id), 0);
  host_sleep_ms(20);
  EXPECT_EQ(g_runs.load(), 0);  // suspended
  testing::internal::CaptureStderr();
  EXPECT_EQ(static_cast<u32>(lv2_test_sc(130, {1, 0, 500})), CELL_ESRCH);  // any receive releases the gate
  u64 status = 0;
  EXPECT_EQ(join(id, &status), 0u);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(g_runs.load(), 1);
  EXPECT_EQ(status, 5u);
  EXPECT_NE(log.find("[THREADGATE] released 1 pending worker thread(s) on first block\n"), std::string::npos);
}

TEST_F(PpuThreadSwitches, PrioStartWaitsForAMoreUrgentThreadToBlock) {
  restart("PS3_PRIO_START");
  // The creator (thread 1, priority 1001) waits until the new, more urgent thread
  // has blocked: here in a wait for its go flag, marked as a blocking wait.
  kit_register(CODE_COUNTER, [](ppu_context* c) {
    ppu_thread_mark_blocked(c->thread_id);
    g_runs++;
    while (g_go[c->thread_id].load() == 0) host_sleep_ms(1);
  });
  kit_write_opd(OPD_COUNTER, CODE_COUNTER, 0);
  g_runs = 0;
  u64 id = 0;
  ASSERT_EQ(create(OPD_COUNTER, 0, 0x4000, 1, &id, 100), 0);
  EXPECT_EQ(g_runs.load(), 1);  // it ran up to its block before the creation returned
  g_go[id] = 1;
  EXPECT_EQ(join(id, nullptr), 0u);
}

TEST_F(PpuThreadSwitches, NoHandlerThreadsInTheLibraryRangeStartNothing) {
  restart("QOPH_NOHDLR");
  kit_write_opd(TEST_DATA + 0x120, 0x30000100, 0);
  ppu_context c = kit_stack_context(TEST_STACK, {OUT, 0x30000010, 0, 1000, 0x4000, 0, 0});  // not joinable
  testing::internal::CaptureStderr();
  ppu_hle_call(ppu_hle_nid_from_name("sys_ppu_thread_create"), &c);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(c.gpr[3], 0u);
  EXPECT_NE(log.find("(suppressed libsre handler thread entry=0x30000010)"), std::string::npos);
  EXPECT_EQ(ppu_thread_state(static_cast<u32>(kit_read64(OUT) - 1)), 1u);  // stays running
}

TEST_F(PpuThreadSwitches, AnInterruptThreadRunsItsEntryAgainForEveryInterrupt) {
  static std::atomic<int> interrupts{2};
  interrupts = 2;
  g_ppu_thread_spu_hooks.is_interrupt_thread = [](u64) { return true; };
  g_ppu_thread_spu_hooks.interrupt_wait = [](u64) { return interrupts.fetch_sub(1) > 0; };
  kit_register(CODE_COUNTER, counter);
  kit_write_opd(OPD_COUNTER, CODE_COUNTER, 0);
  g_runs = 0;
  u64 id = 0;
  ASSERT_EQ(create(OPD_COUNTER, 0, 0x4000, 1, &id), 0);
  EXPECT_EQ(join(id, nullptr), 0u);
  EXPECT_EQ(g_runs.load(), 3);  // the entry, then once per interrupt
}

TEST_F(PpuThread, CpuTimeOfABusyThreadGrows) {
  kit_register(CODE_COUNTER, [](ppu_context* c) {
    volatile u64 x = 0;
    while (g_go[c->thread_id].load() == 0) x = x + 1;
  });
  kit_write_opd(OPD_COUNTER, CODE_COUNTER, 0);
  u64 id = 0;
  ASSERT_EQ(create(OPD_COUNTER, 0, 0x4000, 1, &id), 0);
  u64 used = 0;
  for (int i = 0; i < 400 && used == 0; i++) {
    host_sleep_ms(5);
    used = ppu_thread_cpu_time(id);
  }
  EXPECT_GT(used, 0u);
  EXPECT_EQ(ppu_thread_cpu_time(1), 0u);   // the main thread is not reported
  EXPECT_EQ(ppu_thread_cpu_time(70), 0u);
  g_go[id] = 1;
  EXPECT_EQ(join(id, nullptr), 0u);
  EXPECT_EQ(ppu_thread_cpu_time(id), 0u);
}

using PpuThreadDeathTest = PpuThread;

TEST_F(PpuThreadDeathTest, AStoreIntoAGuardPageIsReportedAsAStackOverflow) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  u64 id = 0;
  ASSERT_EQ(create(OPD_RETURN, 0, 0x4000, 1, &id), 0);
  u32 base = 0, size = 0;
  ppu_thread_stack(static_cast<u32>(id - 1), &base, &size);
  EXPECT_EQ(join(id, nullptr), 0u);
  EXPECT_DEATH(
      {
        lv2_test_quiet_crash();
        vm_write32(base - 16, 1);
      },
      "guest stack overflow: thread 2 touched 0xD0000FF0");
}

}  // namespace
