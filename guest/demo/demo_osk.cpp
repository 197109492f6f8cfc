// Step "osk": with the setting osk=ask, asks for a name through the firmware's keyboard
// dialog (prompt "Name?", no initial text, limit 16): a system-utility callback in slot
// 1 notes the finished event, the step pumps every 16 ms until it came, unloads, pumps
// once more and prints "[demo] osk: result R text 'T'" (T as UTF-8). Without osk=ask it
// opens nothing, so runs nobody watches never wait for a person.
#include <string>

#include "demo.h"
#include "demo_functions.h"
#include "demo_layout.h"

namespace {

constexpr u32 NID_LOAD = 0x7FCFC915;    // cellOskDialogLoadAsync
constexpr u32 NID_UNLOAD = 0x3D1E1931;  // cellOskDialogUnloadAsync
constexpr u32 SLOT = 1;
constexpr u32 STATUS_FINISHED = 0x503;
constexpr u32 LIMIT = 16;
constexpr u32 PUMP_US = 16000;

// Guest records of the step, in the demo's scratch memory.
constexpr u32 AT_FINISHED = demo_scratch + 0x6000, AT_PARAM = demo_scratch + 0x6010, AT_FIELD = demo_scratch + 0x6030,
              AT_MESSAGE = demo_scratch + 0x6040, AT_TEXT = demo_scratch + 0x6060, AT_OUT = demo_scratch + 0x6070,
              AT_RESULT_TEXT = demo_scratch + 0x6080;

void put_utf8(std::string& out, u32 cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The big-endian UTF-16 text at ea (at most `max` units) as UTF-8.
std::string utf8_of(u32 ea, u32 max) {
  std::string out;
  for (u32 i = 0; i < max; i++) {
    u32 u = vm_read16(ea + 2 * i);
    if (u == 0) break;
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < max) {
      const u32 low = vm_read16(ea + 2 * (i + 1));
      if (low >= 0xDC00 && low <= 0xDFFF) {
        u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
        i++;
      }
    }
    put_utf8(out, u);
  }
  return out;
}

}  // namespace

// The keyboard's system-utility callback: r3 = status, r4 = param, r5 = userdata.
void func_00010A00(ppu_context* ctx) {
  if (static_cast<u32>(ctx->gpr[3]) == STATUS_FINISHED) vm_write32(AT_FINISHED, 1);
  ctx->gpr[3] = 0;
}

bool demo_osk(ppu_context* ctx, const demo_args& args) {
  if (args.get("osk", "") != "ask") {
    demo_print(ctx, "osk", "skipped (osk=ask opens the dialog)");
    return true;
  }
  vm_write32(AT_FINISHED, 0);
  for (u32 i = 0; i < 20; i += 4) vm_write32(AT_PARAM + i, 0);
  const char* prompt = "Name?";
  u32 n = 0;
  for (; prompt[n]; n++) vm_write16(AT_MESSAGE + 2 * n, static_cast<u8>(prompt[n]));
  vm_write16(AT_MESSAGE + 2 * n, 0);
  vm_write16(AT_TEXT, 0);
  vm_write32(AT_FIELD, AT_MESSAGE);
  vm_write32(AT_FIELD + 4, AT_TEXT);
  vm_write32(AT_FIELD + 8, LIMIT);
  const u32 reg = static_cast<u32>(demo_firmware(ctx, DEMO_NID_SYSUTIL_REGISTER, {SLOT, demo_opd_osk_event, 0}));
  const u32 load = static_cast<u32>(demo_firmware(ctx, NID_LOAD, {0, AT_PARAM, AT_FIELD}));
  if (reg != 0 || load != 0) {
    demo_print(ctx, "osk", "RegisterCallback 0x%08X LoadAsync 0x%08X", reg, load);
    return false;
  }
  while (vm_read32(AT_FINISHED) == 0) {
    demo_firmware(ctx, DEMO_NID_SYSUTIL_CHECK, {});
    if (vm_read32(AT_FINISHED) == 0) demo_syscall(ctx, DEMO_SYSCALL_USLEEP, {PUMP_US});
  }
  vm_write32(AT_OUT, 0xFFFFFFFF);
  vm_write32(AT_OUT + 4, LIMIT);
  vm_write32(AT_OUT + 8, AT_RESULT_TEXT);
  vm_write16(AT_RESULT_TEXT, 0);
  const u32 unload = static_cast<u32>(demo_firmware(ctx, NID_UNLOAD, {AT_OUT}));
  demo_firmware(ctx, DEMO_NID_SYSUTIL_CHECK, {});
  if (unload != 0) {
    demo_print(ctx, "osk", "UnloadAsync 0x%08X", unload);
    return false;
  }
  const i32 result = static_cast<i32>(vm_read32(AT_OUT));
  const std::string text = result == 0 ? utf8_of(AT_RESULT_TEXT, LIMIT + 1) : std::string();
  demo_print(ctx, "osk", "result %d text '%s'", result, text.c_str());
  return true;
}
