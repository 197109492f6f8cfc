// The memory mapper: address regions (330) handed out upward from MMAPPER_BASE around
// the heap, audio and virtual-memory windows, mappings of memory ids into a region
// (337), memory ids (the firmware's allocate calls), shared memory (332, 334) and plain
// mapper memory (341).
#include <atomic>
#include <cstdio>
#include <cstring>

#include "guest_endian.h"
#include "lv2/sys_memory.h"
#include "lv2/sys_memory_internal.h"
#include "ppu/env_switch.h"
#include "ppu/ppu_diag.h"
#include "ppu/store_protocol.h"
#include "ppu/vm.h"

namespace {

std::atomic<u32> g_next_mem_id{MMAPPER_IDS_FIRST};
std::atomic<u32> g_mem_id_sizes[MMAPPER_IDS_SIZED];
diag_budget g_mmapper_alloc_reports;

u64 round_up(u64 v, u64 a) { return (v + a - 1) & ~(a - 1); }
bool power_of_two(u64 v) { return v != 0 && (v & (v - 1)) == 0; }

// The next search point for [s, e): the furthest end of the windows and segments the
// candidate overlaps, s when it overlaps none.
u64 next_mapper_point(u64 s, u64 e) {
  u64 next = memory_layout_end(s, e);
  struct window {
    u64 start, end;
  };
  const u64 gcm = gcm_driver_area_base;
  const window skipped[] = {
      {MMAPPER_HEAP_WINDOW, MMAPPER_HEAP_WINDOW_END},
      {MMAPPER_HEAP_WINDOW_END, MMAPPER_AUDIO_WINDOW_END},
      {VM_AREA_BASE, VM_AREA_END},
      {gcm, gcm + MEM_GCM_AREA_SIZE},
  };
  for (const window& w : skipped)
    if (s < w.end && e > w.start && w.end > next) next = w.end;
  return next;
}

// sys_mmapper_alloc_aligned: n bytes on an a boundary from the cursor, committed (not
// zeroed); 0 on failure. Called with the memory lock held.
u32 sys_mmapper_alloc_aligned(u64 n, u64 a) {
  if (!power_of_two(a) || n == 0) return 0;
  n = round_up(n, a);
  u64 point = g_memory.mmapper_cursor;
  u64 s = 0;
  for (;;) {
    s = round_up(point, a);
    point = next_mapper_point(s, s + n);
    if (point == s) break;
  }
  if (s + n > MMAPPER_END || vm_base == nullptr) return 0;
  if (!memory_commit(static_cast<u32>(s), round_up(n, SHARED_MEMORY_GRAIN))) return 0;
  g_memory.mmapper_cursor = static_cast<u32>(s + n);
  return static_cast<u32>(s);
}

u32 take_mem_id(u64 size) {
  const u32 id = g_next_mem_id.fetch_add(1, std::memory_order_relaxed);
  if (id - MMAPPER_IDS_FIRST < MMAPPER_IDS_SIZED)
    g_mem_id_sizes[id - MMAPPER_IDS_FIRST].store(static_cast<u32>(size), std::memory_order_relaxed);
  return id;
}

}  // namespace

u64 mmapper_memory_size(u64 id) {
  if (id < MMAPPER_IDS_FIRST || id - MMAPPER_IDS_FIRST >= MMAPPER_IDS_SIZED) return 0;
  return g_mem_id_sizes[id - MMAPPER_IDS_FIRST].load(std::memory_order_relaxed);
}

i64 sys_mmapper_allocate_address(ppu_context* ctx) {
  const u64 size = ctx->gpr[3];
  u64 align = ctx->gpr[5];
  const u32 out = lo32(ctx->gpr[6]);
  if (align >= 0x100000000ull) return lv2_code(CELL_EINVAL);
  if (align == 0) align = 0x10000;
  if (!power_of_two(align) || size == 0 || size >= 0x100000000ull) return lv2_code(CELL_EINVAL);
  u32 s = 0;
  {
    std::lock_guard<std::mutex> g(g_memory.lock);
    mmapper_region* rec = nullptr;
    for (mmapper_region& r : g_memory.regions)
      if (r.start == 0) {
        rec = &r;
        break;
      }
    if (rec == nullptr) return lv2_code(CELL_ENOMEM);
    s = sys_mmapper_alloc_aligned(size, align);
    if (s == 0) return lv2_code(CELL_ENOMEM);
    *rec = mmapper_region{s, static_cast<u32>(s + round_up(size, align)), s};
  }
  memory_put32(out, s);
  return 0;
}

i64 sys_memory_find_region(u64 start, u64 size, u32* address) {
  if (size == 0) return lv2_code(CELL_EINVAL);
  std::lock_guard<std::mutex> g(g_memory.lock);
  mmapper_region* reg = nullptr;
  for (mmapper_region& r : g_memory.regions) {
    if (r.start == 0) continue;
    if (start == 0 || (r.start <= start && start < r.end)) {
      reg = &r;
      break;
    }
  }
  if (reg == nullptr) return lv2_code(CELL_EINVAL);
  const u64 d = round_up(reg->next > start ? reg->next : start, MMAPPER_MAP_ALIGN);
  const u64 f = round_up(d + size, MMAPPER_MAP_ALIGN);
  if (f > reg->end || vm_base == nullptr || !memory_commit(static_cast<u32>(d), round_up(size, SHARED_MEMORY_GRAIN)))
    return lv2_code(CELL_ENOMEM);
  reg->next = static_cast<u32>(f);
  *address = static_cast<u32>(d);
  return 0;
}

i64 sys_memory_mmapper_allocate_memory(ppu_context* ctx) {
  const u32 out = lo32(ctx->gpr[3]);
  const u64 size = ctx->gpr[4];
  // A size that passes 2^32 once rounded would wrap to a small range.
  if (size == 0 || round_up(size, SHARED_MEMORY_GRAIN) > 0xFFFFFFFFull) return lv2_code(CELL_EINVAL);
  u32 s = 0;
  {
    std::lock_guard<std::mutex> g(g_memory.lock);
    s = sys_mmapper_alloc_aligned(size, SHARED_MEMORY_GRAIN);
  }
  if (s == 0) return lv2_code(CELL_ENOMEM);
  memory_put32(out, s);
  if (g_mmapper_alloc_reports.take(MMAPPER_ALLOC_REPORTS))
    std::fprintf(stderr, "[sys_memory] mmapper_allocate_memory size=0x%X -> 0x%08X\n", static_cast<u32>(size), s);
  return 0;
}

i64 sys_mmapper_allocate_shared_memory(ppu_context* ctx) {
  const u64 key = ctx->gpr[3];
  const u64 size = ctx->gpr[4];
  const u32 out = lo32(ctx->gpr[6]);
  if (round_up(size, SHARED_MEMORY_GRAIN) > 0xFFFFFFFFull) return lv2_code(CELL_EINVAL);
  u32 id = 0;
  {
    // Under the memory lock, so that two allocations never take one record.
    std::lock_guard<std::mutex> g(g_memory.lock);
    for (u32 i = 0; i < SHARED_MEMORY_SLOTS && id == 0; i++)
      if (!g_memory.shared[i].in_use) id = i + 1;
    if (id == 0) return lv2_code(CELL_EAGAIN);
    g_memory.shared[id - 1] = shared_memory{1, static_cast<u32>(round_up(size, SHARED_MEMORY_GRAIN)), 0, key};
  }
  memory_put32(out, id);
  return 0;
}

i64 sys_mmapper_map_shared_memory(ppu_context* ctx) {
  const u32 ea = lo32(ctx->gpr[3]);
  const u32 id = lo32(ctx->gpr[4]);
  std::lock_guard<std::mutex> g(g_memory.lock);
  if (id < 1 || id > SHARED_MEMORY_SLOTS || !g_memory.shared[id - 1].in_use) return lv2_code(CELL_ESRCH);
  shared_memory& m = g_memory.shared[id - 1];
  if (vm_base == nullptr) return lv2_code(CELL_EFAULT);
  // Only a range inside a region handed out by 330 is mapped: anywhere else the zero
  // fill would wipe the loaded image, the heap or another allocator's memory.
  bool inside = false;
  for (const mmapper_region& r : g_memory.regions)
    if (r.start != 0 && ea >= r.start && u64{ea} + m.size <= r.end) inside = true;
  if (!inside) return lv2_code(CELL_EFAULT);
  if (!memory_commit(ea, m.size)) return lv2_code(CELL_ENOMEM);
  m.address = ea;
  std::memset(vm_ptr(ea), 0, m.size);
  return 0;
}

void sys_mmapper_allocate_memory(ppu_context* ctx) {
  const u32 size = lo32(ctx->gpr[3]);
  const u64 flags = ctx->gpr[4];
  const u32 out = lo32(ctx->gpr[5]);
  const u32 id = take_mem_id(size);
  if (env_present("PS3_MEMTRACE"))
    std::fprintf(stderr, "[mmapper] allocate_memory(size=0x%X flags=0x%llX id_ptr=0x%X) -> id 0x%X\n", size,
                 static_cast<unsigned long long>(flags), out, id);
  if (out != 0) vm_store32_hle(out, id);
  ctx->gpr[3] = 0;
}

void sys_mmapper_allocate_memory_from_container(ppu_context* ctx) {
  const u32 size = lo32(ctx->gpr[3]);
  const u32 cid = lo32(ctx->gpr[4]);
  const u64 flags = ctx->gpr[5];
  const u32 out = lo32(ctx->gpr[6]);
  const u32 id = take_mem_id(size);
  if (env_present("PS3_MEMTRACE"))
    std::fprintf(stderr, "[mmapper] alloc_from_container(size=0x%X cid=0x%X flags=0x%llX id_ptr=0x%X) -> id 0x%X\n",
                 size, cid, static_cast<unsigned long long>(flags), out, id);
  if (out != 0) vm_store32_hle(out, id);
  ctx->gpr[3] = 0;
}
