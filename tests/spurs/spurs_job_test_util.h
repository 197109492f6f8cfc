// Helpers of the job-chain and job-runner tests: the command lists and descriptors that
// tools/fixtures/spurs_jobs.py encodes (loaded into guest memory, named by jobs.txt),
// a fake translated job registered under the fingerprint of the fixture's binaries, and
// a kernel event queue on the job-chain completion list.
#pragma once
#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "lv2/event.h"
#include "spu/spu_workload.h"
#include "spu_fake.h"
#include "spurs/cellSpursJobChain.h"
#include "spurs/spurs_job_chain.h"
#include "spurs/spurs_job_run.h"
#include "spurs_test_util.h"

inline constexpr i32 T_JOB_IMAGE = 0x700;
inline constexpr u32 T_JOB_BIN_SIZE = 0x100;  // the fixture binaries: 16 units
inline constexpr u32 T_JC = 0x10700000;       // job-chain structures, 0x100 apart
inline constexpr u32 T_JC_OUT = 0x10710000;   // words the handlers store
inline constexpr u32 T_PORT = 0x10710100;     // the attach call's port byte

inline u32 t_jc(u32 k) { return T_JC + 0x100 * k; }
inline const u8* gp(u32 ea) { return vm_base + ea; }

// ---- Fixture -------------------------------------------------------------------------
inline std::map<std::string, u32>& job_names() {
  static std::map<std::string, u32> names;
  return names;
}

inline void load_blocks(const std::string& file) {
  const std::vector<u8> bytes = kit_file_bytes(kit_test_data() + "/spurs_jobs/" + file);
  ASSERT_FALSE(bytes.empty()) << file;
  size_t at = 0;
  while (at + 8 <= bytes.size()) {
    u32 ea = 0, len = 0;
    std::memcpy(&ea, &bytes[at], 4);
    std::memcpy(&len, &bytes[at + 4], 4);
    at += 8;
    ASSERT_LE(at + len, bytes.size());
    kit_write_bytes(ea, &bytes[at], len);
    at += len;
  }
}

inline void load_job_fixture() {
  load_blocks("jobs.bin");
  std::ifstream names(kit_test_data() + "/spurs_jobs/jobs.txt");
  std::string name, hex;
  while (names >> name >> hex) job_names()[name] = static_cast<u32>(std::stoul(hex, nullptr, 16));
  ASSERT_FALSE(job_names().empty());
}

// The address of a named list, descriptor or word of the fixture.
inline u32 fx(const std::string& name) {
  auto it = job_names().find(name);
  EXPECT_NE(it, job_names().end()) << name;
  return it == job_names().end() ? 0 : it->second;
}

// ---- The fake job --------------------------------------------------------------------
enum class job_mode : int {
  record,  // record what it saw and return
  block,   // ... and wait for g_job_release before returning
  mailbox, // ... and write g_job_mailbox to the outbound mailbox
  slow,    // ... after a sleep of 1 ms, so that passes overlap what other threads do
};

struct job_seen {
  u32 r0, r1[2], r3, r4;
  u8 context[64];   // LS 0x3FBC0..
  u32 ls_1c8, ls_1cc;
  u32 io_word0;     // first word of the input area
  u8 desc_copy[16]; // first bytes at LS 0x3FC00
  u32 first_cache_word;
};

struct job_log {
  std::mutex lock;
  std::vector<u32> descs;  // descriptors in the order their jobs ran
  job_seen last{};
  void clear() {
    std::lock_guard<std::mutex> g(lock);
    descs.clear();
    last = {};
  }
  std::vector<u32> order() {
    std::lock_guard<std::mutex> g(lock);
    return descs;
  }
};

inline job_log g_jobs;
inline std::atomic<int> g_job_mode{static_cast<int>(job_mode::record)};
inline std::atomic<bool> g_job_release{false};
inline std::atomic<u32> g_job_entered{0};
inline std::atomic<u32> g_job_mailbox{0};
inline std::atomic<i32> g_walkers{0};      // jobs of one chain running now
inline std::atomic<i32> g_walkers_max{0};

inline void fake_job(spu_context* ctx) {
  const i32 now = g_walkers.fetch_add(1) + 1;
  for (i32 m = g_walkers_max.load(); now > m && !g_walkers_max.compare_exchange_weak(m, now);) {
  }
  const u8* ls = ctx->ls_ptr;
  job_seen s{};
  s.r0 = ctx->gpr[0].w[0];
  s.r1[0] = ctx->gpr[1].w[0];
  s.r1[1] = ctx->gpr[1].w[1];
  s.r3 = ctx->gpr[3].w[0];
  s.r4 = ctx->gpr[4].w[0];
  std::memcpy(s.context, ls + 0x3FBC0, 64);
  s.ls_1c8 = be_load32(ls + 0x1C8);
  s.ls_1cc = be_load32(ls + 0x1CC);
  const u32 io = be_load32(ls + 0x3FBC0);
  s.io_word0 = be_load32(ls + io);
  std::memcpy(s.desc_copy, ls + 0x3FC00, 16);
  const u32 cache0 = be_load32(ls + 0x3FBC4);
  s.first_cache_word = cache0 != 0 ? be_load32(ls + cache0) : 0;
  g_job_entered.fetch_add(1);
  {
    std::lock_guard<std::mutex> g(g_jobs.lock);
    g_jobs.descs.push_back(be_load32(ls + 0x3FBEC));
    g_jobs.last = s;
  }
  const job_mode mode = static_cast<job_mode>(g_job_mode.load());
  if (mode == job_mode::slow) host_sleep_ms(1);
  if (mode == job_mode::block)
    while (!g_job_release.load()) host_sleep_ms(1);
  if (mode == job_mode::mailbox) {
    const spu_reg v{{g_job_mailbox.load(), 0, 0, 0}};
    spu_wrch(ctx, 28, &v);
  }
  g_walkers.fetch_sub(1);
  spu_fake_return(ctx);
}

inline void register_fake_job() {
  for (const char* name : {"bin", "bin_rt"}) {
    std::vector<u8> bytes(T_JOB_BIN_SIZE);
    kit_read_bytes(fx(name), bytes.data(), T_JOB_BIN_SIZE);
    spu_workload_register(spu_image_fingerprint(bytes.data(), T_JOB_BIN_SIZE), fake_job, T_JOB_IMAGE, "fake job");
  }
}

// ---- Events --------------------------------------------------------------------------
// Waits (at most 10 s, so a lost event fails instead of hanging) for one event.
inline bool receive_event(u32 queue, lv2_event* ev) {
  ppu_context c{};
  c.gpr[3] = queue;
  c.gpr[5] = 10'000'000;
  if (event_queue_receive(&c) != 0) return false;
  *ev = {c.gpr[4], c.gpr[5], c.gpr[6], c.gpr[7]};
  return true;
}

// Events waiting now (taken).
inline std::vector<lv2_event> take_events(u32 queue) {
  std::vector<lv2_event> out;
  for (;;) {
    ppu_context c{};
    c.gpr[3] = queue;
    c.gpr[4] = T_JC_OUT + 0x800;
    c.gpr[5] = 1;
    c.gpr[6] = T_JC_OUT + 0x7F0;
    event_queue_tryreceive(&c);
    if (kit_read32(T_JC_OUT + 0x7F0) == 0) return out;
    const u32 a = T_JC_OUT + 0x800;
    out.push_back({kit_read64(a), kit_read64(a + 8), kit_read64(a + 16), kit_read64(a + 24)});
  }
}

class JobTest : public SpursTest {
 protected:
  void SetUp() override {
    SpursTest::SetUp();
    spurs_jobchain_reset_for_tests();
    spu_workload_reset_for_tests();
    load_job_fixture();
    register_fake_job();
    g_jobs.clear();
    g_job_mode = static_cast<int>(job_mode::record);
    g_job_release = false;
    g_job_entered = 0;
    g_job_mailbox = 0;
    g_walkers = 0;
    g_walkers_max = 0;
  }
  void TearDown() override {
    g_job_release = true;
    spurs_jobchain_reset_for_tests();
    spurs_job_thread_release();
    spu_workload_reset_for_tests();
    SpursTest::TearDown();
  }
  // A kernel event queue on the completion list.
  static u32 completion_queue() {
    const u32 q = event_queue_create_direct(0x5A5A0001, 127);
    EXPECT_NE(q, 0u);
    EXPECT_EQ(spurs_call("cellSpursAttachLv2EventQueue", {t_spurs(0), q, T_PORT, 1}), 0u);
    return q;
  }
  // Creates chain k on the list with descriptor size 256.
  static void create(u32 k, u32 list, u32 desc_size = 256) {
    ASSERT_EQ(spurs_call("cellSpursCreateJobChain", {t_spurs(0), t_jc(k), list, desc_size, 1, 0, 1, 0}), 0u);
  }
  // Waits until every chain thread has ended.
  static void threads_end() {
    while (spurs_jobchain_threads_alive() != 0) host_sleep_ms(1);
  }
  // Joins the chain (its next pass begins at the entry) and waits for its thread's end.
  static void settle(u32 k) {
    spurs_call("cellSpursJoinJobChain", {t_jc(k)});
    threads_end();
  }
};
