// Hot paths of the SPU channels and the MFC: 16 KiB GET and PUT against memcpy, a PUT
// into a watched line, an uncontended GETLLAR+PUTLLC pair, four threads contending on
// one line, and a non-blocking channel read and write.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "guest_endian.h"
#include "host/host.h"
#include "ppu/store_protocol.h"
#include "ppu/vm.h"
#include "spu/spu_channels.h"
#include "spu/spu_mfc.h"
#include "spu_bench_run.h"
#include "spu_entry.h"

namespace {

constexpr u32 k_buffer = 0x00800000;   // 16 KiB of unwatched guest memory
constexpr u32 k_watched = 0x00810000;  // a line with a reservation holder
constexpr u32 k_atomic = 0x00820000;   // the line of the atomic benchmarks
constexpr u32 k_size = 16384;

void setup_once() {
  static bool done = [] {
    host_fault_handler_install(vm_fault_handler);
    if (!vm_reserve()) {
      std::fprintf(stderr, "[bench] cannot reserve the guest space\n");
      std::exit(1);
    }
    host_vm_commit(vm_ptr(k_buffer), 0x30000);
    spu_lockline_lock();
    spu_resv_holder_add(nullptr, k_watched);
    spu_lockline_unlock();
    return true;
  }();
  (void)done;
}

std::unique_ptr<spu_context> make_context() {
  auto ctx = std::make_unique<spu_context>();
  std::memset(ctx.get(), 0, sizeof(spu_context));
  ctx->ls_ptr = ctx->ls;
  ctx->run_state = 1;
  return ctx;
}

void wr(spu_context* ctx, u32 ch, u32 v) {
  spu_reg r{{v, 0, 0, 0}};
  spu_wrch(ctx, ch, &r);
}

// Transfers alternate between two LS buffers: the repeat watchdog slows an SPU that
// issues one identical transfer without end, which a loop of one command would be.
u32 next_lsa(u32& flip) { return 0x1000 + 0x4000 * (flip ^= 1); }

void command(spu_context* ctx, u32 cmd, u32 lsa, u32 ea, u32 size) {
  wr(ctx, MFC_LSA, lsa);
  wr(ctx, MFC_EAL, ea);
  wr(ctx, MFC_Size, size);
  wr(ctx, MFC_TagID, 1);
  wr(ctx, MFC_Cmd, cmd);
}

// The baseline moves the same bytes between the same places as the GET and PUT loops
// (two LS buffers in turn, one guest buffer), so the comparison is of like with like.
void BM_Memcpy16K(benchmark::State& state) {
  setup_once();
  auto ctx = make_context();
  u32 flip = 0;
  for (auto _ : state) {
    std::memcpy(ctx->ls + next_lsa(flip), vm_ptr(k_buffer), k_size);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * k_size);
}
BENCHMARK(BM_Memcpy16K);

// The MFC loops run inside spu_run, as an SPU program issues its commands.
void BM_Get16K(benchmark::State& state) {
  setup_once();
  auto ctx = make_context();
  spu_bench_run(ctx.get(), state, [](spu_context* c, benchmark::State& st) {
    u32 flip = 0;
    for (auto _ : st) command(c, 0x40, next_lsa(flip), k_buffer, k_size);
  });
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * k_size);
  spu_mfc_engine_release(ctx.get());
}
BENCHMARK(BM_Get16K);

void BM_Put16K(benchmark::State& state) {
  setup_once();
  auto ctx = make_context();
  spu_bench_run(ctx.get(), state, [](spu_context* c, benchmark::State& st) {
    u32 flip = 0;
    for (auto _ : st) command(c, 0x20, next_lsa(flip), k_buffer, k_size);
  });
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * k_size);
  spu_mfc_engine_release(ctx.get());
}
BENCHMARK(BM_Put16K);

// Against BM_PutLine: the extra cost of the lock and the notification.
void BM_PutLine(benchmark::State& state) {
  setup_once();
  auto ctx = make_context();
  spu_bench_run(ctx.get(), state, [](spu_context* c, benchmark::State& st) {
    u32 flip = 0;
    for (auto _ : st) command(c, 0x20, next_lsa(flip), k_buffer, 128);
  });
  spu_mfc_engine_release(ctx.get());
}
BENCHMARK(BM_PutLine);

void BM_PutWatchedLine(benchmark::State& state) {
  setup_once();
  auto ctx = make_context();
  spu_bench_run(ctx.get(), state, [](spu_context* c, benchmark::State& st) {
    u32 flip = 0;
    for (auto _ : st) command(c, 0x20, next_lsa(flip), k_watched, 128);
  });
  spu_mfc_engine_release(ctx.get());
}
BENCHMARK(BM_PutWatchedLine);

// GETLLAR, increment, PUTLLC until it succeeds; one success per iteration.
void increment(spu_context* ctx, u32 line) {
  for (;;) {
    command(ctx, 0xD0, 0x800, line, 128);
    be_store32(ctx->ls + 0x800, be_load32(ctx->ls + 0x800) + 1);
    command(ctx, 0xB4, 0x800, line, 128);
    if (ctx->atomic_status == 0) return;
  }
}

void BM_GetllarPutllc(benchmark::State& state) {
  setup_once();
  auto ctx = make_context();
  // Each thread its own line: uncontended with one thread, contended on one line below.
  spu_bench_run(ctx.get(), state, [](spu_context* c, benchmark::State& st) {
    for (auto _ : st) increment(c, k_atomic + 128 * static_cast<u32>(st.thread_index()));
  });
  spu_resv_drop_ctx(&ctx->resv);
  spu_mfc_engine_release(ctx.get());
}
BENCHMARK(BM_GetllarPutllc);

void BM_PutllcContended(benchmark::State& state) {
  setup_once();
  auto ctx = make_context();
  spu_bench_run(ctx.get(), state, [](spu_context* c, benchmark::State& st) {
    for (auto _ : st) increment(c, k_atomic + 0x1000);
  });
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));  // successful PUTLLCs
  spu_resv_drop_ctx(&ctx->resv);
  spu_mfc_engine_release(ctx.get());
}
BENCHMARK(BM_PutllcContended)->Threads(4)->UseRealTime();

void BM_ChannelReadWrite(benchmark::State& state) {
  auto ctx = make_context();
  spu_bench_run(ctx.get(), state, [](spu_context* c, benchmark::State& st) {
    spu_reg v{{1, 0, 0, 0}};
    for (auto _ : st) {
      spu_wrch(c, SPU_WrEventMask, &v);
      spu_rdch(&v, c, SPU_RdEventMask);
      benchmark::DoNotOptimize(v);
    }
  });
}
BENCHMARK(BM_ChannelReadWrite);

}  // namespace

BENCHMARK_MAIN();
