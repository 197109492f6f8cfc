// SPURS jobs: one trivial job (a translation that returns at once) through the job
// runner on the calling thread, and a chain of trivial jobs walked by its chain thread
// (goal: at least 50,000 jobs per second on one chain thread).
#include <vector>

#include "bench_guest.h"
#include "guest_endian.h"
#include "spu/spu_workload.h"
#include "spu_entry.h"
#include "spurs/cellSpursJobChain.h"
#include "spurs/spurs_job_chain.h"
#include "spurs/spurs_job_run.h"

namespace {

constexpr u32 BIN = 0x0E000000;   // the job binary (below 0x10000000, as chains require)
constexpr u32 BIN_SIZE = 0x100;
constexpr u32 DESC = BENCH_DATA + 0x1000;
constexpr u32 CHAIN = BENCH_DATA + 0x2000;
constexpr u32 LIST = BENCH_DATA + 0x10000;
constexpr u32 JOBS_PER_PASS = 1000;

void trivial_job(spu_context*) {}

void setup() {
  static bool done = false;
  if (done) return;
  done = true;
  bench_context(1, BENCH_STACK, 0x20000);
  host_vm_commit(vm_ptr(BIN), 0x10000);
  std::vector<u8> bytes(BIN_SIZE);
  for (u32 i = 0; i < BIN_SIZE; i++) bytes[i] = static_cast<u8>(i * 13 + 5);
  std::memcpy(vm_ptr(BIN), bytes.data(), BIN_SIZE);
  spu_workload_register(spu_image_fingerprint(bytes.data(), BIN_SIZE), trivial_job, 0x710, "bench job");
  // The descriptor: the binary, 16 units, 256 bytes of input and output.
  u8* d = vm_ptr(DESC);
  std::memset(d, 0, 0x100);
  be_store64(d, BIN);
  be_store16(d + 0x08, BIN_SIZE / 16);
  be_store32(d + 0x14, 0x100);
  be_store32(d + 0x18, 0x100);
  // JOBS_PER_PASS job commands and an end.
  for (u32 i = 0; i < JOBS_PER_PASS; i++) be_store64(vm_ptr(LIST + 8 * i), DESC);
  be_store64(vm_ptr(LIST + 8 * JOBS_PER_PASS), 0x7F);
  host_env_set("PS3_VERBOSE", "0");
}

void BM_JobRunTrivial(benchmark::State& state) {
  setup();
  for (auto _ : state) benchmark::DoNotOptimize(spurs_job_run(trivial_job, 0x710, DESC, 256));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_JobRunTrivial);

// One Run per iteration: the chain thread walks JOBS_PER_PASS jobs and ends.
void BM_JobChainTrivialJobs(benchmark::State& state) {
  setup();
  cellSpursCreateJobChain(BENCH_DATA, CHAIN, LIST, 256, 1, 0, 1, 0);
  for (auto _ : state) {
    cellSpursJoinJobChain(CHAIN);  // every pass from the entry
    cellSpursRunJobChain(CHAIN);
    while (spurs_jobchain_threads_alive() != 0) host_thread_yield();
  }
  state.SetItemsProcessed(state.iterations() * JOBS_PER_PASS);
}
BENCHMARK(BM_JobChainTrivialJobs)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
