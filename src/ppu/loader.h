// The executable loader: reads EBOOT.ELF (64-bit big-endian PowerPC), copies its
// loadable segments into the guest space and records what the entry code and the
// thread set-up need: the thread-local storage template, the loaded ranges and the
// primary thread's priority.
#pragma once
#include <vector>

#include "guest_types.h"

// ---- Limits -------------------------------------------------------------------------
inline constexpr u64 PPU_ELF_MAX_BYTES = 0x7FFFFFFFull;   // the file size is a signed 32-bit value: 2 GiB or more is refused
inline constexpr u64 PPU_ELF_HEADER_BYTES = 64;           // a shorter file cannot hold the ELF header
inline constexpr u64 PPU_PHDR_BYTES = 56;                 // bytes of one program header that the loader reads
inline constexpr u32 PPU_PROC_PARAM_MIN = 32;             // smallest process-parameter record read
inline constexpr u32 PPU_PROC_PARAM_MAGIC = 0x13BCC5F6;   // magic word of the process parameters
inline constexpr u32 PPU_PRIORITY_DEFAULT = 1001;         // primary priority when the parameters give none
inline constexpr u32 PPU_PRIORITY_LIMIT = 3072;           // parameter priorities at or above it are ignored
inline constexpr u64 PPU_LOAD_SPACE = 0x100000000ull;     // segments that leave the 4 GiB guest space are skipped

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
