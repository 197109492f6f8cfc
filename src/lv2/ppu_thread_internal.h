// The thread table's records, shared by the files of the PPU thread calls.
#pragma once
#include <atomic>

#include "lv2/ppu_thread.h"

struct host_event;
struct host_mutex;

enum ppu_thread_state_word : u32 {
  PPU_THREAD_FREE = 0,
  PPU_THREAD_RUNNING = 1,
  PPU_THREAD_EXITED = 2,  // waiting to be joined
  PPU_THREAD_DETACHED = 3,
};

// One slot; slot i holds thread id i + 1. Every field is guarded by the table lock
// except the two atomics, which are written without it.
struct ppu_thread_slot {
  u32 state;
  ppu_context context;  // the host thread runs the guest on it
  char name[PPU_THREAD_NAME_MAX + 1];
  i32 priority;  // 0 most urgent; kept, not given to the host after creation
  u64 exit_status;
  u32 joinable;      // bit 0 of the creation flags
  u32 join_claimed;  // a joiner (or a detach reaping an exited thread) owns the end
  u32 stack_addr;    // lowest stack byte (above the guard page)
  u32 stack_size;
  u64 entry;  // entry OPD; not 0 once the slot has held a created thread
  std::atomic<u32> last_call_site;
  std::atomic<u32> has_blocked;  // 0 -> 1 on the first blocking wait
  host_thread_handle* host;
  u32 host_tid;
  host_event* exit_event;  // manual reset, set when the thread ends
  u32 generation;          // changes whenever the slot is freed or filled
};

extern ppu_thread_slot g_ppu_threads[PPU_THREAD_SLOTS];

// The table lock, created on first use.
host_mutex* ppu_thread_lock();
// The slot whose context ctx is, or PPU_THREAD_SLOTS.
u32 ppu_thread_slot_of(const ppu_context* ctx);
// Empties the table and the stack region (module start-up).
void ppu_thread_table_reset();
