// The save or load of one folder and the state the protocols share; not part of the
// folder's interface.
#pragma once
#include <mutex>
#include <string>

#include "guest_program.h"

// Held for the whole of every save-data call, so that two guest threads never share
// the scratch region; recursive, since a callback runs inside the call on its thread.
extern std::recursive_mutex g_savedata_lock;

// Saves or loads the folder `name` under save_root with the game's set buffer and
// callbacks (savedata_busy raised meanwhile): 0 or a library code.
u32 savedata_run(bool save, const std::string& name, u32 set_buf, u32 func_stat, u32 func_file, u32 userdata);

// The scratch region: each protocol step starts again at the base and takes its
// records one after another; 0 when a record does not fit (its bytes are zeroed).
void save_scratch_restart();
u32 save_scratch_take(u32 size);

// The index-th argument on the guest stack above the register arguments (index 0 is
// the ninth argument): the u64 at r1 + PS3_SAVEDATA_ARG9_OFF + 8 * index.
u64 savedata_read_stack_arg(const ppu_context* ctx, u32 index);
void save_stack_arg_reset();
