// Step "timer": a kernel timer on a queue delivers K ticks (ticks=K, default 30) of
// period P (period=P us, default 16667). The step prints the tick count, the step
// between the ticks' nominal times (their fourth words) and the mean interval the
// main thread saw on sys_time_get_system_time. It succeeds when every tick came and
// the nominal times are exactly one period apart; the seen interval is only shown.
#include <cstdlib>

#include "demo.h"
#include "demo_layout.h"

namespace {

constexpr u32 NID_SYSTEM_TIME = 0x8461E528;  // sys_time_get_system_time
constexpr u32 SC_TIMER_CREATE = 70, SC_TIMER_DESTROY = 71, SC_TIMER_START = 73, SC_TIMER_STOP = 74;
constexpr u32 SC_TIMER_CONNECT = 75, SC_QUEUE_CREATE = 128, SC_QUEUE_DESTROY = 129, SC_QUEUE_RECEIVE = 130;
constexpr u64 TICK_SOURCE = 0x54494D45;  // "TIME"
constexpr u32 AT_TIMER = 0x3100, AT_QUEUE = 0x3104, AT_EVENT = 0x3120;

}  // namespace

bool demo_timer(ppu_context* ctx, const demo_args& args) {
  const long period_arg = std::atol(args.get("period", "16667").c_str());
  const long ticks_arg = std::atol(args.get("ticks", "30").c_str());
  const u64 period = period_arg > 0 ? static_cast<u64>(period_arg) : 16667;
  const u64 k = ticks_arg > 1 ? static_cast<u64>(ticks_arg) : 2;
  const u32 s = demo_scratch;
  bool ok = demo_syscall(ctx, SC_TIMER_CREATE, {s + AT_TIMER}) == 0;
  ok = ok && demo_syscall(ctx, SC_QUEUE_CREATE, {s + AT_QUEUE, 0, 0, 127}) == 0;
  const u32 timer = vm_read32(s + AT_TIMER), queue = vm_read32(s + AT_QUEUE);
  ok = ok && demo_syscall(ctx, SC_TIMER_CONNECT, {timer, queue, TICK_SOURCE, 1, 2}) == 0;
  ok = ok && demo_syscall(ctx, SC_TIMER_START, {timer, 0, period}) == 0;
  if (!ok) {
    demo_print(ctx, "timer", "could not start a timer on a queue");
    return false;
  }
  const u64 timeout = period * 4 + 1000000;  // a lost tick fails the step instead of hanging it
  u64 got = 0, first_d3 = 0, last_d3 = 0, first_us = 0, last_us = 0;
  for (u64 i = 0; i < k; i++) {
    if (demo_syscall(ctx, SC_QUEUE_RECEIVE, {queue, s + AT_EVENT, timeout}) != 0) break;
    const u64 now = demo_firmware(ctx, NID_SYSTEM_TIME, {});
    const u64 d3 = vm_read64(s + AT_EVENT + 24);
    if (got == 0) {
      first_d3 = d3;
      first_us = now;
    }
    last_d3 = d3;
    last_us = now;
    got++;
  }
  demo_syscall(ctx, SC_TIMER_STOP, {timer});
  demo_syscall(ctx, SC_TIMER_DESTROY, {timer});
  demo_syscall(ctx, SC_QUEUE_DESTROY, {queue, 0});
  const u64 intervals = got > 1 ? got - 1 : 1;
  const u64 step = (last_d3 - first_d3) / intervals;
  const u64 mean = (last_us - first_us) / intervals;
  demo_print(ctx, "timer", "%llu ticks, step %llu us, mean interval %llu us", static_cast<unsigned long long>(got),
             static_cast<unsigned long long>(step), static_cast<unsigned long long>(mean));
  return got == k && last_d3 - first_d3 == period * (k - 1);
}
