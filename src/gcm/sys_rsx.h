// The kernel's RSX system calls (666-677) on top of the GCM state: local memory and the
// RSX context, IO mapping, the FIFO's put and get, display buffers as context
// attributes, the RSX device window, and the driver information block with the RSX
// interrupt event queue whose id it publishes.
#pragma once
#include "lv2/lv2.h"

inline constexpr u32 SYS_RSX_MEMORY_HANDLE = 0x5A5A0001;   // the memory handle handed to the game
inline constexpr u32 SYS_RSX_CONTEXT_ID = 0x55555555;      // the context id handed to the game
inline constexpr u32 SYS_RSX_CONTEXT_MEMORY = 0x10000000;  // memory size context_allocate builds the area with
inline constexpr u32 SYS_RSX_DEVICE = 8;                   // the one device device_map knows
inline constexpr u32 SYS_RSX_PACKAGE_REPORTS = 32;         // distinct unknown attribute packages reported once each
inline constexpr u64 SYS_RSX_QUEUE_KEY = 0x8000000000005250;  // key of the RSX interrupt queue
inline constexpr u32 SYS_RSX_QUEUE_SIZE = 32;
inline constexpr u32 SYS_RSX_QUEUE_ID_OFFSET = 0x12D0;    // in the driver information block

// The installer: writes slots 666-677 (lv2_init runs it through its installer table).
void sys_rsx_init(lv2_syscall_fn* table);
// The registry row of the same name: installs into the live table; answers 0.
u32 sys_rsx_install();

i64 sys_rsx_memory_allocate(ppu_context* ctx);   // 668
i64 sys_rsx_context_allocate(ppu_context* ctx);  // 670
i64 sys_rsx_context_iomap(ppu_context* ctx);     // 672
i64 sys_rsx_context_iounmap(ppu_context* ctx);   // 673
i64 sys_rsx_context_attribute(ppu_context* ctx); // 674
i64 sys_rsx_device_map(ppu_context* ctx);        // 675

// Builds the driver information block, the reports area and the device window, and
// creates the interrupt queue, on the first call only.
void sys_rsx_create_isr_queue(u32 memory_size);
// The RSX interrupt queue's id, 0 while there is none.
u32 sys_rsx_queue_id();
