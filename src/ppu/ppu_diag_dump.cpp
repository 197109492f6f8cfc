// The dumps of the guest's state: the guest-state block of a context, the chains of
// translated functions on the host stack, and the names of host return addresses.
// Each line is composed in a bounded buffer and written with one call.
#include "host/host.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include "guest_endian.h"
#include "ppu/ftab.h"
#include "ppu/guest_tables.h"
#include "ppu/ppu_diag.h"
#include "ppu/ppu_diag_line.h"
#include "ppu/vm.h"

namespace {

// Prints where a thread is in translated code, from two sources. Host stack frames are mapped by
// host_frame_name to the translated function near them, within a distance limit that each dump
// chooses. Guest memory is read as big-endian words by word_at, and ppu_guest_stack_dump names the
// words that look like code addresses through a sorted index shared by all threads. word_at checks
// nothing, so its caller must make sure that guest memory is reserved.
u32 word_at(u32 ea) { return be_load32(vm_ptr(ea)); }

// The guest function addresses of the generated table, sorted, built once per table
// (tests may register another): naming a word is then one binary search.
struct guest_fn_index {
  const ppu_guest_function_row* table = nullptr;
  u64 count = 0;
  std::vector<u32> sorted;
};
std::mutex g_index_lock;
// Shared ownership lets a dump keep the index it is searching while another thread swaps in a new
// one.
std::shared_ptr<const guest_fn_index> g_index;

std::shared_ptr<const guest_fn_index> guest_fn_names() {
  const ppu_guest_function_row* rows = ppu_guest_table();
  u64 n = ppu_guest_table_count();
  std::lock_guard<std::mutex> lock(g_index_lock);
  // The row pointer and the count together are the cache key; rows edited in place under the same
  // key would not be noticed.
  if (g_index == nullptr || g_index->table != rows || g_index->count != n) {
    auto index = std::make_shared<guest_fn_index>();
    index->table = rows;
    index->count = n;
    index->sorted.reserve(static_cast<std::size_t>(n));
    for (u64 i = 0; rows != nullptr && i < n; ++i) index->sorted.push_back(static_cast<u32>(rows[i].guest_addr));
    std::sort(index->sorted.begin(), index->sorted.end());
    g_index = std::move(index);
  }
  return g_index;
}

// The greatest guest function not above addr; false when none is.
bool guest_fn_below(const guest_fn_index& index, u32 addr, u32* fn) {
  // upper_bound finds the first entry above addr, so the one before it is the answer: with entries
  // 0x10000 and 0x10200, address 0x101FF yields 0x10000 and 0xFFFF yields none. No upper limit
  // applies, so the caller must judge the distance.
  auto it = std::upper_bound(index.sorted.begin(), index.sorted.end(), addr);
  if (it == index.sorted.begin()) return false;
  *fn = *(it - 1);
  return true;
}

// The translated function holding a host address, within `reach` bytes of its entry.
bool host_frame_name(void* frame, u64 reach, u32* guest, u64* dist) {
  return ppu_ftab_nearest(reinterpret_cast<std::uintptr_t>(frame), guest, dist) && *dist <= reach;
}

}  // namespace

u32 ppu_diag_guest_fn(const void* ra) { return ppu_guest_fn_of_host_ra(reinterpret_cast<std::uintptr_t>(ra)); }

void ppu_host_rva_line(const char* prefix, int max_frames) {
  void* frames[HOST_BACKTRACE_MAX];
  int n = host_backtrace(frames, max_frames < HOST_BACKTRACE_MAX ? max_frames : HOST_BACKTRACE_MAX, 1);
  std::uintptr_t base = host_module_base();
  diag_line<DIAG_HOSTBT_LINE> line;
  line.add("%s", prefix);
  for (int i = 0; i < n; ++i) {
    // Subtracting the module base makes the offsets comparable between runs that load the module
    // at different addresses.
    line.add(" %llX", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(frames[i]) - base));
  }
  line.emit();
}

void ppu_chain_dump(const char* tag) {
  void* frames[DIAG_CHAIN_FRAMES];
  int n = host_backtrace(frames, DIAG_CHAIN_FRAMES, 1);
  diag_line<DIAG_HOSTBT_LINE> line;
  line.add("[CHAIN:%s]", tag ? tag : "?");
  for (int i = 0; i < n; ++i) {
    u32 guest = 0;
    u64 dist = 0;
    if (host_frame_name(frames[i], DIAG_CHAIN_REACH, &guest, &dist)) line.add(" %08X", guest);
  }
  line.emit();
}

void ppu_func_name_of_host_ra(char* text, std::size_t size) {
  if (text == nullptr || size == 0) return;
  void* frames[DIAG_NAME_FRAMES];
  int n = host_backtrace(frames, DIAG_NAME_FRAMES, 0);
  for (int i = 0; i < n; ++i) {
    u32 guest = 0;
    u64 dist = 0;
    if (host_frame_name(frames[i], DIAG_NAME_REACH, &guest, &dist)) {
      std::snprintf(text, size, "func_%08X+0x%llX", guest, static_cast<unsigned long long>(dist));
      return;
    }
  }
  std::snprintf(text, size, "?");
}

void host_backtrace_dump(const char* tag) {
  void* frames[DIAG_HOSTBT_FRAMES];
  int n = host_backtrace(frames, DIAG_HOSTBT_FRAMES, 1);
  diag_line<DIAG_HOSTBT_LINE> line;
  line.add("[HOSTBT %s]", tag ? tag : "?");
  for (int i = 0; i < n; ++i) {
    u32 guest = 0;
    u64 dist = 0;
    if (host_frame_name(frames[i], DIAG_HOSTBT_REACH, &guest, &dist)) {
      line.add(" %08X+%llX", guest, static_cast<unsigned long long>(dist));
    }
  }
  line.emit();
  std::fflush(stderr);
}

void ppu_guest_callstack_dump(const char* tag) {
  const char* t = tag ? tag : "?";
  void* frames[DIAG_GCS_FRAMES];
  int n = host_backtrace(frames, DIAG_GCS_FRAMES, 1);
  std::uintptr_t base = host_module_base();
  diag_line<DIAG_GCS_LINE> rva;
  rva.add("[GCS:%s] host rva:", t);
  for (int i = 0; i < n; ++i) {
    auto off = static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(frames[i]) - base);
    u32 guest = 0;
    u64 dist = 0;
    if (host_frame_name(frames[i], DIAG_GCS_REACH, &guest, &dist)) {
      rva.add(" %llX(f_%08X)", off, guest);
    } else {
      rva.add(" %llX", off);
    }
  }
  rva.emit();
  diag_line<DIAG_GCS_LINE> named;
  named.add("[GCS:%s] host-bt->guest:", t);
  u32 last = 0;
  bool any = false;
  for (int i = 0; i < n; ++i) {
    u32 guest = 0;
    u64 dist = 0;
    if (!host_frame_name(frames[i], DIAG_GCS_REACH, &guest, &dist)) continue;
    // Only the last named function is compared, and untranslated frames in between do not reset
    // it: A, host, A, B, A prints A, B, A.
    if (any && guest == last) continue;  // a function repeated in a row is named once
    named.add(" func_%08X+0x%llX", guest, static_cast<unsigned long long>(dist));
    last = guest;
    any = true;
  }
  named.emit();
  std::fflush(stderr);
}

void ppu_guest_stack_dump(const ppu_context* c, const char* tag) {
  if (c == nullptr || vm_base == nullptr) return;
  const char* t = tag ? tag : "?";
  const u64* r = c->gpr;
  std::fprintf(stderr,
               "[GSTACK:%s] sp=0x%08X cia=0x%08X lr=0x%08X r3=0x%08X r4=0x%08X r5=0x%08X r28=0x%08X r29=0x%08X "
               "r31=0x%08X r30=0x%08X r13=0x%08X tid=%u\n",
               t, lo32(r[1]), lo32(c->cia), lo32(c->lr), lo32(r[3]), lo32(r[4]), lo32(r[5]), lo32(r[28]),
               lo32(r[29]), lo32(r[31]), lo32(r[30]), lo32(r[13]), lo32(c->thread_id));
  for (int row = 0; row < 4; ++row) {
    diag_line<96> regs;
    regs.add("      r%-2d:", row * 8);
    for (int i = 0; i < 8; ++i) regs.add(" %08X", lo32(r[row * 8 + i]));
    regs.emit();
  }
  u32 sp = lo32(r[1]);
  // Room for a 13-character prefix and nine characters per word, so this line is never cut.
  diag_line<16 + 9 * DIAG_STACK_WORDS> raw;
  raw.add("      rawstk:");
  for (int i = 0; i < DIAG_STACK_WORDS; ++i) raw.add(" %08X", word_at(sp + 4u * static_cast<u32>(i)));
  raw.emit();
  for (u32 obj : {0x40003450u, 0x40003E80u}) {
    u32 table = word_at(obj + 12);
    std::fprintf(stderr, "      ARG[0x%08X] vtbl=0x%08X -> method code=0x%08X toc=0x%08X (worker body?)\n", obj, table,
                 word_at(table), word_at(table + 4));
  }
  std::shared_ptr<const guest_fn_index> names = guest_fn_names();
  u32 top = ppu_code_top();
  diag_line<DIAG_CHAIN_LINE> chain;
  chain.add("[GSTACK:%s] chain:", t);
  u32 frame = sp;
  for (int i = 0; i < DIAG_BACKCHAIN_FRAMES; ++i) {
    // The back chain and the saved link register are 64-bit big-endian slots at offsets 0 and 16,
    // so their low halves are at 4 and 20: a caller frame at 0xD0000180 has its return address
    // read from 0xD0000194.
    u32 next = word_at(frame + 4);
    // The stack grows down, so a caller's frame must lie higher. Stopping otherwise ends the walk
    // at a null link and keeps a damaged chain from looping.
    if (next <= frame) break;
    u32 lr = word_at(next + 20);
    // A word outside the code range is left out, but the walk goes on. One in range but below the
    // first function is printed bare.
    if (lr > 0xFFFF && lr < top) {
      u32 fn = 0;
      if (guest_fn_below(*names, lr, &fn)) {
        chain.add(" func_%08X+0x%X", fn, lr - fn);
      } else {
        chain.add(" 0x%08X", lr);
      }
    }
    frame = next;
  }
  chain.emit();
  diag_line<DIAG_SCAN_LINE> scan;
  scan.add("[GSTACK:%s] sp=0x%08X:", t, sp);
  u32 prev = 0;
  // Scans raw words without following the chain, so it can still show callers when the chain is
  // broken; stale return addresses may appear as well.
  for (int i = 0; i < DIAG_STACK_SCAN_WORDS && !scan.full; ++i) {
    u32 w = word_at(sp + 4u * static_cast<u32>(i));
    u32 fn = 0;
    // An offset of at least 1 drops words equal to a function's entry, since a return address
    // follows a call: with an entry at 0x10200, the word 0x10200 is skipped and 0x10208 prints as
    // +0x8. guest_fn_below must come before the offset tests because it sets fn.
    if (w > 0xFFFF && w < top && w != prev && guest_fn_below(*names, w, &fn) && w - fn >= 1 &&
        w - fn <= DIAG_STACK_SCAN_REACH) {
      scan.add(" func_%08X+0x%X", fn, w - fn);
      prev = w;
    }
  }
  scan.emit();
}
