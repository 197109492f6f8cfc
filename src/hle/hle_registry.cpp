// The three handler tables and their registration calls.
#include <cstring>

#include "hle/hle_internal.h"

// Main and override rows are appended in registration order, while prehooks go into an
// open-addressed table probed from a hash of the NID. The row counts bound the scans, so rows past
// them are not looked at. The registration calls take no lock. A reset empties the tables, clears
// the cold paths' records and resolves the switches again.
hle_main_row ppu_hle_main_registry[HLE_MAIN_ROWS];
u32 ppu_hle_main_count = 0;
u32 ppu_hle_main_ready = 0;
hle_override_row ppu_hle_override_table[HLE_OVERRIDE_ROWS];
u32 ppu_hle_override_count_ = 0;
hle_prehook_slot ppu_hle_prehook_table[HLE_PREHOOK_SLOTS];

void ppu_hle_register(u32 nid, const char* name, hle_fn handler) {
  ppu_hle_main_ready = 1;
  if (ppu_hle_main_count >= HLE_MAIN_ROWS) return;
  ppu_hle_main_registry[ppu_hle_main_count] = {nid, name, handler};
  ppu_hle_main_count++;
}

void ppu_hle_register_ctx(u32 nid, const char* name, hle_ctx_fn handler) {
  if (ppu_hle_override_count_ >= HLE_OVERRIDE_ROWS) return;
  ppu_hle_override_table[ppu_hle_override_count_] = {nid, handler, name ? name : "?"};
  ppu_hle_override_count_++;
}

void ppu_hle_register_prehook(u32 nid, hle_prehook_fn hook) {
  // The shift keeps the top six bits of the 32-bit product, so home is 0 to 63.
  u32 home = hle_hash(nid) >> 26;
  for (u32 i = 0; i < HLE_PREHOOK_SLOTS; i++) {
    hle_prehook_slot& slot = ppu_hle_prehook_table[(home + i) % HLE_PREHOOK_SLOTS];
    // A null hook marks a free slot and ends the probe; a NID met first gets its hook replaced.
    // With no slot left the new hook is dropped.
    if (slot.hook == nullptr || slot.nid == nid) {
      slot.nid = nid;
      slot.hook = hook;
      return;
    }
  }
}

u32 ppu_hle_count() { return ppu_hle_main_ready ? ppu_hle_main_count : 0; }
u32 ppu_hle_override_count() { return ppu_hle_override_count_; }
const hle_main_row& ppu_hle_main_row(u32 i) { return ppu_hle_main_registry[i]; }
const hle_override_row& ppu_hle_override_row(u32 i) { return ppu_hle_override_table[i]; }

hle_fn ppu_hle_main_handler(u32 nid) {
  // With duplicate NIDs the earliest registration wins.
  for (u32 i = 0; i < ppu_hle_main_count; i++)
    if (ppu_hle_main_registry[i].nid == nid) return ppu_hle_main_registry[i].handler;
  return nullptr;
}

void ppu_hle_reset() {
  std::memset(ppu_hle_main_registry, 0, sizeof ppu_hle_main_registry);
  std::memset(ppu_hle_override_table, 0, sizeof ppu_hle_override_table);
  std::memset(ppu_hle_prehook_table, 0, sizeof ppu_hle_prehook_table);
  ppu_hle_main_count = 0;
  ppu_hle_main_ready = 0;
  ppu_hle_override_count_ = 0;
  host_thread_state* s = host_thread();
  std::memset(s->hle_cache, 0, sizeof s->hle_cache);
  hle_unresolved_reset();
  hle_top_reset();
  hle_diag_reset();
  hle_transitional_reset();
  g_hle_switches.reset();
  // Resolves the switches now, so a changed environment takes effect with the reset.
  hle_sw();
}
