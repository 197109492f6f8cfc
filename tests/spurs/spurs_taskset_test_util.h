// Helpers of the taskset, task and event-flag tests: the task ELF fixtures the cross
// tools made with their oracle, fake translated tasks registered under the fixtures'
// fingerprints (what each saw in its local store and registers, and what it does), and a
// fixture with one instance and a taskset.
#pragma once
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "spu/spu_hooks.h"
#include "spu/spu_registry.h"
#include "spu/spu_run_reset.h"
#include "spu/spu_workload.h"
#include "spu_fake.h"
#include "spurs/spurs.h"
#include "spurs/spurs_event_flag.h"
#include "spurs/spurs_task.h"
#include "spurs/spurs_taskset.h"
#include "spurs_test_util.h"

// Guest records of these tests.
inline constexpr u32 T_TS = 0x10200000;      // a taskset (0x4000 apart for more)
inline constexpr u32 T_TS_STEP = 0x4000;
inline constexpr u32 T_ELF = 0x10300000;     // the ELF images, 0x10000 apart
inline constexpr u32 T_CTX = 0x10380000;     // a task context
inline constexpr u32 T_ARGS = 0x10381000;    // argument words
inline constexpr u32 T_FLAG = 0x10390000;    // event flags, 0x80 apart
inline constexpr i32 T_TASK_IMAGE = 0x700;

inline u32 t_ts(u32 k) { return T_TS + k * T_TS_STEP; }

// ---- The fixtures and their oracle ---------------------------------------------------------
struct task_elf {
  std::vector<u8> bytes;
  u64 fingerprint = 0;  // python's FNV-1a over the file
  struct load {
    u32 vaddr, memsz, flags;
  };
  std::vector<load> loads;  // readelf's LOAD lines
};

inline const task_elf& task_fixture(const std::string& name) {
  static std::map<std::string, task_elf> files = [] {
    std::map<std::string, task_elf> m;
    std::ifstream oracle(kit_fixture_path("spurs_task/task_elf_oracle.txt"));
    std::string line;
    while (std::getline(oracle, line)) {
      std::istringstream in(line);
      std::string kind, file;
      in >> kind >> file;
      task_elf& e = m[file];
      if (kind == "file") {
        u32 size;
        in >> size >> std::hex >> e.fingerprint;
        e.bytes = kit_file_bytes(kit_fixture_path(("spurs_task/" + file).c_str()));
      } else {
        task_elf::load l{};
        in >> std::hex >> l.vaddr >> l.memsz >> std::dec >> l.flags;
        e.loads.push_back(l);
      }
    }
    return m;
  }();
  return files[name];
}

// Copies a fixture into guest memory at ea; its size.
inline u32 place_elf(const std::string& name, u32 ea) {
  const task_elf& e = task_fixture(name);
  kit_write_bytes(ea, e.bytes.data(), static_cast<u32>(e.bytes.size()));
  return static_cast<u32>(e.bytes.size());
}

// ---- Fake translated tasks -------------------------------------------------------------------
// What a task run saw, by the task number in its LS (0..127).
struct task_seen {
  std::atomic<u32> runs{0};
  std::atomic<u32> woke{0};   // back from WAIT_SIGNAL
  std::atomic<u32> done{0};   // about to exit
  u8 taskset_copy[128];
  u8 row_copy[32];
  char mark[6];
  u32 syscall_word, task_number, taskset;
  u32 r3[4];
  u32 first_exit_answer;      // the middleware image's first exit
};
inline task_seen g_task_seen[128];
// The wait object a waiting task puts at LS 0x2FDC, by task number.
inline u32 g_task_object[128];
// Rounds of the ping-pong task.
inline std::atomic<u32> g_pingpong_rounds{0};

inline void task_record(spu_context* ctx) {
  const u8* ls = ctx->ls_ptr;
  const u32 n = be_load32(ls + 0x27D4) & 127;
  task_seen& s = g_task_seen[n];
  std::memcpy(s.taskset_copy, ls + 0x2700, 128);
  std::memcpy(s.row_copy, ls + 0x2780, 32);
  std::memcpy(s.mark, ls + 0x1E4, 6);
  s.syscall_word = be_load32(ls + 0x27C4);
  s.task_number = be_load32(ls + 0x27D4);
  s.taskset = be_load32(ls + 0x27BC);
  for (u32 k = 0; k < 4; k++) s.r3[k] = ctx->gpr[3].w[k];
  s.runs.fetch_add(1, std::memory_order_release);
}

// The taskset system call as translated code makes it: a call to LS 0xA70.
inline void task_syscall(spu_context* ctx, u32 number) {
  ctx->gpr[3].w[0] = number;
  spu_fake_call(ctx, 0xA70, 0x200);
}

// Records, then exits through the system call.
inline void fake_task_exit(spu_context* ctx) {
  task_record(ctx);
  g_task_seen[be_load32(ctx->ls_ptr + 0x27D4) & 127].done.store(1);
  task_syscall(ctx, 0);
}
// Records, waits for its signal on its wait object, then exits.
inline void fake_task_wait(spu_context* ctx) {
  task_record(ctx);
  const u32 n = be_load32(ctx->ls_ptr + 0x27D4) & 127;
  be_store32(ctx->ls_ptr + 0x2FDC, g_task_object[n]);
  task_syscall(ctx, 2);
  g_task_seen[n].woke.store(1, std::memory_order_release);
  g_task_seen[n].done.store(1);
  task_syscall(ctx, 0);
}
// Waits, then signals task 127's bit (a PPU thread waits there), g_pingpong_rounds times.
inline void fake_task_pingpong(spu_context* ctx) {
  task_record(ctx);
  const u32 taskset = be_load32(ctx->ls_ptr + 0x27BC);
  for (u32 i = 0; i < g_pingpong_rounds.load(); i++) {
    task_syscall(ctx, 2);
    spurs_task_signal(taskset, 127);
  }
  g_task_seen[0].done.store(1);
  task_syscall(ctx, 0);
}
// The middleware image: two exits; the first answers, the second ends the run.
inline void fake_task_middleware(spu_context* ctx) {
  task_record(ctx);
  const u32 n = be_load32(ctx->ls_ptr + 0x27D4) & 127;
  ctx->gpr[3].w[0] = 0x77;
  task_syscall(ctx, 0);
  g_task_seen[n].first_exit_answer = ctx->gpr[3].w[0];
  g_task_seen[n].woke.store(1);
  task_syscall(ctx, 0);
  g_task_seen[n].done.store(2);  // never reached: the second exit halts
}

// Bounded wait for a condition another thread makes true (not a timing assertion: the
// bound only keeps a broken build from hanging).
template <typename F>
inline bool eventually(F condition, int ms = 10000) {
  for (int i = 0; i < ms; i++) {
    if (condition()) return true;
    host_sleep_ms(1);
  }
  return condition();
}

class SpursTasksetTest : public SpursTest {
 protected:
  void SetUp() override {
    SpursTest::SetUp();
    spu_workload_reset_for_tests();
    spu_registry_reset();
    spu_run_reset_for_tests();
    g_spu_spurs_hooks.taskset_syscall = spurs_taskset_syscall;
    g_spu_spurs_hooks.wake_taskset_waiters = spurs_wake_taskset_waiters;
    for (task_seen& s : g_task_seen) {
      s.runs = 0;
      s.woke = 0;
      s.done = 0;
      s.first_exit_answer = 0xDEAD;
    }
    std::memset(g_task_object, 0, sizeof g_task_object);
    instance(0, 1);
  }
  void TearDown() override {
    // Every task still waiting is released, so the reset finds no thread.
    for (u32 k = 0; k < 4; k++)
      for (u32 t = 0; t < 128; t++) spurs_task_signal(t_ts(k), t);
    SpursTest::TearDown();
    g_spu_spurs_hooks = {};
    spu_workload_reset_for_tests();
  }
  // Registers the fake entry under the fixture's fingerprint and places the fixture at
  // T_ELF + slot x 0x10000; its guest address.
  static u32 task_image(const std::string& name, u32 slot, spu_fn entry, i32 image = T_TASK_IMAGE) {
    spu_workload_register(task_fixture(name).fingerprint, entry, image, name.c_str());
    const u32 ea = T_ELF + slot * 0x10000;
    place_elf(name, ea);
    return ea;
  }
  static void taskset(u32 k) { ASSERT_EQ(spurs_call("cellSpursCreateTaskset", {t_spurs(0), t_ts(k), 0x1234}), 0u); }
  // cellSpursCreateTask with the argument words at T_ARGS; the task number (or ~0u).
  static u32 create(u32 ts, u32 elf, std::initializer_list<u32> args = {}, u32 context = 0, u32* result = nullptr) {
    u32 k = 0;
    for (u32 a : args) kit_write32(T_ARGS + 4 * k++, a);
    while (k < 4) kit_write32(T_ARGS + 4 * k++, 0);
    const u32 r = spurs_call("cellSpursCreateTask", {ts, T_OUT, elf, context, 0, 0, T_ARGS});
    if (result != nullptr) *result = r;
    return r == 0 ? kit_read32(T_OUT) : ~0u;
  }
  static bool bit(u32 ts, u32 bitmap, u32 task) { return (kit_read8(ts + bitmap + task / 8) & (0x80 >> (task & 7))) != 0; }
};
