// Fuzz target of the trophy file's reader: the input is a trophy file's text, read line
// by line into a fresh context; only ids below 128 may unlock, and nothing is read
// past the input.
#include "net/sceNpTrophy.h"

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  sceNpTrophy_context c{};
  c.trophy_count = TROPHY_SLOTS;
  sceNpTrophy_load_text(c, reinterpret_cast<const char*>(data), size);
  for (u32 id = 0; id < TROPHY_SLOTS; id++)
    if (c.unlocked[id] > 1 || (!c.unlocked[id] && c.unlock_time[id] != 0)) __builtin_trap();
  return 0;
}
