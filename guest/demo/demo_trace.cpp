// Step "trace": a known mix of calls for the span profiler and the milestone log to
// record. calls=N (default 100) system calls 1 (sys_process_getpid) and N firmware calls
// of cellSysmoduleInitialize by NID; then sleeps=K (default 10) timer sleeps of 50 us
// from one call site and one from another, so the sleeps merge into one span per site.
#include <cstdlib>

#include "demo.h"
#include "demo_layout.h"

namespace {

constexpr u32 SYSCALL_GETPID = 1;
constexpr u32 NID_SYSMODULE_INITIALIZE = 0x63FF6FF9;  // cellSysmoduleInitialize
constexpr u32 SLEEP_US = 50;
// The return addresses of the two sleep call sites, as `bl` in main would leave them.
constexpr u32 SITE_LOOP = demo_fn_main + 0x40;
constexpr u32 SITE_LAST = demo_fn_main + 0x80;
constexpr u32 COUNT_MAX = 1000000;  // settings above this are taken as this

u32 count_setting(const demo_args& args, const char* name, const char* fallback) {
  const unsigned long v = std::strtoul(args.get(name, fallback).c_str(), nullptr, 0);
  return v > COUNT_MAX ? COUNT_MAX : static_cast<u32>(v);
}

}  // namespace

bool demo_trace(ppu_context* ctx, const demo_args& args) {
  const u32 calls = count_setting(args, "calls", "100");
  const u32 sleeps = count_setting(args, "sleeps", "10");
  for (u32 i = 0; i < calls; i++) demo_syscall(ctx, SYSCALL_GETPID, {});
  for (u32 i = 0; i < calls; i++) demo_firmware(ctx, NID_SYSMODULE_INITIALIZE, {});
  const u64 lr = ctx->lr;
  ctx->lr = SITE_LOOP;
  for (u32 i = 0; i < sleeps; i++) demo_syscall(ctx, DEMO_SYSCALL_USLEEP, {SLEEP_US});
  ctx->lr = SITE_LAST;
  demo_syscall(ctx, DEMO_SYSCALL_USLEEP, {SLEEP_US});
  ctx->lr = lr;
  demo_print(ctx, "trace", "%u system calls, %u firmware calls, %u sleeps", calls, calls, sleeps);
  return true;
}
