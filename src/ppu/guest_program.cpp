// The guest program's tables as the product (or a test) registered them, and the
// per-host-thread block shared with translated code.
#include "guest_program.h"
#include "ppu/guest_tables.h"

thread_local constinit host_thread_state g_host_thread{};

void host_thread_state_init(host_thread_state* s) {
  s->cb_slot = -1;  // no callback stack yet; every other field starts at zero
  s->initialised = 1;
}

namespace {
const ppu_guest_function_row* g_table = nullptr;
u64 g_count = 0;
}  // namespace

void ppu_guest_program_set(const ppu_guest_function_row* table, u64 count) {
  g_table = table;
  g_count = table ? count : 0;
}

const ppu_guest_function_row* ppu_guest_table() { return g_table; }
u64 ppu_guest_table_count() { return g_count; }
