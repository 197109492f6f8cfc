// User memory (348-351) and memory containers (324, 325, 343): blocks placed first fit
// between MEM_USER_BASE and MEM_USER_END around the loaded segments, the TLS window and
// the GCM driver area, charged to the user budget or to a container.
#include "lv2/sys_memory.h"

#include <cstdio>
#include <cstring>

#include "guest_endian.h"
#include "host/host.h"
#include "lv2/sys_memory_internal.h"
#include "ppu/syscall.h"
#include "ppu/vm.h"

// Hands out guest address ranges and keeps their accounts in one shared state guarded by one lock.
// An allocation is rounded to its page size, checked against a budget, placed at the lowest gap
// that fits, committed, zeroed and only then recorded and charged; a free reverses the charge. A
// container takes its whole size from the user budget when created, and its blocks are then
// charged to the container alone. The module start-up clears this state and fills the system call
// table, including the mmapper entries.
memory_state g_memory;

namespace {

// Bytes a block of `container` may still take: the container's free part, or the user
// budget's (both unsigned).
u32 budget_left(u32 container) {
  // The caller holds the memory lock. The subtraction cannot go below zero, because an allocation
  // is refused here before it could push the used part past the size.
  if (container != 0) return g_memory.containers[container - 1].size - g_memory.containers[container - 1].used;
  return MEM_USER_BUDGET - g_memory.user_memory_used;
}

void charge(u32 container, u32 size) {
  if (container != 0)
    g_memory.containers[container - 1].used += size;
  else
    g_memory.user_memory_used += size;
}

// The alignment must be a power of two, as the mask depends on it: 0x10001 rounded to 0x10000
// gives 0x20000, and an exact multiple stays as it is.
u64 round_up(u64 v, u64 a) { return (v + a - 1) & ~(a - 1); }

// The next search point for the candidate [s, e): the furthest end of whatever the
// candidate overlaps, s itself when nothing does.
u64 next_user_point(u64 s, u64 e) {
  u64 next = memory_layout_end(s, e);
  const u64 gcm = gcm_driver_area_base;
  // Ranges are half open, so a candidate that merely touches a neighbour does not overlap it. The
  // same test is used for the TLS window and the blocks below.
  if (s < gcm + MEM_GCM_AREA_SIZE && e > gcm && gcm + MEM_GCM_AREA_SIZE > next) next = gcm + MEM_GCM_AREA_SIZE;
  if (s < MEM_TLS_WINDOW_END && e > MEM_TLS_WINDOW && MEM_TLS_WINDOW_END > next) next = MEM_TLS_WINDOW_END;
  for (const memory_block& b : g_memory.blocks) {
    const u64 end = u64{b.address} + b.size;
    if (b.in_use && s < end && e > b.address && end > next) next = end;
  }
  return next;
}

// Container ids are 1-16 here; 0 is the user budget.
i64 sys_memory_alloc_range(u64 size_arg, u32 container, u64 flags, u32 out) {
  const u32 page = (flags & MEM_FLAG_1M_PAGES) ? MEM_PAGE_1M : MEM_PAGE_64K;
  // The plain size is tested before it is rounded, so the rounding cannot wrap in 64 bits. The
  // rounded size is tested too: 0xFFFFFFFF passes the first test but rounds up to 0x100000000,
  // which does not fit in 32 bits.
  if (size_arg == 0 || size_arg > 0xFFFFFFFFull || round_up(size_arg, page) > 0xFFFFFFFFull) return lv2_code(CELL_EINVAL);
  const u32 size = static_cast<u32>(round_up(size_arg, page));
  u32 s = 0;
  {
    std::lock_guard<std::mutex> g(g_memory.lock);
    if (size > budget_left(container)) return lv2_code(CELL_ENOMEM);
    memory_block* rec = nullptr;
    for (memory_block& b : g_memory.blocks)
      if (!b.in_use) {
        rec = &b;
        break;
      }
    if (rec == nullptr) return lv2_code(CELL_ENOMEM);
    u64 point = MEM_USER_BASE;
    // Each pass aligns the point and asks what lies in the way. An unchanged answer means the
    // candidate is free; otherwise the search goes on from the end of the obstacle. With 1 MB
    // pages, an obstacle ending at 0x130000 makes 0x200000 the next candidate. The point only
    // moves up, so the loop ends at a gap or at the upper limit.
    for (;;) {
      const u64 cs = round_up(point, page);
      const u64 ce = cs + size;
      if (ce > MEM_USER_END) return lv2_code(CELL_ENOMEM);
      point = next_user_point(cs, ce);
      if (point == cs) break;
    }
    s = static_cast<u32>(point);
    // Committed before the record is written, so a failure leaves neither a block nor a charge
    // behind.
    if (!memory_commit(s, size)) return lv2_code(CELL_ENOMEM);
    // Freeing a block does not clear its bytes, so a reused range would otherwise show its old
    // contents.
    std::memset(vm_ptr(s), 0, size);
    *rec = memory_block{1, s, size, container, page};
    charge(container, size);
  }
  std::fprintf(stderr, "[sys_memory] allocate(size=0x%X, flags=0x%X, cid=%u) -> 0x%08X\n", size,
               static_cast<u32>(flags), container, s);
  memory_put32(out, s);
  return 0;
}

// The caller holds the memory lock. The range is tested first, which keeps id 0 and ids that are
// too large from indexing the table.
bool live_container(u32 id) { return id >= 1 && id <= MEM_CONTAINERS && g_memory.containers[id - 1].in_use; }

i64 user_memory_size(ppu_context* ctx) {
  u32 total = 0, avail = 0;
  sys_memory_user_budget(&total, &avail);
  const u32 out = lo32(ctx->gpr[3]);
  memory_put32(out, total);
  // memory_put32 skips address 0 only; without this test a null result pointer would have the
  // second word written at address 4.
  if (out != 0) memory_put32(out + 4, avail);
  return 0;
}

// Succeeds without doing anything; it serves system calls 331 and 342.
i64 answer_ok(ppu_context*) { return 0; }

}  // namespace

bool memory_commit(u32 ea, u64 size) {
  // The sum is taken in 64 bits, so a range may end exactly at 4 GB: 0xFFFF0000 with size 0x10000
  // is accepted, one byte more is refused.
  if (vm_base == nullptr || u64{ea} + size > 0x100000000ull) return false;
  return size == 0 || host_vm_commit(vm_ptr(ea), static_cast<std::size_t>(size));
}

void memory_put32(u32 ea, u32 v) {
  if (ea != 0 && vm_base != nullptr) be_store32(vm_ptr(ea), v);
}

void sys_memory_set_layout_hook(u64 (*query)(u64 start, u64 end)) {
  std::lock_guard<std::mutex> g(g_memory.lock);
  g_memory.layout_hook = query;
}

// Takes the memory lock itself, so it must not be called by code that already holds it.
void sys_memory_user_budget(u32* total, u32* available) {
  std::lock_guard<std::mutex> g(g_memory.lock);
  *total = MEM_USER_BUDGET;
  *available = MEM_USER_BUDGET - g_memory.user_memory_used;
}

i64 sys_memory_allocate(ppu_context* ctx) { return sys_memory_alloc_range(ctx->gpr[3], 0, ctx->gpr[4], lo32(ctx->gpr[5])); }

i64 sys_memory_allocate_from_container(ppu_context* ctx) {
  u32 id = lo32(ctx->gpr[4]);
  // This id names the user budget, written as container 0 from here on. A guest passing 0 itself
  // gets ESRCH.
  if (id == MEM_USER_BUDGET_ID) {
    id = 0;
  } else {
    std::lock_guard<std::mutex> g(g_memory.lock);
    if (!live_container(id)) return lv2_code(CELL_ESRCH);
  }
  // A container destroyed between the check and the placement leaves its record free
  // with size 0, so the placement's budget test answers ENOMEM.
  return sys_memory_alloc_range(ctx->gpr[3], id, ctx->gpr[5], lo32(ctx->gpr[6]));
}

i64 sys_memory_free(ppu_context* ctx) {
  const u32 ea = lo32(ctx->gpr[3]);
  std::lock_guard<std::mutex> g(g_memory.lock);
  for (memory_block& b : g_memory.blocks) {
    // Only the start address of a live block matches; an address inside a block gives EINVAL.
    if (!b.in_use || b.address != ea) continue;
    b.in_use = 0;
    // The charge goes back to where it was taken. The container is still there, since one with
    // charged blocks cannot be destroyed.
    if (b.container >= 1 && b.container <= MEM_CONTAINERS)
      g_memory.containers[b.container - 1].used -= b.size;
    else
      g_memory.user_memory_used -= b.size;
    return 0;
  }
  return lv2_code(CELL_EINVAL);
}

i64 sys_memory_get_page_attribute(ppu_context* ctx) {
  const u32 ea = lo32(ctx->gpr[3]);
  const u32 out = lo32(ctx->gpr[4]);
  // An address outside the recorded blocks is no error: it is answered with this page size.
  u32 page = MEM_PAGE_64K;
  {
    // The lock keeps the records whole for the reader (the Part's lock-free read would
    // race with a placement on another thread).
    std::lock_guard<std::mutex> g(g_memory.lock);
    for (const memory_block& b : g_memory.blocks)
      if (b.in_use && ea >= b.address && ea - b.address < b.size) {
        page = b.page;
        break;
      }
  }
  if (out != 0 && vm_base != nullptr) {
    be_store64(vm_ptr(out), 0x40000);
    be_store64(vm_ptr(out + 8), 0x8);
    be_store32(vm_ptr(out + 16), page);
    be_store32(vm_ptr(out + 20), 0);
  }
  return 0;
}

i64 sys_memory_get_user_memory_size(ppu_context* ctx) { return user_memory_size(ctx); }

i64 sys_memory_container_create(ppu_context* ctx) {
  const u32 out = lo32(ctx->gpr[3]);
  const u64 size = ctx->gpr[4];
  u32 id = 0;
  {
    std::lock_guard<std::mutex> g(g_memory.lock);
    for (u32 i = 0; i < MEM_CONTAINERS && id == 0; i++)
      if (!g_memory.containers[i].in_use) id = i + 1;
    if (id == 0) return lv2_code(CELL_EAGAIN);
    // Compared in 64 bits, so a size too large for the cast below is refused here.
    if (size > MEM_USER_BUDGET - g_memory.user_memory_used) return lv2_code(CELL_ENOMEM);
    // The size is kept unrounded while blocks are charged in whole pages: a container of 0x18000
    // bytes holds one 64 KB block, and the 0x8000 left over are too few for a second.
    g_memory.containers[id - 1] = memory_container{1, static_cast<u32>(size), 0};
    g_memory.user_memory_used += static_cast<u32>(size);
  }
  memory_put32(out, id);
  return 0;
}

i64 sys_memory_container_destroy(ppu_context* ctx) {
  const u32 id = lo32(ctx->gpr[3]);
  std::lock_guard<std::mutex> g(g_memory.lock);
  if (!live_container(id)) return lv2_code(CELL_ESRCH);
  memory_container& c = g_memory.containers[id - 1];
  // Blocks must be freed first; only then does the whole size return to the user budget.
  if (c.used != 0) return lv2_code(CELL_EBUSY);
  g_memory.user_memory_used -= c.size;
  c = memory_container{};
  return 0;
}

i64 sys_memory_container_get_size(ppu_context* ctx) {
  const u32 out = lo32(ctx->gpr[3]);
  const u32 id = lo32(ctx->gpr[4]);
  u32 total = 0, avail = 0;
  if (id == MEM_USER_BUDGET_ID) {
    sys_memory_user_budget(&total, &avail);
  } else {
    std::lock_guard<std::mutex> g(g_memory.lock);
    if (!live_container(id)) return lv2_code(CELL_ESRCH);
    total = g_memory.containers[id - 1].size;
    avail = total - g_memory.containers[id - 1].used;
  }
  if (out == 0) return 0;
  memory_put32(out, total);
  memory_put32(out + 4, avail);
  return 0;
}

void sys_memory_module_init(lv2_syscall_fn* table) {
  {
    std::lock_guard<std::mutex> g(g_memory.lock);
    // Only the accounts are reset here: no pages are released, and the layout hook stays set.
    g_memory.user_memory_used = 0;
    std::memset(g_memory.blocks, 0, sizeof g_memory.blocks);
    std::memset(g_memory.containers, 0, sizeof g_memory.containers);
    std::memset(g_memory.regions, 0, sizeof g_memory.regions);
    std::memset(g_memory.shared, 0, sizeof g_memory.shared);
    g_memory.mmapper_cursor = MMAPPER_BASE;
  }
  table[324] = sys_memory_container_create;
  table[325] = sys_memory_container_destroy;
  table[343] = sys_memory_container_get_size;
  table[330] = sys_mmapper_allocate_address;
  table[331] = answer_ok;
  table[332] = sys_mmapper_allocate_shared_memory;
  table[334] = sys_mmapper_map_shared_memory;
  table[341] = sys_memory_mmapper_allocate_memory;
  table[342] = answer_ok;
  table[348] = sys_memory_allocate;
  table[349] = sys_memory_free;
  table[350] = sys_memory_allocate_from_container;
  table[351] = sys_memory_get_page_attribute;
  table[352] = sys_memory_get_user_memory_size;
  g_ppu_entry_hooks.mmapper_allocate_address = sys_mmapper_allocate_address;
  g_ppu_entry_hooks.mmapper_memory_size = mmapper_memory_size;
  g_ppu_entry_hooks.memory_find_region = sys_memory_find_region;
  g_ppu_entry_hooks.user_memory_size = user_memory_size;
}
