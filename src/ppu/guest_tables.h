// The registered guest program's tables, for the runtime's own readers.
#pragma once
#include "guest_program.h"

// The PPU function table given to ppu_guest_program_set (null and 0 when none).
const ppu_guest_function_row* ppu_guest_table();
u64 ppu_guest_table_count();
