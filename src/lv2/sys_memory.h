// The kernel's memory calls: user memory (348-351) charged to one budget, memory
// containers (324, 325, 343), the memory mapper's address regions, memory ids and
// shared memory (330-334, 337, 341, 342), and virtual memory (300-310, 313) with the
// address-class test behind system call 14. Every allocation is a range of the reserved
// guest space whose host pages are committed read-write; nothing is given back to the
// host, so a freed range stays committed and keeps its contents until it is handed out
// again. Handlers write their outputs with plain big-endian stores.
#pragma once
#include "lv2/lv2.h"

// ---- User memory, containers and the memory mapper -----------------------------------------
i64 sys_memory_allocate(ppu_context* ctx);                 // 348
i64 sys_memory_free(ppu_context* ctx);                     // 349
i64 sys_memory_allocate_from_container(ppu_context* ctx);  // 350
i64 sys_memory_get_page_attribute(ppu_context* ctx);       // 351
i64 sys_memory_get_user_memory_size(ppu_context* ctx);     // 352 (answered by the entry through the hook below)
i64 sys_memory_container_create(ppu_context* ctx);         // 324
i64 sys_memory_container_destroy(ppu_context* ctx);        // 325
i64 sys_memory_container_get_size(ppu_context* ctx);       // 343
i64 sys_mmapper_allocate_address(ppu_context* ctx);        // 330 (answered by the entry)
i64 sys_mmapper_allocate_shared_memory(ppu_context* ctx);  // 332
i64 sys_mmapper_map_shared_memory(ppu_context* ctx);       // 334
i64 sys_memory_mmapper_allocate_memory(ppu_context* ctx);  // 341

// Clears every record (the memory-id counter and the layout hook stay), writes the
// slots above (331 and 342 answer 0) and the system-call entry's hooks of 330, 337 and
// 352. Installer of lv2_init.
void sys_memory_module_init(lv2_syscall_fn* table);

// Installs the layout hook: (start, end) -> the end of the furthest loaded segment that
// overlaps [start, end), or start. Until it is installed no segment is avoided.
void sys_memory_set_layout_hook(u64 (*query)(u64 start, u64 end));
// The size recorded for a memory id (4096-4351), else 0.
u64 mmapper_memory_size(u64 id);
// Places size bytes in the region holding start (0: the first region), on a 1 MiB
// boundary after the region's previous mapping; CELL result, the address in *address.
i64 sys_memory_find_region(u64 start, u64 size, u32* address);
// {total, available} of the user budget, as 343 reports it for 0xFFFFFFFF.
void sys_memory_user_budget(u32* total, u32* available);

// The firmware's memory-id calls (override rows): hand out the next id, no memory.
void sys_mmapper_allocate_memory(ppu_context* ctx);
void sys_mmapper_allocate_memory_from_container(ppu_context* ctx);

// ---- Virtual memory ---------------------------------------------------------------------
i64 sys_vm_memory_map(ppu_context* ctx);     // 300, 313
i64 sys_vm_unmap(ppu_context* ctx);          // 301
i64 sys_vm_append_memory(ppu_context* ctx);  // 302
i64 sys_vm_return_memory(ppu_context* ctx);  // 303
// Clears the areas, sets the cursor to the window's start and writes 300-310 and 313.
void sys_vm_module_init(lv2_syscall_fn* table);
// The CELL result of system call 14 for an address and flags.
i64 sys_vm_addr_class(u32 ea, u64 flags);
