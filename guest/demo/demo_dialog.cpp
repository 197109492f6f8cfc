// Step "dialog": an OK message dialog, answered through the system utility's callback
// queue: the step pumps until its callback has run (at most 5 s).
#include "demo.h"
#include "demo_functions.h"
#include "demo_layout.h"

inline constexpr u32 DEMO_DIALOG_TYPE_OK = 0x20;
inline constexpr u32 DEMO_DIALOG_USERDATA_VALUE = 0x44454D4F;  // "DEMO"

// The dialog's callback: r3 = the button result, r4 = userdata.
void func_00010400(ppu_context* ctx) {
  vm_write32(demo_scratch + DEMO_DIALOG_RESULT, static_cast<u32>(ctx->gpr[3]));
  vm_write32(demo_scratch + DEMO_DIALOG_USERDATA, static_cast<u32>(ctx->gpr[4]));
  // The flag is written last: demo_dialog reads the result and userdata only once it sees this
  // word nonzero.
  vm_write32(demo_scratch + DEMO_DIALOG_DONE, 1);
  ctx->gpr[3] = 0;
}

bool demo_dialog(ppu_context* ctx, const demo_args&) {
  const char* text = "The demo title says hello";
  u32 i = 0;
  for (; text[i] != '\0'; ++i) vm_write8(demo_scratch + DEMO_DIALOG_TEXT + i, static_cast<u8>(text[i]));
  vm_write8(demo_scratch + DEMO_DIALOG_TEXT + i, 0);
  // Cleared before the dialog opens, so a flag left by an earlier run cannot end the wait at once.
  vm_write32(demo_scratch + DEMO_DIALOG_DONE, 0);
  const u32 open = static_cast<u32>(demo_firmware(
      ctx, DEMO_NID_MSGDIALOG_OPEN2,
      {DEMO_DIALOG_TYPE_OK, demo_scratch + DEMO_DIALOG_TEXT, demo_opd_dialog_done, DEMO_DIALOG_USERDATA_VALUE, 0}));
  if (open != 0) {
    demo_print(ctx, "dialog", "cellMsgDialogOpen2 = 0x%08X", open);
    demo_print(ctx, "dialog", "FAILED");
    return false;
  }
  // The limit counts pumps, not time, so time spent inside the check call comes on top of the 1 ms
  // sleeps.
  for (u32 pump = 0; pump < DEMO_DIALOG_WAIT_PUMPS && vm_read32(demo_scratch + DEMO_DIALOG_DONE) == 0; ++pump) {
    demo_firmware(ctx, DEMO_NID_SYSUTIL_CHECK, {});
    // The flag is read again after the check call, which may just have run the callback; then the
    // wait ends without another sleep.
    if (vm_read32(demo_scratch + DEMO_DIALOG_DONE) == 0) demo_syscall(ctx, DEMO_SYSCALL_USLEEP, {1000});
  }
  // Testing the flag rather than the pump count lets a callback that ran in the very last pump
  // still count.
  if (vm_read32(demo_scratch + DEMO_DIALOG_DONE) == 0) {
    demo_print(ctx, "dialog", "no callback within 5 s");
    demo_print(ctx, "dialog", "FAILED");
    return false;
  }
  const i32 result = static_cast<i32>(vm_read32(demo_scratch + DEMO_DIALOG_RESULT));
  demo_print(ctx, "dialog", "result %d", result);
  // Passing needs both button result 1 and the userdata value given at opening, which shows that
  // the argument came through the callback unchanged.
  const bool ok = result == 1 && vm_read32(demo_scratch + DEMO_DIALOG_USERDATA) == DEMO_DIALOG_USERDATA_VALUE;
  demo_print(ctx, "dialog", ok ? "ok" : "FAILED");
  return ok;
}
