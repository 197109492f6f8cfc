// Step "trophy": a trophy context for the communication id that trophy=ID names
// ("DEMO00001_00" without it), registered with a status callback that prints each
// status, one callback check, trophy 7 unlocked and the progress read. It prints the
// answers and goes on after any failure: the answers are what its callers check.
#include <string>

#include "demo.h"
#include "demo_functions.h"
#include "demo_layout.h"

namespace {

constexpr u32 NID_INIT = 0x39567781;             // sceNpTrophyInit
constexpr u32 NID_TERM = 0xA7FABF4D;             // sceNpTrophyTerm
constexpr u32 NID_CREATE_CONTEXT = 0xE3BF9A28;   // sceNpTrophyCreateContext
constexpr u32 NID_CREATE_HANDLE = 0x1C25470D;    // sceNpTrophyCreateHandle
constexpr u32 NID_REGISTER = 0x1197B52C;         // sceNpTrophyRegisterContext
constexpr u32 NID_UNLOCK = 0x8CEEDD21;           // sceNpTrophyUnlockTrophy
constexpr u32 NID_PROGRESS = 0x079F0E87;         // sceNpTrophyGetGameProgress
constexpr u32 TROPHY_ID = 7;
constexpr u32 COMM_ID_BYTES = 16;

// Scratch offsets of the step's records.
constexpr u32 AT = 0xE000;
constexpr u32 AT_COMM = AT + 0x00;     // the communication id record
constexpr u32 AT_CONTEXT = AT + 0x20, AT_HANDLE = AT + 0x24, AT_PLATINUM = AT + 0x28, AT_PROGRESS = AT + 0x2C;
constexpr u32 AT_OPD = AT + 0x30;      // the status callback's OPD

u32 w(u64 v) { return static_cast<u32>(v); }

}  // namespace

// The status callback: r3 = context, r4 = status, r7 = argument.
void func_00011900(ppu_context* ctx) {
  demo_print(ctx, nullptr, "[demo] trophy status %u", w(ctx->gpr[4]));
  ctx->gpr[3] = 0;
}

bool demo_trophy(ppu_context* ctx, const demo_args& args) {
  const u32 s = demo_scratch;
  const std::string id = args.get("trophy", "DEMO00001_00");
  for (u32 i = 0; i < COMM_ID_BYTES; i++) vm_write8(s + AT_COMM + i, i < id.size() ? static_cast<u8>(id[i]) : 0);
  vm_write32(s + AT_OPD, demo_fn_trophy_status);
  vm_write32(s + AT_OPD + 4, demo_toc);
  vm_write32(s + AT_CONTEXT, 0);
  vm_write32(s + AT_HANDLE, 0);
  vm_write32(s + AT_PROGRESS, 0);
  demo_firmware(ctx, NID_INIT, {0});
  const u32 create = w(demo_firmware(ctx, NID_CREATE_CONTEXT, {s + AT_CONTEXT, s + AT_COMM, 0, 0}));
  const u32 context = vm_read32(s + AT_CONTEXT);
  demo_firmware(ctx, NID_CREATE_HANDLE, {s + AT_HANDLE});
  const u32 handle = vm_read32(s + AT_HANDLE);
  const u32 reg = w(demo_firmware(ctx, NID_REGISTER, {context, handle, s + AT_OPD, 0, 0}));
  demo_firmware(ctx, DEMO_NID_SYSUTIL_CHECK, {0});
  const u32 unlock = w(demo_firmware(ctx, NID_UNLOCK, {context, handle, TROPHY_ID, s + AT_PLATINUM}));
  demo_firmware(ctx, NID_PROGRESS, {context, handle, s + AT_PROGRESS});
  demo_firmware(ctx, NID_TERM, {});
  demo_print(ctx, "trophy", "create 0x%08X register 0x%08X unlock 0x%08X progress %u", create, reg, unlock,
             vm_read32(s + AT_PROGRESS));
  return true;
}
