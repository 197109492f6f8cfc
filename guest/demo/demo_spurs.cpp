// Step "spurs": a SPURS instance made through an attribute (`spus=` SPUs, default 2, and
// the name prefix "velmora"), read back through cellSpursGetInfo and
// cellSpursGetNumSpuThread, one workload added and removed, and the instance finalised.
// The instance and its records live in a 64 KiB block of user memory, which is given
// back at the end.
#include <cstdlib>

#include "demo.h"
#include "demo_layout.h"

namespace {

constexpr u32 SC_MEMORY_ALLOCATE = 348, SC_MEMORY_FREE = 349;
constexpr u32 NID_ATTRIBUTE_INITIALIZE = 0x9A079B6B;  // cellSpursAttributeInitialize
constexpr u32 NID_SET_NAME_PREFIX = 0x07529113;       // cellSpursAttributeSetNamePrefix
constexpr u32 NID_INITIALIZE = 0xAA6269A8;            // cellSpursInitializeWithAttribute
constexpr u32 NID_GET_INFO = 0x1F402F8F;              // cellSpursGetInfo
constexpr u32 NID_NUM_SPU_THREAD = 0xC56DEFB5;        // cellSpursGetNumSpuThread
constexpr u32 NID_ADD_WORKLOAD = 0x69726AA2;          // cellSpursAddWorkload
constexpr u32 NID_REMOVE_WORKLOAD = 0x57E4DEC3;       // cellSpursRemoveWorkload
constexpr u32 NID_FINALIZE = 0xCA4C4600;              // cellSpursFinalize
constexpr u32 BLOCK_SIZE = 0x10000;                   // one 64 KiB page: 128-byte aligned
constexpr u32 SPU_PRIORITY = 100, PPU_PRIORITY = 1000;
constexpr const char* NAME = "velmora";

// The step's word in the scratch area (the block's address), and the records in the block.
constexpr u32 AT_BLOCK = 0xB800;
constexpr u32 IN_SPURS = 0x0000;    // the instance: 4096 bytes
constexpr u32 IN_ATTR = 0x1000;     // the attribute: 192 bytes
constexpr u32 IN_INFO = 0x1100;     // the information record
constexpr u32 IN_OUT = 0x1180;      // the SPU count and the wid
constexpr u32 IN_NAME = 0x1200;
constexpr u32 IN_PM = 0x2000;       // a policy module's place (nothing runs it)
constexpr u32 PM_SIZE = 0x100;
constexpr u32 INFO_GROUP = 0x24;

}  // namespace

bool demo_spurs(ppu_context* ctx, const demo_args& args) {
  const u32 spus = static_cast<u32>(std::strtoul(args.get("spus", "2").c_str(), nullptr, 0));
  const u32 at = demo_scratch + AT_BLOCK;
  vm_write32(at, 0);
  u32 r = static_cast<u32>(demo_syscall(ctx, SC_MEMORY_ALLOCATE, {BLOCK_SIZE, 0, at}));
  if (r != 0) {
    demo_print(ctx, "spurs", "no memory: 0x%08X", r);
    return false;
  }
  const u32 block = vm_read32(at);
  const u32 spurs = block + IN_SPURS, attr = block + IN_ATTR, info = block + IN_INFO, out = block + IN_OUT;
  u32 n = 0;
  for (; NAME[n] != '\0'; n++) vm_write8(block + IN_NAME + n, static_cast<u8>(NAME[n]));
  vm_write8(block + IN_NAME + n, 0);

  r = static_cast<u32>(demo_firmware(ctx, NID_ATTRIBUTE_INITIALIZE, {attr, spus, SPU_PRIORITY, PPU_PRIORITY, 0}));
  if (r == 0) r = static_cast<u32>(demo_firmware(ctx, NID_SET_NAME_PREFIX, {attr, block + IN_NAME, n}));
  if (r == 0) r = static_cast<u32>(demo_firmware(ctx, NID_INITIALIZE, {spurs, attr}));
  bool initialized = r == 0;
  if (r == 0) r = static_cast<u32>(demo_firmware(ctx, NID_GET_INFO, {spurs, info}));
  if (r == 0) r = static_cast<u32>(demo_firmware(ctx, NID_NUM_SPU_THREAD, {spurs, out}));
  const u32 count = vm_read32(out), info_count = vm_read32(info), group = vm_read32(info + INFO_GROUP);
  if (r == 0) r = static_cast<u32>(demo_firmware(ctx, NID_ADD_WORKLOAD, {spurs, out + 4, block + IN_PM, PM_SIZE, 0, 0, 1, 1}));
  const u32 wid = vm_read32(out + 4);
  if (r == 0) r = static_cast<u32>(demo_firmware(ctx, NID_REMOVE_WORKLOAD, {spurs, wid}));
  if (initialized) {
    const u32 f = static_cast<u32>(demo_firmware(ctx, NID_FINALIZE, {spurs}));
    if (r == 0) r = f;
  }
  demo_syscall(ctx, SC_MEMORY_FREE, {block});
  if (r != 0) {
    demo_print(ctx, "spurs", "error 0x%08X", r);
    return false;
  }
  if (count != info_count) {
    demo_print(ctx, "spurs", "GetNumSpuThread says %u SPUs, GetInfo %u", count, info_count);
    return false;
  }
  demo_print(ctx, "spurs", "%u SPUs, group 0x%08X, wid %u added and removed", count, group, wid);
  return true;
}
