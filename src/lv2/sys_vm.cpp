// Virtual memory (300-310, 313): areas carved in order from VM_AREA_BASE and backed at
// once by committed host pages (the physical size is bookkeeping only), and the
// address-class test of system call 14.
#include <cstdio>
#include <cstring>
#include <mutex>

#include "lv2/sys_memory.h"
#include "lv2/sys_memory_internal.h"
#include "ppu/vm.h"

namespace {

struct vm_area {
  i32 in_use;
  u32 address;
  u32 virtual_size;
  u32 physical_size;
};

// One lock for map, unmap, append and return: two maps never take one record or
// overlapping ranges, and a size change never meets an unmap halfway.
std::mutex g_vm_lock;
vm_area vm_area_table[VM_AREAS];
// Only a successful map moves the cursor, and always upward. Unmap leaves it alone, so an address
// range is not handed out a second time until the module is initialised again.
u32 vm_area_cursor = VM_AREA_BASE;

// Matches the exact base address, so an address in the middle of an area finds nothing. Call it
// with g_vm_lock held and drop the pointer before unlocking, since unmap clears records in place.
vm_area* live_area(u32 ea) {
  for (vm_area& a : vm_area_table)
    if (a.in_use && a.address == ea) return &a;
  return nullptr;
}

// The upper bound keeps the callers' casts to u32 lossless.
bool phys_grain(u64 size) { return size != 0 && size % VM_PHYS_GRAIN == 0 && size <= 0xFFFFFFFFull; }

i64 answer_ok(ppu_context*) { return 0; }

}  // namespace

i64 sys_vm_memory_map(ppu_context* ctx) {
  const u64 vsize = ctx->gpr[3];
  const u64 psize = ctx->gpr[4];
  const u32 out = lo32(ctx->gpr[8]);
  if (vsize == 0 || vsize % VM_AREA_GRAIN != 0 || vsize > VM_AREA_MAX || !phys_grain(psize)) return lv2_code(CELL_EINVAL);
  u32 ea = 0;
  {
    std::lock_guard<std::mutex> g(g_vm_lock);
    // Added in 64 bits, so a large size cannot wrap past the end check.
    if (u64{vm_area_cursor} + vsize > VM_AREA_END) return lv2_code(CELL_ENOMEM);
    vm_area* rec = nullptr;
    for (vm_area& a : vm_area_table)
      if (!a.in_use) {
        rec = &a;
        break;
      }
    // The commit comes last, so a full table commits no pages. On failure neither the record nor
    // the cursor has changed, and the next map tries the same address.
    if (rec == nullptr || vm_base == nullptr || !memory_commit(vm_area_cursor, vsize)) return lv2_code(CELL_ENOMEM);
    ea = vm_area_cursor;
    *rec = vm_area{1, ea, static_cast<u32>(vsize), static_cast<u32>(psize)};
    vm_area_cursor += static_cast<u32>(vsize);
  }
  memory_put32(out, ea);
  std::fprintf(stderr, "[sys_vm] memory_map(vsize=0x%X, psize=0x%X) -> 0x%08X\n", static_cast<u32>(vsize),
               static_cast<u32>(psize), ea);
  return 0;
}

i64 sys_vm_unmap(ppu_context* ctx) {
  const u32 ea = lo32(ctx->gpr[3]);
  {
    std::lock_guard<std::mutex> g(g_vm_lock);
    // Clearing the record frees its table slot for a later map, but not its addresses.
    vm_area* a = live_area(ea);
    if (a == nullptr) return lv2_code(CELL_EINVAL);
    *a = vm_area{};
  }
  std::fprintf(stderr, "[sys_vm] unmap(0x%08X)\n", ea);
  return 0;
}

i64 sys_vm_append_memory(ppu_context* ctx) {
  const u64 size = ctx->gpr[4];
  std::lock_guard<std::mutex> g(g_vm_lock);
  vm_area* a = live_area(lo32(ctx->gpr[3]));
  if (a == nullptr || !phys_grain(size)) return lv2_code(CELL_EINVAL);
  a->physical_size += static_cast<u32>(size);
  return 0;
}

i64 sys_vm_return_memory(ppu_context* ctx) {
  const u64 size = ctx->gpr[4];
  std::lock_guard<std::mutex> g(g_vm_lock);
  vm_area* a = live_area(lo32(ctx->gpr[3]));
  // Comparing first keeps the subtraction from wrapping below zero; returning the whole amount is
  // allowed and leaves 0.
  if (a == nullptr || !phys_grain(size) || a->physical_size < size) return lv2_code(CELL_EINVAL);
  a->physical_size -= static_cast<u32>(size);
  return 0;
}

// The top four address bits decide first: 0xD0010000 gives 0xD and CELL_EPERM, while 0xF0000000
// gives 0 for flags 2 and CELL_EPERM for 1 or 3. Nibbles not listed fall through to the area
// table.
i64 sys_vm_addr_class(u32 ea, u64 flags) {
  if (flags < 1 || flags > 3) return lv2_code(CELL_EINVAL);
  switch (ea >> 28) {
    case 0x0: case 0x1: case 0x2: case 0xC: case 0xE:
      return 0;
    case 0xD:
      return lv2_code(CELL_EPERM);
    case 0xF:
      return flags == 2 ? 0 : lv2_code(CELL_EPERM);
    default:
      break;
  }
  if (ea < VM_AREA_BASE || ea >= VM_AREA_END) return lv2_code(CELL_EINVAL);
  std::lock_guard<std::mutex> g(g_vm_lock);
  // Subtracting the base avoids computing an end address that could overflow. A live area answers
  // CELL_EPERM, a gap in the window CELL_EINVAL.
  for (const vm_area& a : vm_area_table)
    if (a.in_use && ea >= a.address && ea - a.address < a.virtual_size) return lv2_code(CELL_EPERM);
  return lv2_code(CELL_EINVAL);
}

void sys_vm_module_init(lv2_syscall_fn* table) {
  {
    std::lock_guard<std::mutex> g(g_vm_lock);
    std::memset(vm_area_table, 0, sizeof vm_area_table);
    vm_area_cursor = VM_AREA_BASE;
  }
  table[300] = sys_vm_memory_map;
  table[313] = sys_vm_memory_map;
  table[301] = sys_vm_unmap;
  table[302] = sys_vm_append_memory;
  table[303] = sys_vm_return_memory;
  for (u32 n = 304; n <= 310; n++) table[n] = answer_ok;
  g_lv2_process_hooks.vm_addr_class = sys_vm_addr_class;
}
