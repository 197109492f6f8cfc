// The demo title's generated PPU function table: one row per translated function,
// a zero row at the end, and the row count beside it. A new function takes: its fn_*
// symbol in demo_layout.json, its func_XXXXXXXX in a demo_*.cpp file, its declaration
// in demo_functions.h, and its row and static_assert here.
#include "demo_functions.h"
#include "demo_layout.h"

// A row for the function at guest address 0x<hex>: address, host function and name
// all come from the one spelling, so they cannot disagree.
#define DEMO_ROW(hex) {0x##hex##ull, reinterpret_cast<u64>(&func_##hex), reinterpret_cast<u64>("func_" #hex)}

// The rows' addresses are the layout's: a moved function fails the build here.
static_assert(demo_fn_start == 0x00010000);
static_assert(demo_fn_main == 0x00010100);
static_assert(demo_fn_answer == 0x00010200);
static_assert(demo_fn_worker == 0x00010300);
static_assert(demo_fn_dialog_done == 0x00010400);
static_assert(demo_fn_frames_event == 0x00010500);
static_assert(demo_fn_save_stat == 0x00010600);
static_assert(demo_fn_save_file == 0x00010700);
static_assert(demo_fn_vblank == 0x00010800);
static_assert(demo_fn_flip == 0x00010900);
static_assert(demo_fn_osk_event == 0x00010A00);
static_assert(demo_fn_locks_worker == 0x00010C00);
static_assert(demo_fn_locks_fifo == 0x00010D00);
static_assert(demo_fn_fiber == 0x00010E00);
static_assert(demo_fn_net_eula == 0x00010B00);
static_assert(demo_fn_media_adec == 0x00011200);
static_assert(demo_fn_memdiag == 0x00011400);
static_assert(demo_fn_room_context == 0x00011800);
static_assert(demo_fn_room_request == 0x00011820);
static_assert(demo_fn_room_event == 0x00011840);
static_assert(demo_fn_room_message == 0x00011860);
static_assert(demo_fn_room_signaling == 0x00011880);
static_assert(demo_fn_trophy_status == 0x00011900);
static_assert(demo_fn_media_sail == 0x00011A00);

extern "C" const ppu_guest_function_row ppu_guest_function_table[] = {
    DEMO_ROW(00010000),
    DEMO_ROW(00010100),
    DEMO_ROW(00010200),
    DEMO_ROW(00010300),
    DEMO_ROW(00010400),
    DEMO_ROW(00010500),
    DEMO_ROW(00010600),
    DEMO_ROW(00010700),
    DEMO_ROW(00010800),
    DEMO_ROW(00010900),
    DEMO_ROW(00010A00),
    DEMO_ROW(00010B00),
    DEMO_ROW(00010C00),
    DEMO_ROW(00010D00),
    DEMO_ROW(00010E00),
    DEMO_ROW(00011200),
    DEMO_ROW(00011400),
    DEMO_ROW(00011800),
    DEMO_ROW(00011820),
    DEMO_ROW(00011840),
    DEMO_ROW(00011860),
    DEMO_ROW(00011880),
    DEMO_ROW(00011900),
    DEMO_ROW(00011A00),
    {0, 0, 0},
};
extern "C" const u64 ppu_guest_function_count = sizeof(ppu_guest_function_table) / sizeof(ppu_guest_function_table[0]) - 1;
