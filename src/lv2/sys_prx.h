// The firmware's user-level process library as the game imports it by NID: process
// exit and queries, formatted printing, the string and memory functions, once-only
// initialisation, random numbers and the guest heap with its named heaps. Every
// handler is a main-registry handler: r3..r10 in, the value for r3 out.
#pragma once
#include <cstddef>

#include "lv2/lv2.h"

// The main-registry parameter list (r3..r10); a handler reads the ones it needs.
#define SYS_PRX_ARGS                                                                                 \
  [[maybe_unused]] u64 a3, [[maybe_unused]] u64 a4, [[maybe_unused]] u64 a5, [[maybe_unused]] u64 a6, \
      [[maybe_unused]] u64 a7, [[maybe_unused]] u64 a8, [[maybe_unused]] u64 a9, [[maybe_unused]] u64 a10

// ---- Formatted printing ----------------------------------------------------------------
// Where the argument slots of a format come from: the registers the call left after its
// fixed arguments, then (the 64-bit PowerPC calling convention) the caller's parameter
// save area on the guest stack.
struct guest_format_slots {
  const u64* regs;  // the register slots in order
  u32 reg_count;
  u32 stack_word;   // the first parameter-save word of the slots after the registers
  u32 sp;           // the caller's r1; 0: no further slots (they read as 0)
};
// The format engine of the printing calls: renders the guest format at `format` into
// out[0, limit) (at most limit - 1 characters and a terminating zero, which is always
// stored when limit is not 0); returns the number of characters stored.
u32 sys_guest_format(char* out, u32 limit, u32 format, const guest_format_slots& slots);

u64 _sys_printf(SYS_PRX_ARGS);
u64 _sys_sprintf(SYS_PRX_ARGS);
u64 _sys_snprintf(SYS_PRX_ARGS);

// ---- Strings and memory ----------------------------------------------------------------
u64 _sys_strlen(SYS_PRX_ARGS);
u64 _sys_strcpy(SYS_PRX_ARGS);
u64 _sys_strncpy(SYS_PRX_ARGS);
u64 _sys_strcat(SYS_PRX_ARGS);
u64 _sys_strncat(SYS_PRX_ARGS);
u64 _sys_strcmp(SYS_PRX_ARGS);
u64 _sys_strncmp(SYS_PRX_ARGS);
u64 _sys_memset(SYS_PRX_ARGS);
u64 _sys_memcpy(SYS_PRX_ARGS);
u64 _sys_memcmp(SYS_PRX_ARGS);
u64 _sys_toupper(SYS_PRX_ARGS);
u64 _sys_tolower(SYS_PRX_ARGS);

// ---- Process calls ----------------------------------------------------------------------
u64 sys_process_exit_hle(SYS_PRX_ARGS);
// Records the code, says so and ends the process (QOPH_NOEXIT and TOLVANE_HOLD park
// the thread instead). System calls 3 and 22 end through it too.
[[noreturn]] void sys_process_exit(u32 code);
// The code sys_process_exit stored; false before any exit.
bool sys_process_recorded_exit_code(int* code);
u64 sys_process_getpid(SYS_PRX_ARGS);
u64 sys_process_get_number_of_object(SYS_PRX_ARGS);
u64 sys_lwmutex_reset_all(SYS_PRX_ARGS);
u64 _sys_trap_process(SYS_PRX_ARGS);
u64 sys_ppu_thread_once(SYS_PRX_ARGS);
u64 sys_prx_exitspawn_with_level(SYS_PRX_ARGS);
u64 sys_prx_get_module_id_by_name(SYS_PRX_ARGS);
u64 sys_get_random_number(SYS_PRX_ARGS);
u64 sys_process_get_paramsfo(SYS_PRX_ARGS);

// ---- Guest heap ----------------------------------------------------------------------
// A block of size bytes on an alignment boundary (raised to 16) from the heap window;
// 0 when it cannot be had.
u32 sys_heap_alloc_block(u32 size, u32 alignment);
// Frees a live heap block; anything else is ignored.
void sys_heap_free_block(u32 p);
u64 sys_heap_create_heap(SYS_PRX_ARGS);
u64 sys_heap_destroy_heap(SYS_PRX_ARGS);
u64 sys_heap_malloc(SYS_PRX_ARGS);
u64 sys_heap_memalign(SYS_PRX_ARGS);
u64 sys_heap_free(SYS_PRX_ARGS);
u64 _sys_heap_create_heap(SYS_PRX_ARGS);
u64 _sys_heap_delete_heap(SYS_PRX_ARGS);
u64 _sys_malloc(SYS_PRX_ARGS);
u64 _sys_memalign(SYS_PRX_ARGS);
u64 _sys_free(SYS_PRX_ARGS);
u64 _sys_realloc(SYS_PRX_ARGS);
// Empties the heap window, the bins and the named heaps. For tests only: no heap call
// may be in progress.
void sys_heap_reset_for_tests();
// The heap's lock, also guarding the once-only control words.
void sys_heap_lock();
void sys_heap_unlock();
