// Step "save": a counter kept in a save. The step loads the save (default DEMO00001,
// or save=<name>) with the auto protocol, its status callback and its file callback
// reading the secure file COUNTER.BIN (a big-endian u32), then saves the counter plus
// one with the title "Velmora demo". Each run prints the next number.
#include "demo.h"
#include "demo_functions.h"
#include "demo_layout.h"

namespace {

constexpr u32 NID_AUTO_LOAD2 = 0xFBD5C856;  // cellSaveDataAutoLoad2
constexpr u32 NID_AUTO_SAVE2 = 0x8B7ED64B;  // cellSaveDataAutoSave2

// The step's state words and records in the demo's scratch memory.
constexpr u32 SAVE = demo_scratch + 0x9400;
constexpr u32 PHASE = SAVE + 0x00;    // 0 load, 1 save
constexpr u32 FOUND = SAVE + 0x04;    // 1 the save exists, 2 its counter was read
constexpr u32 COUNTER = SAVE + 0x08;  // the counter read
constexpr u32 NEXT = SAVE + 0x0C;     // the counter to store
constexpr u32 STEP = SAVE + 0x10;     // file callbacks so far in this call
constexpr u32 SET_BUF = SAVE + 0x100;
constexpr u32 SYS_PARAM = SAVE + 0x200;  // 1,552 bytes
constexpr u32 SYS_PARAM_SIZE = 1552;
constexpr u32 FILE_NAME = SAVE + 0x840;
constexpr u32 DATA = SAVE + 0x880;
constexpr u32 DIR = SAVE + 0x900;
constexpr u32 CBRESULT_OK_LAST = 1;
constexpr i32 CBRESULT_ERR_NODATA = -4;

void put_text(u32 ea, const std::string& s) {
  for (std::size_t i = 0; i < s.size(); i++) vm_write8(ea + static_cast<u32>(i), static_cast<u8>(s[i]));
  vm_write8(ea + static_cast<u32>(s.size()), 0);
}

}  // namespace

// The status callback (result, status get, status set).
void func_00010600(ppu_context* ctx) {
  const u32 result = static_cast<u32>(ctx->gpr[3]), get = static_cast<u32>(ctx->gpr[4]);
  const u32 set = static_cast<u32>(ctx->gpr[5]);
  if (vm_read32(PHASE) == 0) {
    const bool is_new = vm_read32(get + 4) != 0;
    vm_write32(FOUND, is_new ? 0 : 1);
    vm_write32(result, is_new ? static_cast<u32>(CBRESULT_ERR_NODATA) : 0);
  } else {
    for (u32 i = 0; i < SYS_PARAM_SIZE; i += 4) vm_write32(SYS_PARAM + i, 0);
    put_text(SYS_PARAM, "Velmora demo");
    vm_write32(set + 0, SYS_PARAM);
    vm_write32(result, 0);
  }
  ctx->gpr[3] = 0;
}

// The file callback (result, file get, file set): one read or write of COUNTER.BIN,
// then the last callback.
void func_00010700(ppu_context* ctx) {
  const u32 result = static_cast<u32>(ctx->gpr[3]), get = static_cast<u32>(ctx->gpr[4]);
  const u32 set = static_cast<u32>(ctx->gpr[5]);
  const u32 step = vm_read32(STEP);
  vm_write32(STEP, step + 1);
  const bool load = vm_read32(PHASE) == 0;
  if (step == 0) {
    put_text(FILE_NAME, "COUNTER.BIN");
    if (!load) vm_write32(DATA, vm_read32(NEXT));
    vm_write32(set + 0, load ? 0 : 1);  // read, or write
    vm_write32(set + 8, 0);             // a secure file
    vm_write32(set + 28, FILE_NAME);
    vm_write32(set + 32, 0);
    vm_write32(set + 36, 4);
    vm_write32(set + 40, 4);
    vm_write32(set + 44, DATA);
    vm_write32(result, 0);
  } else {
    if (load && vm_read32(get + 0) == 4) {
      vm_write32(COUNTER, vm_read32(DATA));
      vm_write32(FOUND, 2);
    }
    vm_write32(result, CBRESULT_OK_LAST);
  }
  ctx->gpr[3] = 0;
}

bool demo_save(ppu_context* ctx, const demo_args& args) {
  put_text(DIR, args.get("save", "DEMO00001"));
  for (u32 i = 0; i < 64; i += 4) vm_write32(SET_BUF + i, 0);
  vm_write32(PHASE, 0);
  vm_write32(FOUND, 0);
  vm_write32(STEP, 0);
  u32 rc = static_cast<u32>(
      demo_firmware(ctx, NID_AUTO_LOAD2, {0, DIR, 0, SET_BUF, demo_opd_save_stat, demo_opd_save_file, 0, 0}));
  if (rc != 0) {
    demo_print(ctx, "save", "error 0x%08X", rc);
    return false;
  }
  u32 counter = 0;
  if (vm_read32(FOUND) == 2) {
    counter = vm_read32(COUNTER);
    demo_print(ctx, "save", "loaded counter %u", counter);
  } else {
    demo_print(ctx, "save", "none");
  }
  vm_write32(PHASE, 1);
  vm_write32(STEP, 0);
  vm_write32(NEXT, counter + 1);
  rc = static_cast<u32>(
      demo_firmware(ctx, NID_AUTO_SAVE2, {0, DIR, 0, SET_BUF, demo_opd_save_stat, demo_opd_save_file, 0, 0}));
  if (rc != 0) {
    demo_print(ctx, "save", "error 0x%08X", rc);
    return false;
  }
  demo_print(ctx, "save", "stored counter %u", counter + 1);
  return true;
}
