// A PPU-to-SPU-to-PPU round trip in blocking mode: the PPU writes a word to an SPU
// thread's inbound mailbox (sys_spu_thread_write_spu_mb), the SPU reads it (channel 29),
// puts it in its outbound mailbox and sends a user event on port 1 through its interrupt
// mailbox (channel 30), and the PPU receives the event from its queue. The SPU then reads
// the event's answer from its inbound mailbox. Goal: at most 50 us at the median and
// 200 us at the 99th percentile; the channel wait's 10 ms sleep must never be the latency.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <vector>

#include "fs/fs_host.h"
#include "guest_endian.h"
#include "host/host.h"
#include "lv2/event.h"
#include "ppu/vm.h"
#include "spu/spu_channels.h"
#include "spu/spu_group.h"
#include "spu/spu_registry.h"
#include "spu/spu_thread_events.h"
#include "support/spu_fake.h"

namespace {

constexpr u32 ENTRY = 0x3E000;
constexpr u32 STOP_WORD = 0xFFFFFFFF;
constexpr u32 PORT = 1;

// The SPU side: echoes each word through a user event until the stop word.
void echo_program(spu_context* ctx) {
  for (;;) {
    spu_reg word{};
    spu_rdch(&word, ctx, SPU_RdInMbox);
    if (word.w[0] == STOP_WORD) return spu_fake_stop(ctx, 0x101);
    spu_reg out{{word.w[0], 0, 0, 0}};
    spu_wrch(ctx, SPU_WrOutMbox, &out);
    spu_reg event{{PORT << 24, 0, 0, 0}};
    spu_wrch(ctx, SPU_WrOutIntrMbox, &event);
    spu_reg answer{};
    spu_rdch(&answer, ctx, SPU_RdInMbox);
  }
}

u32 call(i64 (*fn)(ppu_context*), std::initializer_list<u64> args, ppu_context* keep = nullptr) {
  ppu_context local{};
  ppu_context* c = keep ? keep : &local;
  u32 r = 3;
  for (u64 a : args) c->gpr[r++] = a;
  return static_cast<u32>(fn(c));
}

double percentile(std::vector<double>* v, double p) {
  if (v->empty()) return 0;
  const size_t k = static_cast<size_t>(p * static_cast<double>(v->size() - 1));
  std::nth_element(v->begin(), v->begin() + static_cast<std::ptrdiff_t>(k), v->end());
  return (*v)[k];
}

void BM_MailboxRoundTrip(benchmark::State& state) {
  // Guest pages are committed on first touch (on Windows the space is only reserved).
  static const bool reserved = [] {
    host_fault_handler_install(vm_fault_handler);
    return vm_reserve();
  }();
  if (!reserved) {
    state.SkipWithError("no guest space");
    return;
  }
  constexpr u32 out = 0x32100000, image = 0x32101000, event = 0x32102000;
  spu_event_send_hook = spu_ppu_event_send;
  spu_mbox_deliver_hook = spu_ppu_mbox_deliver;
  spu_blocking_mode_enable();
  spu_register_function(ENTRY, echo_program);
  for (u32 i = 0; i < 16; i += 4) be_store32(vm_ptr(image + i), 0);
  be_store32(vm_ptr(image + 4), ENTRY);
  const u32 queue = event_queue_create_direct(0x5350554D42ull, 16);
  call(sys_spu_thread_group_create, {out, 1, 100, 0});
  const u32 group = be_load32(vm_ptr(out));
  call(sys_spu_thread_initialize, {out + 4, group, 0, image, 0, 0});
  const u32 thread = be_load32(vm_ptr(out + 4));
  call(sys_spu_thread_connect_event, {thread, queue, 1, PORT});
  call(sys_spu_thread_group_start, {group});

  const double us_per_tick = 1e6 / static_cast<double>(host_perf_frequency());
  std::vector<double> trips;
  trips.reserve(1 << 20);
  u32 word = 1, wrong = 0;
  for (auto _ : state) {
    const u64 began = host_perf_counter();
    call(sys_spu_thread_write_spu_mb, {thread, word});
    ppu_context c{};
    call(event_queue_receive, {queue, event, 0}, &c);
    const u64 ended = host_perf_counter();
    if (static_cast<u32>(c.gpr[7]) != word) wrong++;
    if (trips.size() < trips.capacity()) trips.push_back(static_cast<double>(ended - began) * us_per_tick);
    word = word + 1 == STOP_WORD ? 1 : word + 1;
  }
  call(sys_spu_thread_write_spu_mb, {thread, STOP_WORD});
  call(sys_spu_thread_group_join, {group, out + 8, out + 12});
  call(sys_spu_thread_group_destroy, {group});
  call(event_queue_destroy, {queue, 1});
  if (wrong != 0) state.SkipWithError("an event carried the wrong word");
  state.counters["p50_us"] = percentile(&trips, 0.50);
  state.counters["p99_us"] = percentile(&trips, 0.99);
  state.counters["max_us"] = trips.empty() ? 0 : *std::max_element(trips.begin(), trips.end());
  // Trips of a millisecond or more: the write waited behind the event's unread answer
  // (the inbound mailbox is polled every 1 ms), or a thread was not scheduled.
  state.counters["over_1ms"] = static_cast<double>(std::count_if(trips.begin(), trips.end(), [](double us) { return us >= 1000; }));
}
BENCHMARK(BM_MailboxRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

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
