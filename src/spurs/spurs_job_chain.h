// The host side of SPURS job chains: the registry of chains (a chain's slot is its id),
// the job guards, and the chain thread that walks a chain's command list and runs its
// jobs through the job dispatcher. Log lines go to standard output.
//
// A command is a big-endian u64. Low 3 bits: 0 job (the low word names a descriptor;
// a word of 0 is empty), 1 and 3 jump, 4 call (one return slot), 2, 5 and 6 skipped;
// low 3 bits 7 select by the low 7 bits: 0x77 return, 0x07 abort, 0x7F end, 0x0F guard,
// any other skipped.
#pragma once
#include <atomic>

#include "guest_types.h"
#include "spurs/spurs_limits.h"

// One chain. Taken by its guest address (0: free) and never freed. The flags hand the
// chain between threads: `running` is taken 0 -> 1 by compare-exchange and released
// only by the thread that owns it; `kick` is set by Run and Kick and cleared by the
// owner at the start of each pass. The other fields are the owner's during a pass.
struct spurs_jobchain {
  std::atomic<u32> chain;      // guest address of the game's job-chain structure
  u32 entry;                   // first command
  u16 desc_size;               // job-descriptor size in bytes
  u16 max_grab;                // kept, not used
  std::atomic<u32> run_count;  // Run and Kick calls
  std::atomic<i32> running;    // 1 while a chain thread owns the chain
  u32 resume;                  // where the next pass begins
  u32 return_slot;             // the call's return address, 0 when empty
  u64 stop_command;            // the command word where the last pass stopped
  i32 stopped_at_command;      // the last pass stopped at an end, abort or empty return
  std::atomic<i32> kick;
  std::atomic<i32> restart;    // set by Shutdown and Join: the next pass begins at the entry
  std::atomic<u8> priority_mask;  // bit i: priority byte i is non-zero
};

// One job guard. The counts change by atomic read-modify-write: Notify adds on the
// game's threads while the chain thread takes what it needs.
struct spurs_guard {
  std::atomic<u32> guard;      // guest address of the guard word
  std::atomic<u32> remaining;  // last value written to the guard word
  std::atomic<u32> required;
  std::atomic<u32> notified;
  std::atomic<u32> auto_reset;
  std::atomic<u32> in_use;
};

extern spurs_jobchain g_spurs_jobchains[SPURS_JOBCHAINS];
extern spurs_guard g_spurs_guards[SPURS_JOB_GUARDS];

// Takes the first slot that is free or holds the chain and resets it (the running flag
// excepted): the slot, or -1 when the registry is full (logged with `op`).
i32 spurs_jobchain_register(u32 chain, u32 entry, u32 desc_size, u32 max_grab, const char* op);
// The priority mask from the 8 bytes at `table` (non-zero and below 0x10000000).
void spurs_jobchain_set_priorities(u32 chain, u32 table);
// Logs up to 16 commands of the list, ending at the first zero command.
void spurs_jobchain_dump_commands(const char* op, u32 list);
// The index of the in-use guard record holding the address, or -1.
i32 spurs_jobchain_find_guard(u32 guard);
// The slot of the chain, or -1.
i32 spurs_jobchain_slot(u32 chain);
// Run and Kick: counts, logs, sets the kick flag and starts the chain thread unless it
// runs (PS3_NO_JOBCHAIN: never).
void spurs_jobchain_run(u32 chain, const char* op);
// The chain thread routine (the argument is the slot number).
void spurs_jobchain_main(void* slot);
// The completion event to every queue of the completion list: source 0, data1 the
// chain, data2 (below 1 sent as 0), data3 from SPURS_EVENT_D3 or the last job's mailbox.
void spurs_jobchain_job_done(u32 chain, i64 data2);
// Chain threads alive now (tests wait for 0).
u32 spurs_jobchain_threads_alive();

// Tests: waits for every chain thread to end, then frees every chain and guard record
// and re-reads the switches (the report counts start again).
void spurs_jobchain_reset_for_tests();
