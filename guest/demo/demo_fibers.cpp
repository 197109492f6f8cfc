// Step "fibers": the main thread creates three fibers in the order F1 (priority 2), F2
// and F3 (priority 1) on one scheduler and runs them; each notes its number every time
// it runs, F2 yields once between two notes, and F1 ends through the exit call with
// status 7. After the run the main thread joins F1 and prints the order of the notes
// and F1's status ("order 2 3 2 1, F1 status 7").
#include <string>

#include "demo.h"
#include "demo_functions.h"
#include "demo_layout.h"

namespace {

constexpr u32 NID_FIBER_INITIALIZE = 0x55870804;  // _cellFiberPpuInitialize
constexpr u32 NID_SCHED_INIT = 0xEE3B604D;        // cellFiberPpuInitializeScheduler
constexpr u32 NID_SCHED_FINALIZE = 0x8B6BAA01;    // cellFiberPpuFinalizeScheduler
constexpr u32 NID_CREATE = 0x7C2F4034;            // cellFiberPpuCreateFiber
constexpr u32 NID_RUN = 0x12B1ACF0;               // cellFiberPpuRunFibers
constexpr u32 NID_YIELD = 0x0C44F441;             // cellFiberPpuYield
constexpr u32 NID_EXIT = 0xFA8D5F95;              // cellFiberPpuExit
constexpr u32 NID_JOIN = 0xA6004249;              // cellFiberPpuJoinFiber
constexpr u32 F1_STATUS = 7;

// The step's words in the scratch area; the blocks are 128-byte aligned.
constexpr u32 AT = 0x4200;
constexpr u32 AT_SCHED = AT + 0x000;
constexpr u32 AT_FIBER = AT + 0x080;  // F1, F2, F3 at 0x80 apart
constexpr u32 AT_OPD = AT + 0x200, AT_STATUS = AT + 0x208, AT_NOTES = AT + 0x20C, AT_NOTE = AT + 0x210;
constexpr u32 AT_STACKS = 0xA000;     // 8 KiB of guest stack per fiber
constexpr u32 STACK_SIZE = 0x2000;
constexpr u32 NOTES_MAX = 16;

u32 addr(u32 offset) { return demo_scratch + offset; }

void note(u32 k) {
  const u32 n = vm_read32(addr(AT_NOTES));
  if (n < NOTES_MAX) vm_write8(addr(AT_NOTE) + n, static_cast<u8>('0' + k));
  vm_write32(addr(AT_NOTES), n + 1);
}

}  // namespace

void func_00010E00(ppu_context* ctx) {
  const u32 k = static_cast<u32>(ctx->gpr[3]);
  note(k);
  if (k == 2) {
    demo_firmware(ctx, NID_YIELD, {});
    note(k);
  }
  if (k == 1) demo_firmware(ctx, NID_EXIT, {F1_STATUS});  // does not return
  ctx->gpr[3] = 0;
}

bool demo_fibers(ppu_context* ctx, const demo_args&) {
  vm_write32(addr(AT_NOTES), 0);
  vm_write32(addr(AT_STATUS), 0xFFFFFFFF);
  vm_write32(addr(AT_OPD), demo_fn_fiber);
  vm_write32(addr(AT_OPD) + 4, demo_toc);
  demo_firmware(ctx, NID_FIBER_INITIALIZE, {});
  u32 r = static_cast<u32>(demo_firmware(ctx, NID_SCHED_INIT, {addr(AT_SCHED), 0}));
  const u32 priorities[3] = {2, 1, 1};
  for (u32 k = 1; k <= 3 && r == 0; k++) {
    r = static_cast<u32>(demo_firmware(ctx, NID_CREATE,
                                       {addr(AT_SCHED), addr(AT_FIBER + (k - 1) * 0x80), addr(AT_OPD), k,
                                        priorities[k - 1], addr(AT_STACKS + (k - 1) * STACK_SIZE), STACK_SIZE}));
  }
  if (r == 0) r = static_cast<u32>(demo_firmware(ctx, NID_RUN, {addr(AT_SCHED)}));
  if (r == 0) r = static_cast<u32>(demo_firmware(ctx, NID_JOIN, {addr(AT_FIBER), addr(AT_STATUS)}));
  if (r != 0) {
    demo_print(ctx, "fibers", "error 0x%08X", r);
    return false;
  }
  demo_firmware(ctx, NID_SCHED_FINALIZE, {addr(AT_SCHED)});
  std::string order;
  const u32 n = vm_read32(addr(AT_NOTES));
  for (u32 i = 0; i < n && i < NOTES_MAX; i++) {
    if (i != 0) order += ' ';
    order += static_cast<char>(vm_read8(addr(AT_NOTE) + i));
  }
  const u32 status = vm_read32(addr(AT_STATUS));
  demo_print(ctx, "fibers", "order %s, F1 status %u", order.c_str(), status);
  return order == "2 3 2 1" && status == F1_STATUS;
}
