// SPU programs: the cached environment lookup of the SPU-side switches (goal: at most
// 50 ns), the fingerprint of an unchanged 256 KiB image through the cache against the
// full FNV-1a (goal: at least five times faster), and a group of one lifted thread
// whose program stops at once, from start to join (goal: at most 200 us).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <iostream>
#include <vector>

#include "fs/fs_host.h"
#include "guest_endian.h"
#include "host/host.h"
#include "ppu/vm.h"
#include "spu/spu_group.h"
#include "spu/spu_registry.h"
#include "spu/spu_workload.h"
#include "support/spu_fake.h"

namespace {

void BM_GetenvCached(benchmark::State& state) {
  host_env_set("SPU_BENCH_SWITCH", "1");
  spu_getenv_cached("SPU_BENCH_SWITCH");
  for (auto _ : state) benchmark::DoNotOptimize(spu_getenv_cached("SPU_BENCH_SWITCH"));
}
BENCHMARK(BM_GetenvCached);

std::vector<u8> image_256k() {
  std::vector<u8> image(256 * 1024);
  for (size_t i = 0; i < image.size(); i++) image[i] = static_cast<u8>(i * 31 + (i >> 11));
  return image;
}

void BM_FingerprintFull256K(benchmark::State& state) {
  const std::vector<u8> image = image_256k();
  for (auto _ : state) benchmark::DoNotOptimize(spu_image_fingerprint(image.data(), image.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * image.size()));
}
BENCHMARK(BM_FingerprintFull256K);

void BM_FingerprintCached256K(benchmark::State& state) {
  const std::vector<u8> image = image_256k();
  spu_image_fingerprint_cached(image.data(), image.size());
  for (auto _ : state) benchmark::DoNotOptimize(spu_image_fingerprint_cached(image.data(), image.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * image.size()));
}
BENCHMARK(BM_FingerprintCached256K);

void stop_at_once(spu_context* ctx) { spu_fake_stop(ctx, 0x102); }

u32 call(i64 (*fn)(ppu_context*), std::initializer_list<u64> args) {
  ppu_context c{};
  u32 r = 3;
  for (u64 a : args) c.gpr[r++] = a;
  return static_cast<u32>(fn(&c));
}

// One group of one thread over an empty lifted program, started and joined each round
// (its owned context is reused, as a game's restarted group's is).
void BM_GroupStartToJoin(benchmark::State& state) {
  if (!vm_reserve()) {
    state.SkipWithError("no guest space");
    return;
  }
  constexpr u32 out = 0x32000000, image = 0x32001000;
  spu_register_function(0x3F000, stop_at_once);
  for (u32 i = 0; i < 16; i += 4) be_store32(vm_ptr(image + i), 0);
  be_store32(vm_ptr(image + 4), 0x3F000);
  call(sys_spu_thread_group_create, {out, 1, 100, 0});
  const u32 group = be_load32(vm_ptr(out));
  call(sys_spu_thread_initialize, {out + 4, group, 0, image, 0, 0});
  for (auto _ : state) {
    call(sys_spu_thread_group_start, {group});
    call(sys_spu_thread_group_join, {group, out + 8, out + 12});
  }
  call(sys_spu_thread_group_destroy, {group});
}
BENCHMARK(BM_GroupStartToJoin)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

// The calls' log lines go to standard output, which is sent to the null device; the
// figures go to standard error.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!std::freopen(FS_NULL_DEVICE, "w", stdout)) return 1;
  benchmark::ConsoleReporter reporter;
  reporter.SetOutputStream(&std::cerr);
  reporter.SetErrorStream(&std::cerr);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
