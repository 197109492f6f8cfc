// Step "gcm": GCM set up as a game does it, through _cellGcmInitBody, then the
// configuration read back and an address of the IO area and a label converted.
#include "demo.h"
#include "demo_functions.h"
#include "demo_layout.h"

namespace {

constexpr u32 DEMO_NID_GCM_INIT_BODY = 0x15BAE46B;       // _cellGcmInitBody
constexpr u32 DEMO_NID_GCM_GET_CONFIGURATION = 0xE315A0B2;  // cellGcmGetConfiguration
constexpr u32 DEMO_NID_GCM_ADDRESS_TO_OFFSET = 0x21AC3697;  // cellGcmAddressToOffset
constexpr u32 DEMO_NID_GCM_GET_LABEL_ADDRESS = 0xF80196C1;  // cellGcmGetLabelAddress
constexpr u32 DEMO_GCM_COMMAND_SIZE = 0x10000;
constexpr u32 DEMO_GCM_IO_SIZE = 0x100000;
constexpr u32 DEMO_GCM_LABEL = 1;
constexpr u32 DEMO_NID_GCM_GET_CONTROL_REGISTER = 0xA547ADDE;  // cellGcmGetControlRegister
// Byte offsets into the GCM context in guest memory; the word at offset 0, before these, is begin,
// which demo_gcm reads directly.
constexpr u32 DEMO_CTX_END = 4, DEMO_CTX_CURRENT = 8, DEMO_CTX_CALLBACK = 12;

// Set before the init call is made, so a failed set-up is remembered as well: later callers get
// the stored result and the init is not tried twice.
bool g_gcm_set_up = false;
u32 g_gcm_result = 0;

}  // namespace

u32 demo_gcm_setup(ppu_context* ctx) {
  if (g_gcm_set_up) return g_gcm_result;
  g_gcm_set_up = true;
  // Cleared first so that demo_gcm can tell from a zero here that the init stored no context.
  vm_write32(demo_scratch + DEMO_GCM_CONTEXT_VAR, 0);
  g_gcm_result = static_cast<u32>(demo_firmware(
      ctx, DEMO_NID_GCM_INIT_BODY, {demo_scratch + DEMO_GCM_CONTEXT_VAR, DEMO_GCM_COMMAND_SIZE, DEMO_GCM_IO_SIZE, 0}));
  return g_gcm_result;
}

// The context's ring-full callback, called as the game's command writers call it when
// the ring has no room: r3 = the context, through the callback's OPD.
static void ring_full(ppu_context* ctx, u32 context) {
  // The callback field holds the address of an OPD, not of code: its first word is the code
  // address for CTR, its second the TOC for r2.
  const u32 opd = vm_read32(context + DEMO_CTX_CALLBACK);
  const u64 saved_lr = ctx->lr, saved_toc = ctx->gpr[2];
  ctx->gpr[3] = context;
  ctx->gpr[4] = 0;
  ctx->gpr[2] = vm_read32(opd + 4);
  ctx->ctr = vm_read32(opd);
  ctx->lr = demo_fn_main + 0x40;
  ppu_icall_gate(ctx);
  ppu_drain_tail_calls(ctx, host_thread());
  // The callee ran with its own TOC and return address, so the caller's values go back only after
  // the drain.
  ctx->lr = saved_lr;
  ctx->gpr[2] = saved_toc;
}

// Needs a successful demo_gcm_setup. Returns the context so that a caller can hand it on to a
// firmware command writer, as draw_frame does for the flip command.
u32 demo_gcm_write(ppu_context* ctx, const u32* words, u32 count, u32 room_after) {
  const u32 context = vm_read32(demo_scratch + DEMO_GCM_CONTEXT_VAR);
  u32 current = vm_read32(context + DEMO_CTX_CURRENT);
  // Summed in 64 bits so that it cannot wrap. With 6 words and room_after 4104, current + 24 +
  // 4104 must not pass end.
  if (u64{current} + 4ull * count + room_after > vm_read32(context + DEMO_CTX_END)) {
    ring_full(ctx, context);
    // The callback may have moved current, so the old value must not be used.
    current = vm_read32(context + DEMO_CTX_CURRENT);
  }
  for (u32 i = 0; i < count; i++) vm_write32(current + 4 * i, words[i]);
  // Moves past the words only; room_after stays free for the next writer.
  vm_write32(context + DEMO_CTX_CURRENT, current + 4 * count);
  return context;
}

// Stores the ring's current position as put, so it comes after all of a frame's commands are
// written.
u32 demo_gcm_kick(ppu_context* ctx) {
  const u32 context = vm_read32(demo_scratch + DEMO_GCM_CONTEXT_VAR);
  const u32 put = demo_scratch + DEMO_GCM_PUT;
  const u32 conv = static_cast<u32>(
      demo_firmware(ctx, DEMO_NID_GCM_ADDRESS_TO_OFFSET, {vm_read32(context + DEMO_CTX_CURRENT), put}));
  if (conv != 0) return conv;
  const u32 control = static_cast<u32>(demo_firmware(ctx, DEMO_NID_GCM_GET_CONTROL_REGISTER, {}));
  vm_write32(control, vm_read32(put));
  return 0;
}

bool demo_gcm(ppu_context* ctx, const demo_args&) {
  const u32 init = demo_gcm_setup(ctx);
  const u32 context = vm_read32(demo_scratch + DEMO_GCM_CONTEXT_VAR);
  if (init != 0 || context == 0) {
    demo_print(ctx, "gcm", "_cellGcmInitBody = 0x%08X, context 0x%08X", init, context);
    demo_print(ctx, "gcm", "FAILED");
    return false;
  }
  const u32 config = demo_scratch + DEMO_GCM_CONFIG;
  const u32 got = static_cast<u32>(demo_firmware(ctx, DEMO_NID_GCM_GET_CONFIGURATION, {config}));
  const u32 local = vm_read32(config), io = vm_read32(config + 4);
  const u32 local_size = vm_read32(config + 8), io_size = vm_read32(config + 12);
  demo_print(ctx, "gcm", "local 0x%08X size 0x%08X io 0x%08X size 0x%08X", local, local_size, io, io_size);
  // The context's begin is the IO area's first byte: IO offset 0, so begin + 0x40 is 0x40.
  const u32 begin = vm_read32(context);
  const u32 conv = static_cast<u32>(
      demo_firmware(ctx, DEMO_NID_GCM_ADDRESS_TO_OFFSET, {begin + 0x40, demo_scratch + DEMO_GCM_OFFSET}));
  const u32 offset = vm_read32(demo_scratch + DEMO_GCM_OFFSET);
  const u32 label = static_cast<u32>(demo_firmware(ctx, DEMO_NID_GCM_GET_LABEL_ADDRESS, {DEMO_GCM_LABEL}));
  // Label k is expected at 0x20000000 + 16 * k, so label 1 at 0x20000010.
  const bool ok = got == 0 && io != 0 && io == begin && io_size == DEMO_GCM_IO_SIZE && conv == 0 && offset == 0x40 &&
                  label == 0x20000000 + 16 * DEMO_GCM_LABEL;
  if (!ok) {
    demo_print(ctx, "gcm", "configuration 0x%08X, offset 0x%08X (0x%08X), label 0x%08X", got, offset, conv, label);
    demo_print(ctx, "gcm", "FAILED");
    return false;
  }
  demo_print(ctx, "gcm", "ok");
  return true;
}
