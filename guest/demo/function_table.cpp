// The demo title's generated PPU function table (empty until the demo has functions).
#include "guest_program.h"

extern "C" const ppu_guest_function_row ppu_guest_function_table[] = {{0, 0, 0}};
extern "C" const u64 ppu_guest_function_count = 0;
