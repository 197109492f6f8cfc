// The eight memory slow paths of translated code, with their order of checks:
// bound, diagnostics, null page, raw-SPU registers, GCM words, the store protocol and
// the spin detector.
#include "host/host.h"
#include <cstdio>

#include "guest_endian.h"
#include "ppu/env_switch.h"
#include "ppu/ppu_diag.h"
#include "ppu/store_protocol.h"
#include "ppu/vm.h"

namespace {

// Carries out guest memory accesses that did not take the inline fast path. A read goes through
// checks that may answer for it or only report, then loads big-endian memory and feeds a
// per-thread spin detector. A store takes a short route when one combined test finds nothing
// special; otherwise slow_write_checked runs each step in a fixed order and may drop it. The
// exported functions capture their return address so that reports can name the guest code
// responsible.
struct slow_switches {
  bool refpoll;        // GCM_REFPOLL (default on)
  u32 spinbt;          // PPU_SPINBT address
  bool spinbt_on;
};
env_switch_table<slow_switches> g_switches;

const slow_switches& switches() {
  return g_switches.get([] {
    slow_switches sw{};
    sw.refpoll = env_flag("GCM_REFPOLL", true);
    sw.spinbt_on = env_present("PPU_SPINBT");
    sw.spinbt = static_cast<u32>(env_u64("PPU_SPINBT", 0, 0));
    return sw;
  });
}

bool in_raw_spu_registers(u32 ea) {
  // The mask test leaves out the first part of each window, which stays ordinary guest memory.
  return ea >= VM_RAW_SPU_BASE && ea < VM_RAW_SPU_END && (ea & VM_RAW_SPU_REG_MASK) != 0;
}

// Converts from the guest's big-endian order and checks nothing, so the bound test must come
// before it.
template <typename T>
T load_be(u32 ea) {
  const u8* p = vm_ptr(ea);
  if constexpr (sizeof(T) == 1) return be_load8(p);
  else if constexpr (sizeof(T) == 2) return be_load16(p);
  else if constexpr (sizeof(T) == 4) return be_load32(p);
  else return be_load64(p);
}

constexpr int width_index(std::size_t n) { return n == 1 ? 0 : n == 2 ? 1 : n == 4 ? 2 : 3; }

template <typename T>
VM_FORCEINLINE T slow_read(u32 ea, const void* ra) {
  constexpr u32 n = sizeof(T);
  u32 bound = vm_bound;
  // The sum is made in 64 bits: a 4-byte read at 0xFFFFFFFE ends at 0x100000002 and is caught,
  // while a 32-bit sum would wrap to 2 and pass. A bound of 0 turns the check off.
  if (VM_UNLIKELY(bound != 0 && static_cast<u64>(ea) + n > bound)) {
    vm_oob_report(ea, n, ra);
    return 0;
  }
  // Only reports; the load below still happens. 16-bit reads are left out of the report.
  if (n != 2 && VM_UNLIKELY(ea <= 0xFFFF)) vm_null_read(ea, n * 8, ra);
  if constexpr (n == 4) {
    if (VM_UNLIKELY(in_raw_spu_registers(ea)) && g_vm_side_hooks.raw_spu_mmio_read) {
      u32 v = 0;
      if (g_vm_side_hooks.raw_spu_mmio_read(ea, &v) != 0) return v;
    }
  }
  // Every memory diagnostic turns a fast path off; the write-side ones (the truncation
  // tracker's read-back) watch reads too.
  bool diag = VM_UNLIKELY((vm_read_fast & vm_write_fast) == 0);
  if constexpr (n == 1 || n == 4) {
    if (diag) {
      const ppu_diag_switches& d = ppu_diag();
      // A forced value returns at once, so such a read skips the GCM poll, the read watch and the
      // spin detector.
      if (d.force_read_on && ea == d.force_read_addr) return static_cast<T>(d.force_read_val);
    }
  }
  if constexpr (n == 4) {
    if (VM_UNLIKELY(ea == gcm_driver_area_base + VM_GCM_REF_OFFSET) && g_vm_side_hooks.gcm_ref_on_poll &&
        switches().refpoll) {
      g_vm_side_hooks.gcm_ref_on_poll();
    }
  }
  T value = load_be<T>(ea);
  if (diag) {
    if constexpr (n == 8) {
      vm_read_watch64(ea, value, ra);
    } else {
      vm_read_watch(ea, n, static_cast<u32>(value), ra);
    }
  }
  host_thread_state* s = host_thread();
  host_hot_read& h = s->hot_read[width_index(n)];
  // The first read of an address sets repeat to 0, the second makes it 1, and the note comes when
  // it reaches VM_SPIN_READS. Counting then restarts, so a lasting spin is reported again and
  // again. Each width has its own record, and a read of another address at that width ends the
  // run.
  if (h.last_addr == ea) {
    if (VM_UNLIKELY(++h.repeat >= VM_SPIN_READS)) {
      h.repeat = 0;
      vm_hot_read_note(s, width_index(n), ea, ra);
    }
  } else {
    h.last_addr = ea;
    h.repeat = 0;
  }
  return value;
}

// Every step of a slow store, in order: write watch, bound, null page and sweep, the
// truncation tracker, the store under the store protocol, then the GCM put kick and
// the raw-SPU register write.
template <typename T>
VM_NOINLINE void slow_write_checked(u32 ea, T value, const void* ra) {
  constexpr u32 n = sizeof(T);
  const ppu_diag_switches& d = ppu_diag();
  // The watch comes before the bound and null-page checks, so it also sees stores that are dropped
  // afterwards.
  if (spu_atom_watch_ea != 0 || d.write_watch_any != 0) {
    if constexpr (n == 8) {
      // Split as it lies in big-endian memory: 0x1122334455667788 at 0x1000 is watched as
      // 0x11223344 at 0x1000 and 0x55667788 at 0x1004.
      vm_write_watch(ea, static_cast<u32>(static_cast<u64>(value) >> 32), 4, ra);
      vm_write_watch(ea + 4, static_cast<u32>(value), 4, ra);
    } else {
      vm_write_watch(ea, static_cast<u32>(value), n, ra);
    }
  }
  u32 bound = vm_bound;
  if (bound != 0 && static_cast<u64>(ea) + n > bound) {
    vm_oob_report(ea, n, ra);
    return;
  }
  // A store into the null page can start a sweep but is not tested against one; only stores above
  // the page are.
  if (ea < VM_NULL_DROP_END) {
    if (vm_null_write(ea, n * 8, static_cast<u64>(value), ra)) return;
  } else if (std::atomic_ref<u32>(vm_null_sweep_active).load(std::memory_order_relaxed) != 0) {
    if (vm_null_sweep(ea)) return;
  }
  if constexpr (n == 1 || n == 4) {
    if (d.pt_on) vm_trunc_track_store(ea, static_cast<u32>(value), n);
  }
  // Must precede the two hooks below, which expect the new value to be in guest memory already.
  vm_store_guest_locked<T>(ea, value);
  if constexpr (n == 4) {
    if (ea == gcm_driver_area_base + VM_GCM_PUT_OFFSET && g_vm_side_hooks.gcm_put_on_store) {
      g_vm_side_hooks.gcm_put_on_store();
    }
    if (in_raw_spu_registers(ea) && g_vm_side_hooks.raw_spu_mmio_write) g_vm_side_hooks.raw_spu_mmio_write(ea, value, 4);
  }
}

template <typename T>
VM_FORCEINLINE void slow_write(u32 ea, T value, const void* ra) {
  // One test covers every step with an effect (watch, bound, null page, sweep, watched
  // line, GCM put word, raw-SPU registers); what remains is the plain store.
  u32 rare = spu_atom_watch_ea | vm_bound | g_ppu_write_watch_gate.load(std::memory_order_relaxed) |
             std::atomic_ref<u32>(vm_null_sweep_active).load(std::memory_order_relaxed);
  bool special = rare != 0 || ea < VM_NULL_DROP_END || spu_line_is_watched(ea);
  if constexpr (sizeof(T) == 4) {
    // One unsigned comparison tests both ends: for ea 0x10000000 and the base 0xE0000000 the
    // difference wraps to 0x30000000, far above the range's size. The whole range takes the
    // checked path, where in_raw_spu_registers narrows it down.
    special = special || ea == gcm_driver_area_base + VM_GCM_PUT_OFFSET || ea - VM_RAW_SPU_BASE < VM_RAW_SPU_END - VM_RAW_SPU_BASE;
  }
  if (VM_UNLIKELY(special)) {
    slow_write_checked<T>(ea, value, ra);
    return;
  }
  // Any new step with an effect in slow_write_checked must also be covered by the test above, or
  // stores that reach this point will miss it.
  u8* p = vm_base + ea;
  if constexpr (sizeof(T) == 1) be_store8(p, value);
  else if constexpr (sizeof(T) == 2) be_store16(p, value);
  else if constexpr (sizeof(T) == 4) be_store32(p, value);
  else be_store64(p, value);
}

}  // namespace

// slow_read and slow_write are forced inline, so the return address taken in these eight functions
// is that of their caller. They must stay out of line themselves, or it would name some outer
// frame.
VM_NOINLINE u8 vm_read8(u32 ea) { return slow_read<u8>(ea, VM_RETURN_ADDRESS()); }
VM_NOINLINE u16 vm_read16(u32 ea) { return slow_read<u16>(ea, VM_RETURN_ADDRESS()); }
VM_NOINLINE u32 vm_read32(u32 ea) { return slow_read<u32>(ea, VM_RETURN_ADDRESS()); }
VM_NOINLINE u64 vm_read64(u32 ea) { return slow_read<u64>(ea, VM_RETURN_ADDRESS()); }
VM_NOINLINE void vm_write8(u32 ea, u8 value) { slow_write<u8>(ea, value, VM_RETURN_ADDRESS()); }
VM_NOINLINE void vm_write16(u32 ea, u16 value) { slow_write<u16>(ea, value, VM_RETURN_ADDRESS()); }
VM_NOINLINE void vm_write32(u32 ea, u32 value) { slow_write<u32>(ea, value, VM_RETURN_ADDRESS()); }
VM_NOINLINE void vm_write64(u32 ea, u64 value) { slow_write<u64>(ea, value, VM_RETURN_ADDRESS()); }

// Loads memory directly instead of through vm_read, so a report neither feeds the spin detector
// nor sets off the read diagnostics.
void vm_hot_read_note(host_thread_state* s, int width_index, u32 ea, const void* ra) {
  const slow_switches& sw = switches();
  switch (width_index) {
    case 0:
      std::fprintf(stderr, "[HOTREAD8] spinning on 0x%08X val=0x%02X tid=%lu guest-fn=0x%08X\n", ea,
                   be_load8(vm_ptr(ea)), static_cast<unsigned long>(host_thread_id()), ppu_diag_guest_fn(ra));
      break;
    case 1:
      std::fprintf(stderr, "[HOTREAD16] spinning on 0x%08X\n", ea);
      break;
    case 2: {
      u32 gcm = gcm_driver_area_base;
      // Any address in the same 4 KiB page as the put word counts as a GCM control spin, and all
      // three control words are shown together.
      if ((ea & ~0xFFFu) == ((gcm + VM_GCM_PUT_OFFSET) & ~0xFFFu)) {
        std::fprintf(stderr, "[HOTREAD] GCM control spin: put=0x%08X get=0x%08X ref=0x%08X (addr 0x%08X)\n",
                     be_load32(vm_ptr(gcm + 0x2000)), be_load32(vm_ptr(gcm + 0x2004)), be_load32(vm_ptr(gcm + 0x2008)),
                     ea);
      } else {
        // The context may be null on a thread that is not running guest code; cia and lr are then
        // printed as 0.
        ppu_context* c = s->current_ctx;
        std::fprintf(stderr, "[HOTREAD] spinning on 0x%08X (=0x%08X) guest cia=0x%08X lr=0x%08X\n", ea,
                     be_load32(vm_ptr(ea)), c ? static_cast<u32>(c->cia) : 0u, c ? static_cast<u32>(c->lr) : 0u);
      }
      // PPU_SPINBT adds a host backtrace for one chosen address; only 32-bit and 64-bit reads
      // honour it.
      if (sw.spinbt_on && ea == sw.spinbt) {
        char prefix[48];
        std::snprintf(prefix, sizeof prefix, "[SPINBT32 0x%08X] rva:", ea);
        ppu_host_rva_line(prefix, 32);
      }
      break;
    }
    default:
      std::fprintf(stderr, "[HOTREAD64] spinning on 0x%08X (=0x%016llX) guest-fn=0x%08X\n", ea,
                   static_cast<unsigned long long>(be_load64(vm_ptr(ea))), ppu_diag_guest_fn(ra));
      if (sw.spinbt_on && ea == sw.spinbt) {
        char prefix[48];
        std::snprintf(prefix, sizeof prefix, "[SPINBT 0x%08X] rva:", ea);
        ppu_host_rva_line(prefix, 32);
      }
      break;
  }
}

void vm_policy_reset() {
  // This is the table of this file alone; the null-page code keeps its own and resets it in the
  // call below.
  g_switches.reset();
  vm_null_policy_reset();
}
