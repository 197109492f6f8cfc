// The motion-controller library: it initialises, but no controller ever connects.
#include <algorithm>
#include <cstdio>

#include "ppu/store_protocol.h"
#include "sysutil/input.h"

// Answers the guest's controller calls from two globals: cellGemInit sets both, and cellGemEnd
// clears only the flag. Apart from Init, End and the memory-size query, each call checks that flag
// before anything else, those with an output address doing so through addr_check.
u32 gem_initialised = 0;
u32 gem_max_connect = 0;

namespace {
constexpr u32 GEM_TRACKABLE = 1;
constexpr u32 GEM_STATE_NOT_CONNECTED = 1;  // GetState's answer: nothing to report
constexpr u32 GEM_MEMORY_SMALL = 0x120000;  // one or two controllers
constexpr u32 GEM_MEMORY_LARGE = 0x140000;  // three or four
constexpr u32 GEM_INFO_WORDS = 10;

// Returns 0 when the call may go on. The flag is tested first, so a zero address before Init
// yields GEM_ERROR_NOT_INITIALIZED, not the parameter error.
u32 addr_check(u32 addr) {
  if (!gem_initialised) return GEM_ERROR_NOT_INITIALIZED;
  if (addr == 0) return GEM_ERROR_INVALID_PARAMETER;
  return 0;
}
}  // namespace

u32 cellGemInit(u32 attribute) {
  std::printf("[cellGem] Init()\n");
  if (gem_initialised) return GEM_ERROR_ALREADY_INITIALIZED;
  if (attribute == 0) return GEM_ERROR_INVALID_PARAMETER;
  // A count above GEM_MAX_CONNECT is lowered to it without an error; cellGemGetInfo later reports
  // the lowered value.
  gem_max_connect = std::min(vm_read32(attribute + 4), GEM_MAX_CONNECT);
  gem_initialised = 1;
  return 0;
}

u32 cellGemEnd() {
  std::printf("[cellGem] End()\n");
  gem_initialised = 0;
  return 0;
}

u32 cellGemGetInfo(u32 info) {
  if (u32 e = addr_check(info)) return e;
  vm_store32_hle(info, gem_max_connect);
  // Word 0 holds the limit; words 1 to 9 (offsets 4 to 36) are zeroed.
  for (u32 k = 1; k < GEM_INFO_WORDS; k++) vm_store32_hle(info + 4 * k, 0);
  return 0;
}

u32 cellGemGetState(u32, u32, u64, u32 state) {
  if (u32 e = addr_check(state)) return e;
  // The state record is left unwritten, so the guest must go by the result code.
  return GEM_STATE_NOT_CONNECTED;
}

u32 cellGemIsTrackableHue(u32) { return gem_initialised ? GEM_TRACKABLE : GEM_ERROR_NOT_INITIALIZED; }

u32 cellGemGetHue(u32, u32 hue_addr) {
  if (u32 e = addr_check(hue_addr)) return e;
  return GEM_ERROR_UNSUPPORTED;
}

u32 cellGemCalibrate(u32) { return gem_initialised ? GEM_ERROR_UNSUPPORTED : GEM_ERROR_NOT_INITIALIZED; }

u32 cellGemGetStatusFlags(u32, u32 flags_addr) {
  if (u32 e = addr_check(flags_addr)) return e;
  vm_store64_hle(flags_addr, 0);
  return 0;
}

u32 cellGemGetMemorySize(u32 max_connect) {
  if (max_connect == 1 || max_connect == 2) return GEM_MEMORY_SMALL;
  if (max_connect == 3 || max_connect == 4) return GEM_MEMORY_LARGE;
  return GEM_ERROR_INVALID_PARAMETER;
}

u32 gem_ok_when_initialised() { return gem_initialised ? 0 : GEM_ERROR_NOT_INITIALIZED; }
