// The chain thread: Run and Kick start one "spurs jc %d" thread per running chain; it
// walks the command list pass after pass while kicks arrive, runs every job through the
// job dispatcher on itself, and posts a completion event after every job, at an end and
// when it ends.
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "guest_endian.h"
#include "host/host.h"
#include "host_thread_state.h"
#include "lv2/event.h"
#include "ppu/env_switch.h"
#include "ppu/ppu_diag.h"
#include "ppu/store_protocol.h"
#include "spu/spu_hooks.h"
#include "spurs/spurs_internal.h"
#include "spurs/spurs_job_chain.h"
#include "spurs/spurs_job_run.h"
#include "spurs/spurs_kernel.h"

// Runs chains on detached host threads, at most one owner per chain at a time. Run raises the kick
// flag and then tries to take the running flag; the winner starts a thread, and a loser relies on
// the current owner to notice the kick. Each pass picks its starting address, walks until a
// command, a closed guard or the idle limit stops it, and saves where it stopped for the next
// pass. Job numbers and mailbox values leave through completion events sent to the attached
// queues. A thread counter lets the test reset wait until no thread touches the shared records.
void spurs_jobchain_handlers_reset();

namespace {

// The separate flag for the event value lets an override of 0 be told apart from no override.
struct chain_switches {
  bool disabled;     // PS3_NO_JOBCHAIN
  u32 delay_ms;      // SPURS_JC_DELAY
  bool d3_set;       // SPURS_EVENT_D3
  u64 d3;
};
env_switch_table<chain_switches> g_switches;

// Numbers are read as decimal; text that does not start with a number gives 0, which for the delay
// means none.
chain_switches read_switches() {
  chain_switches s{};
  s.disabled = env_present("PS3_NO_JOBCHAIN");
  if (const char* d = env_text("SPURS_JC_DELAY")) s.delay_ms = static_cast<u32>(std::strtoul(d, nullptr, 10));
  if (const char* d3 = env_text("SPURS_EVENT_D3")) {
    s.d3_set = true;
    s.d3 = std::strtoull(d3, nullptr, 10);
  }
  return s;
}
const chain_switches& sw() { return g_switches.get(read_switches); }

diag_budget g_job_lines, g_skip_lines, g_carry_lines, g_event_lines;
std::atomic<u32> g_end_count{0};
std::atomic<u32> g_threads{0};

// Compared with the low 7 bits of a command, so a guard command can carry its guard address in the
// bits above.
constexpr u32 CMD_RETURN = 0x77, CMD_ABORT = 0x07, CMD_END = 0x7F, CMD_GUARD = 0x0F;

// Where a pass stopped and why, for the next pass's start.
void stop_at(spurs_jobchain& c, u32 at, u32 return_slot, bool at_command, u64 word) {
  // The saved command word lets the next pass see whether the game has replaced it. It is kept
  // only for a stop at a command; after a closed guard or the idle limit the next pass simply goes
  // on from the resume address.
  c.resume = at;
  c.return_slot = return_slot;
  c.stopped_at_command = at_command ? 1 : 0;
  c.stop_command = at_command ? word : 0;
}

// Step 3: where this pass begins.
u32 pass_start(spurs_jobchain& c, u32 chain, bool first_pass) {
  // The exchange reads and clears the request in one step, so one Shutdown or Join causes one
  // restart.
  const bool restart = c.restart.exchange(0) != 0;
  bool from_entry = restart;
  if (!restart && c.stopped_at_command != 0) {
    const u64 now = spurs_load64(c.resume);
    // A new thread that finds the stopping command unchanged runs the list again from the entry.
    // If the game has overwritten it, say an end turned into a jump, the walk carries on there. A
    // later pass of the same thread never rewinds for this reason and reads the unchanged command
    // again.
    if (first_pass && now == c.stop_command) {
      from_entry = true;
    } else if (now != c.stop_command && g_carry_lines.take(SPURS_JC_SKIP_REPORTS)) {
      std::printf("[cellSpurs] chain 0x%08X: carries on at 0x%08X\n", chain, c.resume);
    }
  }
  if (from_entry) {
    // The return address goes too, since it belongs to the walk being abandoned.
    c.resume = c.entry;
    c.return_slot = 0;
    c.stopped_at_command = 0;
    c.stop_command = 0;
  }
  return c.resume;
}

// Prints the first 48 bytes of the descriptor as three lines of four words.
void log_job(i32 j, u32 desc, u32 binary, u32 size, u32 type) {
  std::printf("[cellSpurs]   job[%d] @0x%08X eaBinary=0x%08X size=%u type=0x%02X hdr:", j, desc, binary, size, type);
  for (u32 line = 0; line < 3; line++) {
    std::printf("\n      +%02X:", line * 16);
    for (u32 w = 0; w < 4; w++) std::printf(" %08X", spurs_load32(desc + line * 16 + w * 4));
  }
  std::printf("\n");
}

// Step 5: one job command.
void run_job(spurs_jobchain& c, u32 chain, u32 desc, i32 j) {
  // Set before the dispatch, so code running inside the job can tell which chain it belongs to.
  spurs_job_set_current_chain(chain);
  // Keeps the low word of the descriptor's first 8 bytes. Its low 3 bits are not part of the
  // address and are masked off below.
  const u32 word = static_cast<u32>(spurs_load64(desc));
  // The size is stored in units of 16 bytes: a halfword of 0x20 means 512 bytes. Widening before
  // the multiply keeps large values whole.
  const u32 size = u32{spurs_load16(desc + 8)} * 16;
  const u32 binary = word & ~7u;
  if (g_job_lines.take(SPURS_JC_JOB_REPORTS)) log_job(j, desc, binary, size, spurs_load8(desc + 44));
  // A binary outside the address range, at null or of zero size is skipped instead of being run.
  if (word <= 0x0FFFFFFF && binary != 0 && size != 0) {
    spurs_job_dispatch(spurs_ptr(word & 0x0FFFFFF8), size, desc, c.desc_size);
  } else if (g_skip_lines.take(SPURS_JC_SKIP_REPORTS)) {
    std::printf("[cellSpurs]   job[%d]: implausible binary (ea=0x%08X size=%u) -- skipped\n", j, binary, size);
  }
  // Sent for a skipped job too, so the job numbers in the events have no gaps.
  spurs_jobchain_job_done(chain, j);
}

// Step 6: true when the guard opened (or has no record); false when it stayed closed.
bool pass_guard(u32 guard_ea) {
  const i32 index = spurs_jobchain_find_guard(guard_ea);
  // With no record there is no count that could ever open the guard, so the walk passes it.
  if (index < 0) return true;
  spurs_guard& g = g_spurs_guards[index];
  // Polls with sleeps, so the thread holds the chain while it waits. The required count is read
  // again each time because Initialize may change it.
  for (u32 sleeps = 0; g.notified.load(std::memory_order_acquire) < g.required.load();) {
    if (sleeps == SPURS_JC_GUARD_SLEEPS) {
      std::printf("[cellSpurs] guard 0x%08X still closed after 20 s -- chain gives up\n", guard_ea);
      return false;
    }
    host_sleep_ms(SPURS_JC_GUARD_SLEEP_MS);
    sleeps++;
  }
  const u32 required = g.required.load();
  // Subtracts only what this pass needed: with 2 required and 3 notified, 1 is left towards the
  // next pass. Storing 0 instead would lose notifications arriving at this moment.
  g.notified.fetch_sub(required, std::memory_order_acq_rel);
  // With 0 required the wait above ends at once for every later pass. An auto-reset guard keeps
  // its count and closes again.
  if (g.auto_reset.load() == 0) g.required.store(0);  // open from now on
  const u32 remaining = g.required.load();
  g.remaining.store(remaining);
  // The guest sees the count for the next pass: 0 for a guard left open, the full count for an
  // auto-reset one.
  vm_store32_hle(guard_ea, remaining);
  return true;
}

// Steps 4 to 10: one pass over the command list from `at`.
void walk(spurs_jobchain& c, u32 chain, u32 at) {
  // Worked on locally and saved through stop_at, so a pass that stops inside a called list can
  // still return from it in the next pass.
  u32 return_slot = c.return_slot;
  i32 j = 0;
  // Counts commands since the last job. Jumps, guards and zero words all add to it.
  u32 k = 0;
  u32 after_last_job = at;
  for (;;) {
    const u64 word = spurs_load64(at);
    const u32 low = static_cast<u32>(word);
    // The default step is one 8-byte command; jump, call and return replace it.
    u32 next = at + 8;
    // A word of zero is no job. It falls through every branch, and the walk moves on to the next
    // command.
    if (word != 0 && (low & 7) == 0) {
      k = 0;
      run_job(c, chain, low, j);
      j++;
      after_last_job = next;
    } else if (word != 0 && (low & 7) == 7) {
      switch (low & 0x7F) {
        case CMD_RETURN:
          // A return with no call to return to ends the pass, just as an end command does.
          if (return_slot == 0) return stop_at(c, at, 0, true, word);
          next = return_slot;
          return_slot = 0;
          break;
        case CMD_ABORT:
          std::printf("[cellSpurs] chain 0x%08X: ABORT\n", chain);
          return stop_at(c, at, return_slot, true, word);
        case CMD_END: {
          const u32 n = g_end_count.fetch_add(1) + 1;
          // The first ends are logged one by one, then only one per period, as a chain kicked
          // every frame would flood the log. The count is shared by all chains.
          if (n < SPURS_JC_END_REPORTS || n % SPURS_JC_END_PERIOD == 0)
            std::printf("[cellSpurs] chain 0x%08X: END after %d job(s) (#%u)\n", chain, j, n);
          // Repeats the last job's number, so its queue gets a second event for the end. A pass
          // that ran no job sends none here.
          if (j != 0) spurs_jobchain_job_done(chain, j - 1);
          return stop_at(c, at, return_slot, true, word);
        }
        case CMD_GUARD:
          // The low 7 bits are the command code, so the guard address is aligned to 128 bytes. A
          // guard that stays closed is saved as the resume point, and the next pass tries it
          // again.
          if (!pass_guard(low & ~0x7Fu)) return stop_at(c, at, return_slot, false, 0);
          break;
        default:
          break;
      }
    } else if (word != 0) {
      switch (low & 7) {
        case 1:
        case 3:
          next = low & ~7u;
          break;
        case 4:
          // A call at 0x1000 saves 0x1008. There is one slot, so a call made inside a called list
          // replaces the outer return address.
          return_slot = at + 8;
          next = low & ~7u;
          break;
        default:
          break;
      }
    }
    // Step 10: a list that runs no job for this long is taken as malformed.
    if (++k > SPURS_JC_MAX_IDLE_COMMANDS) {
      // Resumes just after the last job, or at the pass's start if none ran, so completed jobs are
      // not repeated. This limit is also what ends a list that jumps to itself.
      stop_at(c, after_last_job, return_slot, false, 0);
      std::printf("[cellSpurs] chain 0x%08X: 4096 commands with no job run after %d job(s) -- malformed?\n", chain, j);
      return;
    }
    at = next;
  }
}

}  // namespace

// Sends one event per attached queue from the calling thread. The mailbox value lives in that
// thread's job state, so this has to run on the thread that ran the job.
void spurs_jobchain_job_done(u32 chain, i64 data2) {
  // 1-3.
  const u64 sent2 = data2 < 1 ? 0 : static_cast<u64>(data2);
  const chain_switches& s = sw();
  spurs_job_thread_state& t = host_thread()->spurs_job;
  u32 mbox = 0;
  if (t.posted != 0) {
    mbox = t.posted_mbox;
    // Cleared once read, so a value posted by one job is not sent again with the next event.
    t.posted = 0;
  }
  const u64 data3 = s.d3_set ? s.d3 : (t.job_kind == 0x105 || t.job_kind == 0x106) ? mbox : 0;
  // 4. Under the event-port lock: attach and Finalize change the list.
  host_rwlock* lock = spurs_event_port_lock();
  host_rwlock_lock_shared(lock);
  // A failed send is only logged, and the remaining queues still get the event.
  for (i32 i = 0; i < g_spurs_jobchain_count; i++) {
    const u32 queue = g_spurs_jobchain_queues[i].queue;
    const i32 rc = event_queue_send(queue, 0, chain, sent2, data3);
    if (g_event_lines.take(SPURS_JC_EVENT_REPORTS))
      std::printf("[cellSpurs] chain 0x%08X job %" PRId64 " done -> event queue %u (data2=%" PRIu64 " rc=%d)\n", chain,
                  data2, queue, sent2, rc);
  }
  host_rwlock_unlock_shared(lock);
}

void spurs_jobchain_run(u32 chain, const char* op) {
  // 1-2.
  const bool disabled = sw().disabled;
  const i32 slot = spurs_jobchain_slot(chain);
  if (slot < 0) {
    std::printf("[cellSpurs] %s(jc=0x%08X) -- UNKNOWN chain (no Create seen)\n", op, chain);
    return;
  }
  spurs_jobchain& c = g_spurs_jobchains[slot];
  // 3.
  const u32 runs = c.run_count.fetch_add(1) + 1;
  // Only the first runs after a create are logged with their commands.
  if (runs <= SPURS_JC_CREATE_REPORTS) {
    std::printf("[cellSpurs] %s(jc=0x%08X) run#%u entry=0x%08X\n", op, chain, runs, c.entry);
    if (c.entry >= 1 && c.entry <= 0x0FFFFFFF) spurs_jobchain_dump_commands(op, c.entry);
  }
  // 4.
  if (disabled || c.entry == 0) return;
  // Installed before any chain thread starts, so it is in place when the first job runs.
  g_spu_spurs_hooks.job_ls_snapshot = spurs_job_ls_snapshot;
  // 5.
  c.kick.exchange(1);
  i32 idle = 0;
  if (!c.running.compare_exchange_strong(idle, 1, std::memory_order_acq_rel)) return;  // its thread sees the kick
  // 6.
  g_threads.fetch_add(1);
  host_thread_handle* h = g_spurs_thread_start(spurs_jobchain_main, reinterpret_cast<void*>(static_cast<uintptr_t>(slot)),
                                               SPURS_THREAD_STACK, "spurs jc");
  // Undoes both steps when the thread cannot start; a running flag left at 1 would block each
  // later Run and make Join wait forever.
  if (h == nullptr) {
    g_threads.fetch_sub(1);
    c.running.store(0);
    return;
  }
  host_thread_detach(h);
}

void spurs_jobchain_main(void* arg) {
  // The slot number travels inside the pointer itself, so there is nothing to free.
  const u32 slot = static_cast<u32>(reinterpret_cast<uintptr_t>(arg));
  spurs_jobchain& c = g_spurs_jobchains[slot];
  const u32 chain = c.chain.load(std::memory_order_acquire);
  // 1.
  spurs_set_thread_name("spurs jc %d", static_cast<int>(slot));
  if (const u32 delay = sw().delay_ms) host_sleep_ms(delay);
  // 2.
  const u8 mask = c.priority_mask.load();
  // A mask of 0x0C gives index 2, and an empty mask gives 0. Testing for an empty mask first keeps
  // the search from running past the last bit.
  i32 index = 0;
  while (mask != 0 && (mask & (1u << index)) == 0) index++;
  spurs_job_set_spu_index(index);
  // 3-11.
  for (bool first = true;; first = false) {
    // Cleared before the list is read, so a kick that arrives during the walk survives and causes
    // another pass.
    c.kick.exchange(0);
    walk(c, chain, pass_start(c, chain, first));
    c.running.exchange(0, std::memory_order_acq_rel);
    // Checked only after the running flag is released. With a kick pending, this thread and a new
    // Run may both try for the flag, and the exchange below lets one of them win.
    if (c.kick.load() == 0) break;
    i32 idle = 0;
    if (!c.running.compare_exchange_strong(idle, 1, std::memory_order_acq_rel)) break;  // another thread owns it
  }
  // 12.
  spurs_jobchain_job_done(chain, -1);
  spurs_job_thread_release();
  // The last step, with release order: once the test reset reads 0, this thread has finished with
  // the shared records.
  g_threads.fetch_sub(1, std::memory_order_release);
}

u32 spurs_jobchain_threads_alive() { return g_threads.load(std::memory_order_acquire); }

void spurs_jobchain_reset_for_tests() {
  // Drops pending kicks first, so each thread can end after its current pass. The records are
  // cleared only after the wait, because a live thread still uses them.
  for (spurs_jobchain& c : g_spurs_jobchains) c.kick.store(0);
  while (g_threads.load(std::memory_order_acquire) != 0) host_sleep_ms(1);
  spurs_jobchain_handlers_reset();
  for (diag_budget* b : {&g_job_lines, &g_skip_lines, &g_carry_lines, &g_event_lines}) b->seen.store(0);
  g_end_count.store(0);
  g_switches.reset();
  spurs_job_reset_for_tests();
}
