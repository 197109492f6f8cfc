// The SPURS host kernel: the workload selection over its edge cases, passes driven by
// the test on an instance whose threads end at once; then the real threads: their
// names, their end at Finalize and after a failed creation, policy modules run through
// the workers with the idle counter, the poll answer, and PS3_NO_SPURS_PM.
#include <filesystem>
#include <fstream>
#include <map>

#include "spu/spu_hooks.h"
#include "spu/spu_registry.h"
#include "spu/spu_run_reset.h"
#include "spurs/spurs.h"
#include "spurs_pm_test_util.h"

namespace {

void no_thread(void*) {}

// Starts threads that end at once, so the test drives the passes itself.
host_thread_handle* start_idle(host_thread_fn, void*, std::size_t, const char* name) {
  return host_thread_start(no_thread, nullptr, 0, name);
}

// A creation that fails after `g_starts_left` successes.
std::atomic<int> g_starts_left{0};
host_thread_handle* start_failing(host_thread_fn fn, void* arg, std::size_t stack, const char* name) {
  if (g_starts_left.fetch_sub(1) <= 0) return nullptr;
  return host_thread_start(fn, arg, stack, name);
}

// The host's names of this process's threads, counted (empty where /proc is not the
// process's own, as under Wine).
std::map<std::string, int> thread_names() {
  std::map<std::string, int> names;
  std::error_code ec;
  if (host_exe_path().ends_with(".exe")) return names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name)) names[name]++;
  }
  return names;
}

class SpursKernel : public SpursTest {
 protected:
  void SetUp() override {
    SpursTest::SetUp();
    spu_workload_reset_for_tests();
    spu_registry_reset();
    spu_run_reset_for_tests();
    register_fake_pm();
    reset_fake_pm();
  }
  void TearDown() override {
    for (const char* name : {"SPURS_IDLE_PROBE", "SPURS_IDLE_MAX", "PS3_NO_SPURS_PM", "HALYARD_SPURS_WORKER_WAKE"})
      host_env_unset(name);
    SpursTest::TearDown();
    // The workers' profile counts stay with this suite.
    double seconds = 0;
    u64 runs = 0, wakes = 0;
    cellSpurs_gprof_take(&seconds, &runs, &wakes);
    g_spurs_thread_start = host_thread_start;
    spu_workload_reset_for_tests();
  }
  // An instance at t_spurs(0) whose kernel and workers do nothing.
  spurs_instance* driven(u32 nspus, const char* probe = "0") {
    host_env_set("SPURS_IDLE_PROBE", probe);
    spurs_kernel_reset();
    g_spurs_thread_start = start_idle;
    instance(0, nspus);
    g_spurs_thread_start = host_thread_start;
    return spurs_find(t_spurs(0));
  }
  // One kernel pass; the wid each worker got, -1 for none.
  static std::vector<int> pass(spurs_instance* in, bool tick = true) {
    std::vector<int> before(in->nspus.load());
    for (u32 j = 0; j < before.size(); j++) before[j] = in->workers[j].run.load() ? 1 : 0;
    spurs_lock(in);
    spurs_kernel_pass(in, tick);
    spurs_unlock(in);
    std::vector<int> got(before.size(), -1);
    for (u32 j = 0; j < got.size(); j++)
      if (!before[j] && in->workers[j].run.load()) got[j] = static_cast<int>(in->workers[j].wid);
    return got;
  }
  // Worker j's run ends as the worker ends it (no poll: the idle counter is kept).
  static void finish(spurs_instance* in, u32 j) {
    spurs_lock(in);
    const u32 wid = in->workers[j].wid;
    if (in->active[wid] != 0) in->active[wid]--;
    in->workers[j].run = 0;
    spurs_unlock(in);
  }
  static void ready(u32 wid, u32 count) { ASSERT_EQ(spurs_call("cellSpursReadyCountStore", {t_spurs(0), wid, count}), 0u); }
  static u32 add_max(u32 max, u32 priorities = 0) { return add(t_spurs(0), nullptr, priorities, 1, max); }
};

TEST_F(SpursKernel, EqualWorkloadsAlternate) {
  spurs_instance* in = driven(1);
  ASSERT_EQ(add_max(1), 0u);
  ASSERT_EQ(add_max(1), 1u);
  ready(0, 1);
  ready(1, 1);
  std::vector<int> order;
  for (int i = 0; i < 4; i++) {
    order.push_back(pass(in)[0]);
    finish(in, 0);
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 0, 1}));
  EXPECT_EQ(kit_read8(t_spurs(0) + 0), 1u) << "probing off leaves the ready count";
}

TEST_F(SpursKernel, ASecondSpuNeedsAReason) {
  struct row {
    const char* what;
    void (*reason)(u32 spurs);
    int second;  // what worker 1 gets
  };
  const row rows[] = {
      {"ready 1, active 1: no", [](u32) {}, -1},
      {"signal bit", [](u32 s) { kit_write16(s + 0x70, 0x8000); }, 0},
      {"raised flag", [](u32 s) {
         ASSERT_EQ(spurs_call("_cellSpursWorkloadFlagReceiver", {s, 0, 1}), 0u);
         kit_write32(s + 0x6C, 0);
       }, 0},
      {"idle-SPU request", [](u32 s) { ASSERT_EQ(spurs_call("cellSpursRequestIdleSpu", {s, 0, 1}), 0u); }, 0},
  };
  for (const row& r : rows) {
    spurs_reset_for_tests();
    spurs_instance* in = driven(2);
    ASSERT_EQ(add_max(2), 0u);
    ready(0, 1);
    EXPECT_EQ(pass(in), (std::vector<int>{0, -1})) << r.what;
    r.reason(t_spurs(0));
    EXPECT_EQ(pass(in)[1], r.second) << r.what;
    EXPECT_EQ(kit_read16(t_spurs(0) + 0x70), 0u) << r.what << ": a signal bit is taken by the dispatch";
    EXPECT_EQ(kit_read8(t_spurs(0) + 0x20), r.second == 0 ? 2u : 1u) << r.what << ": contention = active count";
  }
}

TEST_F(SpursKernel, ARaisedFlagIsWantedAndTheDispatchClearsIt) {
  spurs_instance* in = driven(1);
  ASSERT_EQ(add_max(1), 0u);
  EXPECT_EQ(pass(in)[0], -1) << "ready 0, no reason";
  ASSERT_EQ(spurs_call("_cellSpursWorkloadFlagReceiver", {t_spurs(0), 0, 1}), 0u);
  kit_write32(t_spurs(0) + 0x6C, 0);
  EXPECT_EQ(pass(in)[0], 0);
  EXPECT_EQ(kit_read32(t_spurs(0) + 0x6C), 0xFFFFFFFFu);
}

TEST_F(SpursKernel, ProbingTakesReadyCountsAndProbesOnTicks) {
  spurs_instance* in = driven(1, "1");
  ASSERT_EQ(add_max(1), 0u);
  ready(0, 3);
  EXPECT_EQ(pass(in)[0], 0);
  EXPECT_EQ(kit_read8(t_spurs(0) + 0), 2u) << "probing on: ready 3 leaves 2";
  finish(in, 0);
  ready(0, 0);
  // No reason to run: probed on tick passes whose count is a multiple of 2^idle.
  in->idle[0] = 2;
  const u32 ticks = in->ticks;
  std::vector<u32> probed;
  for (int i = 0; i < 8; i++) {
    EXPECT_EQ(pass(in, false)[0], -1) << "never on a woken pass";
    if (pass(in, true)[0] == 0) {
      probed.push_back(in->ticks);
      finish(in, 0);
    }
  }
  for (u32 t : probed) EXPECT_EQ(t % 4, 0u) << "tick " << t;
  EXPECT_EQ(probed.size(), 2u) << "8 ticks from " << ticks;
  EXPECT_EQ(in->idle[0], 2u) << "a probe is class 2: the idle counter stays";
}

TEST_F(SpursKernel, PriorityZeroKeepsAWorkloadOffThatSpuOnly) {
  spurs_instance* in = driven(3);
  kit_write_bytes(T_TABLE, "\x01\x01\x00\x01\x01\x01\x01\x01", 8);
  ASSERT_EQ(add_max(3, T_TABLE), 0u);
  ready(0, 3);
  EXPECT_EQ(pass(in), (std::vector<int>{0, 0, -1}));
}

TEST_F(SpursKernel, RealThreadsAreNamedAndEndWithTheInstance) {
  const std::map<std::string, int> before = thread_names();
  instance(0, 3);
  // The threads name themselves when they start: wait (bounded) for them to have.
  std::map<std::string, int> during = thread_names();
  for (int i = 0; i < 2000 && !before.empty() && (during["spurs kernel"] < 1 || during["spurs pm"] < 3); i++) {
    host_sleep_ms(1);
    during = thread_names();
  }
  if (!before.empty()) {
    EXPECT_EQ(during["spurs kernel"], 1);
    EXPECT_EQ(during["spurs pm"], 3);
  }
  // By handle, which also reads the Windows descriptions (under Wine /proc is not ours).
  spurs_instance* in = spurs_find(t_spurs(0));
  ASSERT_NE(in, nullptr);
  auto names_by_handle = [in] {
    std::vector<std::string> names{host_thread_name_of(in->kernel)};
    for (u32 j = 0; j < 3; j++) names.push_back(host_thread_name_of(in->workers[j].thread));
    return names;
  };
  const std::vector<std::string> expected{"spurs kernel", "spurs pm", "spurs pm", "spurs pm"};
  std::vector<std::string> by_handle = names_by_handle();
  for (int i = 0; i < 2000 && by_handle != expected; i++) {
    host_sleep_ms(1);
    by_handle = names_by_handle();
  }
  EXPECT_EQ(by_handle, expected);
  ASSERT_EQ(spurs_call("cellSpursFinalize", {t_spurs(0)}), 0u);
  // A joined thread's /proc entry can outlive the join by a moment (the kernel wakes the
  // joiner before it has removed the task): wait (bounded) for the names to go.
  auto left_behind = [] {
    std::map<std::string, int> now = thread_names();
    for (int i = 0; i < 2000 && now["spurs kernel"] + now["spurs pm"] != 0; i++) {
      host_sleep_ms(1);
      now = thread_names();
    }
    return now["spurs kernel"] + now["spurs pm"];
  };
  EXPECT_EQ(left_behind(), 0) << "Finalize leaves none behind";

  // A creation that fails (the kernel's, after three workers) fails Initialize and
  // leaves no thread and no instance.
  g_starts_left = 3;
  g_spurs_thread_start = start_failing;
  EXPECT_EQ(spurs_call("cellSpursInitialize", {t_spurs(1), 4, 100, 1000, 0}), SPURS_ERR_NO_RESOURCE);
  g_spurs_thread_start = host_thread_start;
  EXPECT_EQ(left_behind(), 0);
  EXPECT_EQ(spurs_find(t_spurs(1)), nullptr);
  instance(1, 2);  // the record is free again
}

TEST_F(SpursKernel, WorkersRunModulesAndKeepTheIdleCounter) {
  struct row {
    const char* what;
    const char* worker_wake;
    const char* probe;
    pm_mode mode;
    u32 idle;  // the wid's idle counter after the runs
  };
  const row rows[] = {
      {"polling module woken by ready counts, worker conditions", "1", "0", pm_mode::poll_exit, 0},
      {"probed module without a poll, instance condition: stops at SPURS_IDLE_MAX", "0", "1", pm_mode::exit, 2},
  };
  for (const row& r : rows) {
    spurs_reset_for_tests();
    reset_fake_pm();
    host_env_set("HALYARD_SPURS_WORKER_WAKE", r.worker_wake);
    host_env_set("SPURS_IDLE_PROBE", r.probe);
    host_env_set("SPURS_IDLE_MAX", "2");
    spurs_kernel_reset();
    g_pm_mode = static_cast<int>(r.mode);
    instance(0, 2);
    spurs_instance* in = spurs_find(t_spurs(0));
    ASSERT_EQ(add_max(1), 0u);
    for (u32 runs = 1; runs <= 6; runs++) {
      if (r.mode == pm_mode::poll_exit) ready(0, 1);
      while (g_pm_seen.runs.load() < runs) host_sleep_ms(1);
      if (r.mode == pm_mode::poll_exit) ready(0, 0);
    }
    EXPECT_EQ(in->idle[0], r.idle) << r.what;  // before Shutdown, which clears it
    ASSERT_EQ(spurs_call("cellSpursShutdownWorkload", {t_spurs(0), 0}), 0u);
    ASSERT_EQ(spurs_call("cellSpursWaitForWorkloadShutdown", {t_spurs(0), 0}), 0u);
    EXPECT_EQ(kit_read8(t_spurs(0) + 0x20), 0u) << r.what << ": contention back to 0";
    if (r.mode == pm_mode::poll_exit) {
  EXPECT_EQ(g_pm_seen.poll_answer, 0u) << "no other workload: the current wid";
    }
    ASSERT_EQ(spurs_call("cellSpursFinalize", {t_spurs(0)}), 0u);
  }
}

TEST_F(SpursKernel, PollAnswer) {
  spurs_instance* in = driven(2);
  ASSERT_EQ(add_max(1), 0u);
  ASSERT_EQ(add_max(1), 1u);
  const u32 s = t_spurs(0);
  in->workers[0].run = 1;
  in->workers[1].run = 1;  // no SPU is idle
  EXPECT_EQ(spurs_kernel_choice(s, 0, 0), 0u) << "wid 1 has no policy module resolved yet";
  ASSERT_EQ(pass(in), (std::vector<int>{-1, -1}));
  in->workers[0].run = in->workers[1].run = 0;
  ready(1, 1);
  pass(in);  // resolves wid 1 (and dispatches it)
  finish(in, 0);
  in->workers[0].run = in->workers[1].run = 1;
  struct row {
    const char* what;
    u32 spurs, current, spu;
    u32 answer;
  };
  const row rows[] = {
      {"wid 1 is wanted, same priority, nothing active", s, 0, 0, 1},
      {"no instance", s + 0x80, 0, 0, 0},
      {"SPU 6", s, 0, 6, 0},
      {"current wid beyond the count", s, 16, 0, 16},
  };
  for (const row& r : rows) EXPECT_EQ(spurs_kernel_choice(r.spurs, r.current, r.spu), r.answer) << r.what;
  // A better priority (lower value) on this SPU wins.
  kit_write8(s + 0xB00 + 32 * 1 + 0x18, 0);  // wid 1, SPU 0: never there
  EXPECT_EQ(spurs_kernel_choice(s, 0, 0), 0u);
  kit_write8(s + 0xB00 + 32 * 0 + 0x18, 5);  // wid 0 priority 5 on SPU 0
  kit_write8(s + 0xB00 + 32 * 1 + 0x18, 2);
  EXPECT_EQ(spurs_kernel_choice(s, 0, 0), 1u);
  // An idle SPU that could take wid 1 keeps the answer.
  in->workers[1].run = 0;
  EXPECT_EQ(spurs_kernel_choice(s, 0, 0), 0u);
}

TEST_F(SpursKernel, NoPolicyModulesChangesNoGuestByte) {
  host_env_set("PS3_NO_SPURS_PM", "1");
  spurs_kernel_reset();
  instance(0, 2);
  ASSERT_EQ(add_max(1), 0u);
  ready(0, 3);
  const std::vector<u8> before = guest(t_spurs(0), 4096);
  for (int i = 0; i < 20; i++) {
    spurs_kernel_wake(t_spurs(0));
    host_sleep_ms(1);
  }
  EXPECT_EQ(guest(t_spurs(0), 4096), before);
  EXPECT_EQ(g_pm_seen.runs.load(), 0u);
  ASSERT_EQ(spurs_call("cellSpursFinalize", {t_spurs(0)}), 0u);
}

TEST_F(SpursKernel, WakeHooksAndThreadNames) {
  instance(0, 1);
  spurs_instance* in = spurs_find(t_spurs(0));
  // A hook for another line wakes nothing; the instance's line sets the wake flag (the
  // kernel consumes it, so only the hook's own effect is checked: no crash, no change).
  spurs_kernel_wake(t_spurs(0) + 0x80);
  spurs_line_written(t_spurs(0));
  EXPECT_EQ(g_spu_spurs_hooks.kernel_choice, spurs_kernel_choice);
  EXPECT_EQ(g_spu_spurs_hooks.line_written, spurs_line_written);
  // The bookkeeping flag keeps the watcher quiet.
  host_thread()->spurs_bookkeeping = 1;
  in->wake = 0;
  spurs_line_watch_callback(in);
  EXPECT_EQ(in->wake.load(), 0u);
  host_thread()->spurs_bookkeeping = 0;
  spurs_line_watch_callback(in);  // may be consumed at once by the kernel; must not hang
  ASSERT_EQ(spurs_call("cellSpursFinalize", {t_spurs(0)}), 0u);

  std::thread named([] {
    spurs_set_thread_name("spurs jc %d", 7);
    EXPECT_EQ(host_thread_get_name().substr(0, 10), "spurs jc 7");
  });
  named.join();
}

}  // namespace
