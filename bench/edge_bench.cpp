// The EDGE engine: one job of setup and table commands and the commit (ring mode, with
// the semaphore and command holes) through the entry, and the guest write of 16 KiB to
// unwatched memory beside a plain memcpy of the same size.
#include <cstring>
#include <memory>
#include <vector>

#include "bench_guest.h"
#include "guest_endian.h"
#include "ppu/store_protocol.h"
#include "spu_context.h"
#include "spu_entry.h"
#include "spurs/edge_dma.h"
#include "spurs/edge_engine.h"

namespace {

constexpr u32 OUT = BENCH_DATA;            // output records
constexpr u32 SKIP = BENCH_DATA + 0x1000;  // skip word
constexpr u32 HOLE = BENCH_DATA + 0x2000;  // command hole
constexpr u32 SEM = BENCH_DATA + 0x3000;   // semaphore hole
constexpr u32 LABEL = BENCH_DATA + 0x4000;
constexpr u32 RING = BENCH_DATA + 0x10000;
constexpr u32 DST = BENCH_DATA + 0x20000;  // the 16 KiB write
constexpr u32 JOB = 0x3000, STREAM = 0x8000, ENGINE = 0x14000;

void put16(std::vector<u8>& b, u16 v) {
  b.push_back(static_cast<u8>(v >> 8));
  b.push_back(static_cast<u8>(v));
}
void put32(std::vector<u8>& b, u32 v) {
  put16(b, static_cast<u16>(v >> 16));
  put16(b, static_cast<u16>(v));
}

// Setup (4), vertex counts (7), format blocks (8), culling block (14), matrix (15), end (0);
// the data after the commands.
std::vector<u8> job_stream() {
  std::vector<u8> s = {0, 0};
  constexpr u16 setup = 64, counts = setup + 144, block_a = counts + 8, cull = block_a + 32, matrix = cull + 96;
  for (u16 w : {u16{0x0400}, setup}) put16(s, w);
  for (u16 w : {u16{0x0700}, counts, u16{0}, u16{0}}) put16(s, w);
  for (u16 w : {u16{0x0800}, block_a, u16{0}}) put16(s, w);
  for (u16 w : {u16{0x0E00}, cull}) put16(s, w);
  for (u16 w : {u16{0x0F00}, matrix}) put16(s, w);
  put16(s, 0x0000);
  s[0] = 0;
  s[1] = static_cast<u8>(s.size());
  s.resize(setup, 0);
  for (u8 k = 0; k < 16; k++) s.push_back(k);
  for (u32 w : {OUT, 0u, SKIP, 0u, HOLE, 128u, SEM}) put32(s, w);
  s.resize(counts, 0);
  for (u16 w : {u16{300}, u16{12}, u16{0}, u16{0}}) put16(s, w);
  put16(s, 32);  // block A: 32 bytes, no tables
  s.resize(cull, 0);
  s.resize(matrix, 0);
  for (u32 k = 0; k < 16; k++) put32(s, 0x3F800000);
  return s;
}

struct bench_job {
  std::unique_ptr<spu_context> ctx{new spu_context{}};
  bench_job() {
    bench_context(1, BENCH_STACK, 0x30000);
    ctx->ls_ptr = ctx->ls;
    ctx->gpr[3].w[0] = JOB;
    be_store32(ctx->ls + JOB + 0x90, STREAM);
    be_store32(ctx->ls + 0x14840, ENGINE);
    be_store32(ctx->ls + ENGINE, 0);
    const std::vector<u8> s = job_stream();
    std::memcpy(ctx->ls + STREAM, s.data(), s.size());
    be_store32(vm_base + SKIP, 1);
    const u32 record[4] = {RING, RING + 0x8000, RING + 0x80, LABEL};
    for (u32 k = 0; k < 4; k++) be_store32(vm_base + OUT + 4 * k, record[k]);
    be_store32(vm_base + LABEL, RING);
  }
};

void BM_edge_setup_and_commit_job(benchmark::State& state) {
  bench_job job;
  const u64 ok_before = edge_stats_read().ok;
  if (edge_hle_run(job.ctx.get()) != 1 || edge_stats_read().ok != ok_before + 1) {
    state.SkipWithError("the job did not run natively");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(edge_hle_run(job.ctx.get()));
  if (be_load32(vm_base + SEM) != 0x00041D6C || be_load32(vm_base + HOLE) != 0x00041710) {
    state.SkipWithError("the holes were not written");
  }
}
BENCHMARK(BM_edge_setup_and_commit_job);

void BM_edge_guest_write_16k(benchmark::State& state) {
  bench_context(1, BENCH_STACK, 0x30000);
  std::vector<u8> src(16384, 0x5A);
  for (auto _ : state) {
    benchmark::DoNotOptimize(edge_guest_write(nullptr, DST, src.data(), 16384));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 16384);
}
BENCHMARK(BM_edge_guest_write_16k);

// The same with the watched-line bitmap published (a line elsewhere is watched), as it
// is once the game's SPU code has taken a reservation.
void BM_edge_guest_write_16k_bitmap(benchmark::State& state) {
  bench_context(1, BENCH_STACK, 0x30000);
  static spu_line_watcher watcher{};
  spu_lockline_lock();
  if (watcher.line == 0) spu_line_watch_add(&watcher, DST + 0x8000, [](void*) {}, nullptr);
  spu_lockline_unlock();
  std::vector<u8> src(16384, 0x5A);
  for (auto _ : state) {
    benchmark::DoNotOptimize(edge_guest_write(nullptr, DST, src.data(), 16384));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 16384);
}
BENCHMARK(BM_edge_guest_write_16k_bitmap);

void BM_memcpy_16k(benchmark::State& state) {
  bench_context(1, BENCH_STACK, 0x30000);
  std::vector<u8> src(16384, 0x5A);
  for (auto _ : state) {
    std::memcpy(vm_base + DST, src.data(), 16384);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 16384);
}
BENCHMARK(BM_memcpy_16k);

}  // namespace

BENCHMARK_MAIN();
