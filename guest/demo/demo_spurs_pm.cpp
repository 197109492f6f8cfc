// Step "spurs_pm": a SPURS policy module run by the host kernel. The PPU initialises an
// instance of one SPU, reads the module's bytes (spurs_pm.bin, written by the build) from
// the disc through cellFs into guest memory and adds a workload on them whose argument
// is the address of a guest counter. It then raises the workload's ready count, one
// raise at a time, until the counter reaches `count=` (default 8), shuts the workload
// down, waits for it, removes it and finalises the instance.
//
// The module, in the form of translated SPU code registered at start-up under the
// fingerprint of its bytes: it polls the kernel at LS 0x9D0, takes its ready count back
// and adds 1 to the counter, each with GETLLAR/PUTLLC (retried when the reservation was
// lost), and returns to the kernel through r0 (LS 0x9C0).
#include <cstdlib>

#include "demo.h"
#include "demo_layout.h"
#include "guest_endian.h"
#include "host_thread_state.h"
#include "demo_spu_side.h"

namespace {

constexpr u32 SC_TIMER_USLEEP = 141;
constexpr u32 NID_INITIALIZE = 0xACFC8DBC;     // cellSpursInitialize
constexpr u32 NID_ADD_WORKLOAD = 0x69726AA2;   // cellSpursAddWorkload
constexpr u32 NID_READY_STORE = 0xF843818D;    // cellSpursReadyCountStore
constexpr u32 NID_SHUTDOWN = 0x98D5B343;       // cellSpursShutdownWorkload
constexpr u32 NID_WAIT_SHUTDOWN = 0x5FD43FE4;  // cellSpursWaitForWorkloadShutdown
constexpr u32 NID_REMOVE = 0x57E4DEC3;         // cellSpursRemoveWorkload
constexpr u32 NID_FINALIZE = 0xCA4C4600;       // cellSpursFinalize
constexpr const char* k_path = "/dev_bdvd/PS3_GAME/USRDIR/spurs_pm.bin";
constexpr u32 PM_SIZE = 256;  // the file's length
constexpr i32 PM_IMAGE = 0x10000D3B;

// The step's guest block (64 KiB of user memory): offsets.
constexpr u32 AT_SPURS = 0x0000, AT_PM = 0x2000, AT_COUNTER = 0x3000, AT_VARS = 0x3100;
constexpr u32 WAIT_US = 1000, WAITS_PER_RAISE = 2000;

// ---- The SPU side --------------------------------------------------------------------------
constexpr u32 LS_LINE = 0x2000;  // the 128-byte line buffer
constexpr u32 LS_POLL = 0x9D0, LS_AFTER_POLL = 0xA40;

// change(byte pointer into the LS copy of the line) until the PUTLLC succeeds.
template <typename F>
void locked_update(spu_context* c, u32 ea, F change) {
  do {
    demo_spu_mfc(c, MFC_GETLLAR, LS_LINE, ea & ~0x7Fu, 128);
    demo_spu_rd(c, MFC_RD_ATOMIC_STAT);
    change(c->ls_ptr + LS_LINE + (ea & 0x7F));
    demo_spu_mfc(c, MFC_PUTLLC, LS_LINE, ea & ~0x7Fu, 128);
  } while ((demo_spu_rd(c, MFC_RD_ATOMIC_STAT) & 1) != 0);
}

// LS 0xA00: the whole module.
void spurs_pm_main(spu_context* ctx) {
  // The poll: a call to the kernel's entry, back at LS_AFTER_POLL.
  const u32 exit_to = ctx->gpr[0].w[0];
  const i32 image = ctx->resv.image_id;
  ctx->gpr[0] = {{LS_AFTER_POLL, 0, 0, 0}};
  ctx->pc = LS_POLL;
  ctx->host_depth++;
  spu_dispatch(ctx);
  spu_call_drain(ctx, LS_AFTER_POLL);
  ctx->host_depth--;
  spu_restore_image(ctx, image);
  const u32 spurs = be_load32(ctx->ls_ptr + 0x1C4), wid = be_load32(ctx->ls_ptr + 0x1D8);
  const u32 counter = ctx->gpr[4].w[1];  // the argument's low word
  locked_update(ctx, spurs + wid, [](u8* ready) { *ready = 0; });
  locked_update(ctx, counter, [](u8* word) { be_store32(word, be_load32(word) + 1); });
  // Return to the kernel.
  ctx->pc = exit_to;
  spu_set_pending(ctx, spu_dispatch);
}

// The module's bytes, as the build writes them to spurs_pm.bin: a tag, then i x 13 + 7.
void pm_bytes(u8* out) {
  const char tag[16] = "VELMORA-SPURSPM";
  for (u32 i = 0; i < PM_SIZE; i++) out[i] = i < 16 ? static_cast<u8>(tag[i]) : static_cast<u8>(i * 13 + 7);
}

// Start-up registration of the translated module, as generated code does it.
struct pm_registration {
  pm_registration() {
    u8 bytes[PM_SIZE];
    pm_bytes(bytes);
    spu_workload_register(demo_spu_fingerprint(bytes, PM_SIZE), spurs_pm_main, PM_IMAGE, "demo spurs pm");
  }
};
const pm_registration g_registration;

// ---- The PPU side --------------------------------------------------------------------------

u32 call(ppu_context* ctx, u32 nid, std::initializer_list<u64> args) {
  return static_cast<u32>(demo_firmware(ctx, nid, args));
}

u32 read_pm(ppu_context* ctx, u32 block) {
  u32 size = 0;
  const u32 r = demo_read_file(ctx, k_path, block + AT_VARS, block + AT_PM, PM_SIZE, &size);
  return r == 0 && size != PM_SIZE ? 0x80010002 : r;
}

bool fail(ppu_context* ctx, const char* what, u32 r) {
  demo_print(ctx, "spurs_pm", "failed at %s: 0x%08X", what, r);
  return false;
}

bool run(ppu_context* ctx, u32 block, u32 count) {
  const u32 spurs = block + AT_SPURS, counter = block + AT_COUNTER, vars = block + AT_VARS;
  if (const u32 r = read_pm(ctx, block)) return fail(ctx, "reading spurs_pm.bin", r);
  vm_write32(counter, 0);
  if (const u32 r = call(ctx, NID_INITIALIZE, {spurs, 1, 100, 1000, 0})) return fail(ctx, "Initialize", r);
  u32 r = call(ctx, NID_ADD_WORKLOAD, {spurs, vars + 16, block + AT_PM, PM_SIZE, counter, 0, 1, 1});
  const u32 wid = vm_read32(vars + 16);
  u32 raises = 0;
  for (u32 seen = 0; r == 0 && seen < count;) {
    r = call(ctx, NID_READY_STORE, {spurs, wid, 1});
    raises++;
    for (u32 w = 0; r == 0 && vm_read32(counter) == seen; w++) {
      if (w == WAITS_PER_RAISE) r = 0x8041FFFF;
      demo_syscall(ctx, SC_TIMER_USLEEP, {WAIT_US});
    }
    seen = vm_read32(counter);
  }
  const char* what = r != 0 ? "the runs" : nullptr;
  if (r == 0 && (r = call(ctx, NID_SHUTDOWN, {spurs, wid})) != 0) what = "ShutdownWorkload";
  if (r == 0 && (r = call(ctx, NID_WAIT_SHUTDOWN, {spurs, wid})) != 0) what = "WaitForWorkloadShutdown";
  if (r == 0 && (r = call(ctx, NID_REMOVE, {spurs, wid})) != 0) what = "RemoveWorkload";
  const u32 f = call(ctx, NID_FINALIZE, {spurs});
  if (r == 0 && f != 0) {
    r = f;
    what = "Finalize";
  }
  if (r != 0) return fail(ctx, what, r);
  demo_print(ctx, "spurs_pm", "counter %u after %u ready-count raises", vm_read32(counter), raises);
  return true;
}

}  // namespace

bool demo_spurs_pm(ppu_context* ctx, const demo_args& args) {
  const u32 count = static_cast<u32>(std::strtoul(args.get("count", "8").c_str(), nullptr, 0));
  const u32 block = demo_block_alloc(ctx, demo_scratch + 0xB900);
  if (block == 0) return fail(ctx, "memory", 0);
  const bool ok = run(ctx, block, count);
  demo_block_free(ctx, block);
  return ok;
}
