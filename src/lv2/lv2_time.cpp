// The clocks, the time-zone, current-time and time-base-frequency calls, and the time
// module's start-up.
#include "host/host.h"
#include "lv2/lv2_time.h"

#include "guest_endian.h"
#include "ppu/vm.h"

namespace {

constexpr u64 k_ns_per_s = 1000000000u;

u64 frequency() {
  static const u64 f = host_perf_frequency();
  return f;
}

// The counter scaled to `rate` per second. A 10^9 counter (Linux) divides by a
// constant, which the compiler turns into multiplications.
VM_FORCEINLINE u64 scaled_now(u64 rate) {
  const u64 c = host_perf_counter();
  const u64 f = frequency();
  if (f == k_ns_per_s) return time_scale(c, rate, k_ns_per_s);
  return time_scale(c, rate, f);
}

// An output address is refused at 0 and where a 4-byte store would pass 4 GiB.
bool bad_out(u32 ea) { return ea == 0 || ea > 0xFFFFFFFCu; }

}  // namespace

u64 ppu_mftb() { return scaled_now(LV2_TIMEBASE_HZ); }

u64 time_now_us() { return scaled_now(1000000u); }

i64 time_deadline_us(u64 timeout_us) {
  return static_cast<i64>(host_perf_counter() + time_scale(timeout_us, frequency(), 1000000u));
}

bool time_deadline_reached(i64 deadline) { return host_perf_counter() >= static_cast<u64>(deadline); }

i64 time_get_timezone(ppu_context* ctx) {
  const u32 zone = static_cast<u32>(ctx->gpr[3]);
  const u32 summer = static_cast<u32>(ctx->gpr[4]);
  if (bad_out(zone) || bad_out(summer)) return lv2_code(CELL_EFAULT);
  i32 standard_minutes = 0, summer_minutes = 0;
  if (!host_time_zone(&standard_minutes, &summer_minutes)) return lv2_code(CELL_EAGAIN);
  be_store32(vm_ptr(zone), static_cast<u32>(standard_minutes));
  be_store32(vm_ptr(summer), static_cast<u32>(summer_minutes));
  return 0;
}

i64 time_get_current_time(ppu_context* ctx) {
  const u32 sec_out = static_cast<u32>(ctx->gpr[3]);
  const u32 nsec_out = static_cast<u32>(ctx->gpr[4]);
  // The real-time clock: games show and stamp dates with it.
  u64 seconds = 0, nanoseconds = 0;
  host_realtime(&seconds, &nanoseconds);
  if (sec_out != 0) be_store64(vm_ptr(sec_out), seconds);
  if (nsec_out != 0) be_store64(vm_ptr(nsec_out), nanoseconds);
  return 0;
}

i64 time_get_timebase_frequency(ppu_context*) { return static_cast<i64>(LV2_TIMEBASE_HZ); }

void sys_time_get_system_time(ppu_context* ctx) { ctx->gpr[3] = time_now_us(); }

void timer_module_init(lv2_syscall_fn* table) {
  timer_sleep_reset();
  timer_table_reset();
  table[70] = timer_create;
  table[71] = timer_destroy;
  table[73] = timer_start;
  table[74] = timer_stop;
  table[75] = timer_connect_event_queue;
  table[76] = timer_disconnect_event_queue;
  table[141] = timer_usleep;
  table[142] = timer_sleep;
  table[144] = time_get_timezone;
  table[145] = time_get_current_time;
  table[147] = time_get_timebase_frequency;
}
