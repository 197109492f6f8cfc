// The executable loader: reads EBOOT.ELF (64-bit big-endian PowerPC), copies its
// loadable segments into the guest space and records what the entry code and the
// thread set-up need: the thread-local storage template, the loaded ranges and the
// primary thread's priority.
#pragma once
#include <vector>

#include "guest_types.h"
#include "ppu/ppu_limits.h"

// ---- Program header types --------------------------------------------------------------
inline constexpr u32 PPU_PT_LOAD = 1;
inline constexpr u32 PPU_PT_TLS = 7;
inline constexpr u32 PPU_PT_PROC_PARAM = 0x60000001;

// ---- Records --------------------------------------------------------------------------
struct ppu_segment_range {
  u64 start;
  u64 end;  // start + the larger of file size and memory size
};
struct ppu_tls_template_info {
  u32 addr;   // guest address of the PT_TLS image
  u32 filesz; // initialised bytes (never above memsz)
  u32 memsz;  // whole block; 0 when the executable has no PT_TLS
};

// One range per loaded PT_LOAD, in header order; cleared at the start of each load.
extern std::vector<ppu_segment_range> ppu_loaded_segments;
// The PT_TLS segment of the last load (zero when none).
extern ppu_tls_template_info ppu_tls_template;
// Primary PPU thread priority: 1001 unless the process parameters give one below 3072.
extern u32 ppu_primary_priority;

// ---- Entry points -----------------------------------------------------------------------
// Loads the executable at `path` into the reserved guest space. Returns the entry OPD's
// guest address (low 32 bits of e_entry), or 0 on failure (reported on standard error).
u32 ppu_load_elf(const char* path);
// The greatest end of the loaded segments that overlap [start, end) and end above
// start; start itself when none does. Handed to the memory allocator so that it steps
// over the loaded image.
u64 ppu_segment_query(u64 start, u64 end);

// What the loader asks of later subsystems. Slots are null until their subsystem
// installs them (before start-up loads the executable); a null slot is skipped.
struct ppu_loader_hooks {
  // sys_memory_set_layout_hook: registers ppu_segment_query with the user-memory
  // allocator. Called at the start of every load, before any segment is copied.
  void (*set_layout_hook)(u64 (*query)(u64 start, u64 end));
  // Starts the memory diagnostics that need a loaded image (PPU_GUARD_EA, PPU_POKE8,
  // PPU_POKE, PPU_KEEP_EA); each does nothing unless its switch is set. Called once
  // after a successful load, on the loading thread.
  void (*start_image_diagnostics)();
};
extern ppu_loader_hooks g_ppu_loader_hooks;
