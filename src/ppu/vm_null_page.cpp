// The null-page policy (reports, dropped stores, the null sweep) and the
// out-of-bound report of the slow paths.
#include "host/host.h"
#include <cstdio>

#include "ppu/env_switch.h"
#include "ppu/ftab.h"
#include "ppu/ppu_diag.h"
#include "ppu/vm.h"

namespace {

// Decides what happens to guest accesses in the null page and beyond the memory bound. Reads are
// reported and go ahead, while null-page stores are dropped unless switched off. With the sweep
// on, a dropped store records its thread and address and raises vm_null_sweep_active; the slow
// paths then pass later stores to vm_null_sweep, which drops those that follow closely until one
// lands farther away. All threads share one sweep and one set of report budgets.
struct null_switches {
  bool read_report;  // PS3_NULL_READ (default on)
  bool read_stack;   // PS3_NULL_READ_STACK
  bool write_drop;   // PS3_NULL_WRITE (default on: drop)
  bool sweep;        // PS3_NULL_SWEEP
};
env_switch_table<null_switches> g_switches;

const null_switches& switches() {
  return g_switches.get([] {
    null_switches sw{};
    sw.read_report = env_flag("PS3_NULL_READ", true);
    sw.read_stack = env_flag("PS3_NULL_READ_STACK", false);
    sw.write_drop = env_flag("PS3_NULL_WRITE", true);
    sw.sweep = env_present("PS3_NULL_SWEEP");
    return sw;
  });
}

// Report budgets and the sweep state: plain in intent, atomic so that concurrent
// slow paths stay well defined.
diag_budget g_null_reads;
diag_budget g_null_writes;
diag_budget g_oob;
std::atomic<u32> g_read_stack_fns[VM_NULL_READ_STACKS];
std::atomic<u32> g_read_stack_count{0};
// Starts at a value meant to equal no function address, so the first dropped store that is
// reported also gets its stack dump.
std::atomic<u32> g_last_dumped_fn{0xFFFFFFFF};
std::atomic<u64> g_sweep_tid{0};
std::atomic<u32> g_sweep_high{0};
std::atomic<u32> g_sweep_end_said{0};

u64 current_tid() {
  // A thread without a guest context answers 0, the same value as the cleared g_sweep_tid;
  // vm_null_sweep therefore tests the context separately.
  ppu_context* c = host_thread()->current_ctx;
  return c ? c->thread_id : 0;
}

// The flag is a plain variable that the store paths read on other threads, so it is accessed
// through atomic_ref on both sides.
void set_sweep_active(u32 v) { std::atomic_ref<u32>(vm_null_sweep_active).store(v, std::memory_order_relaxed); }

}  // namespace

bool vm_oob_report(u32 ea, u32 width, const void* ra) {
  (void)ra;
  u32 n = g_oob.next();
  if (n < VM_OOB_REPORTS) {
    std::fprintf(stderr, "[vm] OOB access 0x%08X (+%u)\n", ea, width);
    // Only the first few reports carry a backtrace; the rest are a single line.
    if (n < VM_OOB_TRACES) {
      void* frames[HOST_BACKTRACE_MAX];
      int count = host_backtrace(frames, HOST_BACKTRACE_MAX, 0);
      std::uintptr_t base = host_module_base();
      std::size_t size = host_module_size();
      for (int i = 0; i < count; ++i) {
        auto a = reinterpret_cast<std::uintptr_t>(frames[i]);
        // Skips frames outside the program's own module. Testing a < base first keeps the
        // subtraction from wrapping: with base 0x1000 and size 0x500, 0x1200 prints as rva 0x200
        // and 0x1500 is skipped.
        if (a < base || a - base >= size) continue;
        std::fprintf(stderr, "[vm-oob]   #%-2u rva=0x%llX\n", static_cast<unsigned>(i),
                     static_cast<unsigned long long>(a - base));
      }
    }
  }
  return true;
}

void vm_null_read(u32 ea, u32 width_bits, const void* ra) {
  const null_switches& sw = switches();
  if (!sw.read_report) return;
  u32 fn = 0;
  bool fn_known = false;
  u32 n = g_null_reads.next();
  if (n < VM_NULL_READ_REPORTS) {
    fn = ppu_diag_guest_fn(ra);
    fn_known = true;
    std::fprintf(stderr, "[null-read] guest read%u from 0x%08X (NULL+0x%X) by guest-fn=0x%08X%s\n", width_bits, ea, ea,
                 fn, n + 1 == VM_NULL_READ_REPORTS ? "  [further NULL reads not reported]" : "");
    std::fflush(stderr);
  }
  // Stacks have their own limit, apart from the report budget, and each function gets one dump.
  // The cheap count test comes first, so the function lookup stops once the slots are used up.
  if (sw.read_stack && g_read_stack_count.load(std::memory_order_relaxed) < VM_NULL_READ_STACKS) {
    if (!fn_known) fn = ppu_diag_guest_fn(ra);
    u32 have = g_read_stack_count.load(std::memory_order_acquire);
    for (u32 i = 0; i < have && i < VM_NULL_READ_STACKS; ++i) {
      if (g_read_stack_fns[i].load(std::memory_order_relaxed) == fn) return;
    }
    u32 slot = g_read_stack_count.fetch_add(1, std::memory_order_acq_rel);
    // Threads racing here can push the count past the array size, so the slot is checked again
    // before it is used; the scan above has the same limit.
    if (slot < VM_NULL_READ_STACKS) {
      g_read_stack_fns[slot].store(fn, std::memory_order_relaxed);
      ppu_guest_stack_dump(host_thread()->current_ctx, "null-read");
      std::fflush(stderr);
    }
  }
}

bool vm_null_write(u32 ea, u32 width_bits, u64 value, const void* ra) {
  const null_switches& sw = switches();
  if (!sw.write_drop) return false;
  if (sw.sweep) {
    // Each store into the null page restarts the sweep at its own address, even a lower one, and
    // makes the storing thread its owner.
    g_sweep_high.store(ea, std::memory_order_relaxed);
    g_sweep_tid.store(current_tid(), std::memory_order_relaxed);
    set_sweep_active(1);
  }
  u32 n = g_null_writes.next();
  if (n < VM_NULL_WRITE_REPORTS) {
    u32 fn = ppu_diag_guest_fn(ra);
    // For 64 bits the high half is shown, which is the word that belongs at ea in big-endian
    // order: 0x0000000100000002 prints as 0x1.
    u32 shown = width_bits == 64 ? static_cast<u32>(value >> 32) : static_cast<u32>(value);
    std::fprintf(stderr, "[null-write] guest wrote%u 0x%X to 0x%08X (NULL+0x%X) by guest-fn=0x%08X -- DROPPED\n",
                 width_bits, shown, ea, ea, fn);
    // Stores in a row from one function dump the stack once; when two functions alternate, each
    // change dumps again.
    if (g_last_dumped_fn.exchange(fn, std::memory_order_relaxed) != fn) {
      ppu_guest_stack_dump(host_thread()->current_ctx, "nw");
    }
    std::fflush(stderr);
  } else if (n == VM_NULL_WRITE_REPORTS) {
    std::fprintf(stderr, "[null-write] further stores into the null page are dropped without a word\n");
    std::fflush(stderr);
  }
  return true;
}

bool vm_null_sweep(u32 ea) {
  // Stores of other threads pass through and leave the sweep running.
  if (current_tid() != g_sweep_tid.load(std::memory_order_relaxed) || host_thread()->current_ctx == nullptr) {
    return false;
  }
  u32 high = g_sweep_high.load(std::memory_order_relaxed);
  u32 dist = ea > high ? ea - high : high - ea;
  // With high at 0xFF0, a store to 0x1000 is 0x10 away; if that is within reach it is dropped and
  // high moves to 0x1000. A store below high within the same reach is dropped too, but high stays.
  if (dist <= VM_NULL_SWEEP_REACH) {
    if (ea > high) g_sweep_high.store(ea, std::memory_order_relaxed);
    return true;
  }
  set_sweep_active(0);
  if (g_sweep_end_said.exchange(1, std::memory_order_relaxed) == 0) {
    std::fprintf(stderr, "[null-write] sweep contained, ended at 0x%08X\n", high);
    std::fflush(stderr);
  }
  return false;
}

void vm_null_policy_reset() {
  g_switches.reset();
  g_null_reads.seen.store(0);
  g_null_writes.seen.store(0);
  g_oob.seen.store(0);
  // Clearing the count is enough, because slots at or above it are not read.
  g_read_stack_count.store(0);
  g_last_dumped_fn.store(0xFFFFFFFF);
  g_sweep_tid.store(0);
  g_sweep_high.store(0);
  g_sweep_end_said.store(0);
  set_sweep_active(0);
}
