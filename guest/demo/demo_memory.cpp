// Step "memory": one block from each of the guest allocators, their addresses printed:
// 1 byte of user memory on 64 KiB pages (system call 348), a 256 MiB mapper region
// aligned to 256 MiB (330), a 32 MiB virtual-memory area with 1 MiB of physical memory
// (300) and the run's first _sys_malloc(1) from the guest heap. The user block and the
// area are given back afterwards.
#include "demo.h"
#include "demo_layout.h"

namespace {

constexpr u32 SC_MEMORY_ALLOCATE = 348, SC_MEMORY_FREE = 349;
constexpr u32 SC_MMAPPER_ALLOCATE_ADDRESS = 330;
constexpr u32 SC_VM_MEMORY_MAP = 300, SC_VM_UNMAP = 301;
constexpr u32 NID_MALLOC = 0xBDB18F83;  // _sys_malloc
constexpr u64 PAGES_64K = 0;
constexpr u64 REGION = 0x10000000;       // 256 MiB, aligned to its size
constexpr u64 VM_SIZE = 0x2000000, VM_PHYSICAL = 0x100000;

constexpr u32 AT = 0x4300;
constexpr u32 AT_USER = AT + 0x0, AT_MAPPER = AT + 0x4, AT_VM = AT + 0x8;

u32 addr(u32 offset) { return demo_scratch + offset; }

}  // namespace

bool demo_memory(ppu_context* ctx, const demo_args&) {
  for (u32 at : {AT_USER, AT_MAPPER, AT_VM}) vm_write32(addr(at), 0);
  const u32 user = static_cast<u32>(demo_syscall(ctx, SC_MEMORY_ALLOCATE, {1, PAGES_64K, addr(AT_USER)}));
  const u32 mapper = static_cast<u32>(demo_syscall(ctx, SC_MMAPPER_ALLOCATE_ADDRESS, {REGION, 0, REGION, addr(AT_MAPPER)}));
  const u32 vm = static_cast<u32>(demo_syscall(ctx, SC_VM_MEMORY_MAP, {VM_SIZE, VM_PHYSICAL, 0, 0, 0, addr(AT_VM)}));
  const u32 heap = static_cast<u32>(demo_firmware(ctx, NID_MALLOC, {1}));
  demo_print(ctx, "memory", "user 0x%08X mapper 0x%08X vm 0x%08X heap 0x%08X", vm_read32(addr(AT_USER)),
             vm_read32(addr(AT_MAPPER)), vm_read32(addr(AT_VM)), heap);
  const bool ok = user == 0 && mapper == 0 && vm == 0 && heap != 0;
  if (user == 0) demo_syscall(ctx, SC_MEMORY_FREE, {vm_read32(addr(AT_USER))});
  if (vm == 0) demo_syscall(ctx, SC_VM_UNMAP, {vm_read32(addr(AT_VM))});
  return ok;
}
