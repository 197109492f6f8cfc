// The process library's hot calls: a _sys_malloc/_sys_free pair of mixed sizes (one
// thread, and four threads sharing the heap), and sys_guest_format of a format with ten
// conversions.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "guest_endian.h"
#include "host/host.h"
#include "lv2/sys_prx.h"
#include "ppu/vm.h"

namespace {

constexpr u32 FMT = 0x00300000;
constexpr u32 TEXT = 0x00301000;

void guest_space() {
  if (!vm_reserve() || !host_vm_commit(vm_ptr(FMT), 0x10000)) {
    std::fprintf(stderr, "[bench] guest space unavailable\n");
    std::exit(1);
  }
}

void BM_MallocFreePair(benchmark::State& state) {
  guest_space();
  // The single-threaded run starts from an empty window; the threaded one shares it as it is.
  if (state.threads() == 1) sys_heap_reset_for_tests();
  static const u32 sizes[8] = {16, 100, 24, 1000, 64, 4000, 8, 256};
  u32 i = static_cast<u32>(state.thread_index());
  for (auto _ : state) {
    const u64 p = _sys_malloc(sizes[i++ & 7], 0, 0, 0, 0, 0, 0, 0);
    benchmark::DoNotOptimize(p);
    _sys_free(p, 0, 0, 0, 0, 0, 0, 0);
  }
}
BENCHMARK(BM_MallocFreePair);
BENCHMARK(BM_MallocFreePair)->Threads(4)->UseRealTime();

void BM_GuestFormatTenConversions(benchmark::State& state) {
  guest_space();
  const char fmt[] = "%d %u %x %08X %s %c %5.2f %lld %p %e\n";
  std::memcpy(vm_ptr(FMT), fmt, sizeof fmt);
  std::memcpy(vm_ptr(TEXT), "demo", 5);
  double a = 3.25, b = 12345.678;
  u64 abits, bbits;
  std::memcpy(&abits, &a, 8);
  std::memcpy(&bbits, &b, 8);
  const u64 slots[10] = {42, 7, 0xBEEF, 0xDEADBEEF, TEXT, 'A', abits, ~0ull, 0x10000, bbits};
  char out[2048];
  for (auto _ : state) {
    benchmark::DoNotOptimize(sys_guest_format(out, sizeof out, FMT, guest_format_slots{slots, 10, 8, 0}));
  }
}
BENCHMARK(BM_GuestFormatTenConversions);

}  // namespace

BENCHMARK_MAIN();
