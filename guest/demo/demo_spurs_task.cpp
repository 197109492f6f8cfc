// Step "spurs_task": a SPURS task on its own host thread. The PPU initialises an instance
// of one SPU, creates a taskset and a SPURS event flag, reads the task's ELF
// (spurs_task.elf, made by the cross tools at build time) from the disc through cellFs
// into guest memory, and creates a task on it whose argument words are {`arg=` (default
// 7), the result's address, the flag's address}. It signals the task, waits on bit
// 0x0001 of the flag and checks the result.
//
// The task, in the form of translated SPU code registered at start-up under the
// fingerprint of its ELF (the build writes the fingerprint beside the file): it waits
// for its signal through the taskset call at LS 0xA70 (WAIT_SIGNAL), DMAs three times
// its first argument word to the result, sets bit 0x0001 of the event flag with
// GETLLAR/PUTLLC on the flag's line, and exits through the taskset call.
#include <cstdlib>

#include "demo.h"
#include "demo_layout.h"
#include "demo_spurs_task_elf.h"
#include "guest_endian.h"
#include "host_thread_state.h"
#include "demo_spu_side.h"

namespace {

constexpr u32 SC_TIMER_USLEEP = 141;
constexpr u32 NID_INITIALIZE = 0xACFC8DBC;        // cellSpursInitialize
constexpr u32 NID_FINALIZE = 0xCA4C4600;          // cellSpursFinalize
constexpr u32 NID_CREATE_TASKSET = 0x52CC6C82;    // cellSpursCreateTaskset
constexpr u32 NID_CREATE_TASK = 0xBEB600AC;       // cellSpursCreateTask
constexpr u32 NID_SEND_SIGNAL = 0x8CB5DE93;       // cellSpursSendSignal
constexpr u32 NID_EF_INITIALIZE = 0x5EF96465;     // _cellSpursEventFlagInitialize
constexpr u32 NID_EF_WAIT = 0x373523D4;           // cellSpursEventFlagWait
constexpr const char* k_path = "/dev_bdvd/PS3_GAME/USRDIR/spurs_task.elf";
constexpr i32 TASK_IMAGE = 0x10000D3C;
constexpr u16 FLAG_BIT = 0x0001;

// The step's guest block (64 KiB of user memory): offsets.
constexpr u32 AT_SPURS = 0x0000, AT_TASKSET = 0x1000, AT_FLAG = 0x2900, AT_RESULT = 0x2980, AT_ARGS = 0x2A00,
              AT_VARS = 0x2A80, AT_ELF = 0x4000, ELF_ROOM = 0xC000;
constexpr u32 WAIT_US = 1000, EXIT_WAITS = 2000;

// ---- The SPU side --------------------------------------------------------------------------
constexpr u32 LS_SYSCALL = 0xA70, LS_AFTER_CALL = 0x200, LS_BUF = 0x3000, LS_LINE = 0x3100;
constexpr u32 CALL_EXIT = 0, CALL_WAIT_SIGNAL = 2;

// The taskset call: a call to LS 0xA70 with the number in r3, back at LS_AFTER_CALL.
void taskset_call(spu_context* ctx, u32 number) {
  const i32 image = ctx->resv.image_id;
  ctx->gpr[3].w[0] = number;
  ctx->gpr[0] = {{LS_AFTER_CALL, 0, 0, 0}};
  ctx->pc = LS_SYSCALL;
  ctx->host_depth++;
  spu_dispatch(ctx);
  spu_call_drain(ctx, LS_AFTER_CALL);
  ctx->host_depth--;
  spu_restore_image(ctx, image);
}

// LS 0x0: the whole task (r3 = its argument words).
void spurs_task_main(spu_context* ctx) {
  const u32 arg = ctx->gpr[3].w[0], result = ctx->gpr[3].w[1], flag = ctx->gpr[3].w[2];
  taskset_call(ctx, CALL_WAIT_SIGNAL);
  be_store32(ctx->ls_ptr + LS_BUF, 3 * arg);
  demo_spu_mfc(ctx, MFC_PUT, LS_BUF, result, 16);
  demo_spu_wait_tags(ctx, 1);
  do {
    demo_spu_mfc(ctx, MFC_GETLLAR, LS_LINE, flag & ~0x7Fu, 128);
    demo_spu_rd(ctx, MFC_RD_ATOMIC_STAT);
    u8* events = ctx->ls_ptr + LS_LINE + (flag & 0x7F);
    be_store16(events, static_cast<u16>(be_load16(events) | FLAG_BIT));
    demo_spu_mfc(ctx, MFC_PUTLLC, LS_LINE, flag & ~0x7Fu, 128);
  } while ((demo_spu_rd(ctx, MFC_RD_ATOMIC_STAT) & 1) != 0);
  taskset_call(ctx, CALL_EXIT);
}

// Start-up registration of the translated task, as generated code does it.
struct task_registration {
  task_registration() { spu_workload_register(DEMO_SPURS_TASK_FP, spurs_task_main, TASK_IMAGE, "demo spurs task"); }
};
const task_registration g_registration;

// ---- The PPU side --------------------------------------------------------------------------

u32 call(ppu_context* ctx, u32 nid, std::initializer_list<u64> args) {
  return static_cast<u32>(demo_firmware(ctx, nid, args));
}

u32 read_elf(ppu_context* ctx, u32 block, u32* size) {
  const u32 r = demo_read_file(ctx, k_path, block + AT_VARS, block + AT_ELF, ELF_ROOM, size);
  return r == 0 && *size != DEMO_SPURS_TASK_SIZE ? 0x80010002 : r;
}

bool fail(ppu_context* ctx, const char* what, u32 r) {
  demo_print(ctx, "spurs_task", "failed at %s: 0x%08X", what, r);
  return false;
}

bool run(ppu_context* ctx, u32 block, u32 arg) {
  const u32 spurs = block + AT_SPURS, taskset = block + AT_TASKSET, flag = block + AT_FLAG;
  const u32 result = block + AT_RESULT, args = block + AT_ARGS, vars = block + AT_VARS;
  u32 size = 0;
  if (const u32 r = read_elf(ctx, block, &size)) return fail(ctx, "reading spurs_task.elf", r);
  vm_write32(result, 0);
  if (const u32 r = call(ctx, NID_INITIALIZE, {spurs, 1, 100, 1000, 0})) return fail(ctx, "Initialize", r);
  u32 r = call(ctx, NID_CREATE_TASKSET, {spurs, taskset, 0});
  const char* what = r != 0 ? "CreateTaskset" : nullptr;
  if (r == 0 && (r = call(ctx, NID_EF_INITIALIZE, {0, taskset, flag, 0, 1})) != 0) what = "_EventFlagInitialize";
  const u32 words[4] = {arg, result, flag, 0};
  for (u32 k = 0; k < 4; k++) vm_write32(args + 4 * k, words[k]);
  if (r == 0 && (r = call(ctx, NID_CREATE_TASK, {taskset, vars + 16, block + AT_ELF, 0, 0, 0, args})) != 0)
    what = "CreateTask";
  const u32 task = vm_read32(vars + 16);
  if (r == 0 && (r = call(ctx, NID_SEND_SIGNAL, {taskset, task})) != 0) what = "SendSignal";
  vm_write16(vars + 24, FLAG_BIT);
  if (r == 0 && (r = call(ctx, NID_EF_WAIT, {flag, vars + 24, 1})) != 0) what = "EventFlagWait";
  const u32 got = vm_read16(vars + 24);
  // The task's exit gives its number back (ENABLED clears) before the instance goes.
  for (u32 w = 0; r == 0 && (vm_read8(taskset + 0x30) & 0x80) != 0; w++) {
    if (w == EXIT_WAITS) {
      r = 0x8041FFFF;
      what = "the task's exit";
    }
    demo_syscall(ctx, SC_TIMER_USLEEP, {WAIT_US});
  }
  const u32 f = call(ctx, NID_FINALIZE, {spurs});
  if (r == 0 && f != 0) {
    r = f;
    what = "Finalize";
  }
  if (r != 0) return fail(ctx, what, r);
  const u32 value = vm_read32(result);
  if (value != 3 * arg) return fail(ctx, "the result", value);
  demo_print(ctx, "spurs_task", "task %u result %u, flag 0x%04X", task, value, got);
  return true;
}

}  // namespace

bool demo_spurs_task(ppu_context* ctx, const demo_args& args) {
  const u32 arg = static_cast<u32>(std::strtoul(args.get("arg", "7").c_str(), nullptr, 0));
  const u32 block = demo_block_alloc(ctx, demo_scratch + 0xB940);
  if (block == 0) return fail(ctx, "memory", 0);
  const bool ok = run(ctx, block, arg);
  demo_block_free(ctx, block);
  return ok;
}
