// The GCM library's memory side: the driver area that the game and the runtime share,
// GCM initialisation and the command-buffer context, the IO address space (page tables
// and mapping records) with every call that maps or converts addresses, the display
// buffer records, the flip, user-command and fence records that frame pacing works on,
// the surface-invalidation ring, the SPU DMA watch of the put word and the kernel-side
// hooks of the RSX system calls.
//
// Firmware calls run on guest threads without a library lock; the render thread reads
// the page tables, the configuration and the mapping records while walking. Every
// table entry is one aligned store, so a reader sees a page either old or new.
#pragma once
#include <atomic>
#include <shared_mutex>

#include "gcm/gcm_limits.h"
#include "guest_program.h"
#include "spu/spu_hooks.h"  // spu_dma_put_hook, which cellGcmInit fills

// ---- Results ----------------------------------------------------------------------------
inline constexpr u32 GCM_ERROR_NOT_INITIALIZED = 0x80210001; // no IO page table, or no free run of IO pages
inline constexpr u32 GCM_ERROR_INVALID_VALUE = 0x80210003;   // null pointer, index out of range, bad flags, past the IO space
inline constexpr u32 GCM_ERROR_INVALID_ALIGNMENT = 0x80210004; // size or address not a non-zero multiple of 1 MiB
inline constexpr u32 GCM_ERROR_ADDRESS_OVERWRAP = 0x80210005;  // already mapped, or overlapping a mapping
inline constexpr u32 GCM_ERROR_FAILURE = 0x802100FF;           // already initialised, no record, not convertible, ...

// ---- Records ------------------------------------------------------------------------------
// The configuration the game reads back (cellGcmGetConfiguration) and the render side
// consults. Plain words: written by guest threads, read by the render thread.
struct gcm_config {
  u32 initialised;
  u32 display_set[GCM_DISPLAY_BUFFERS];  // display buffer i has been set
  u32 local_address;
  u32 io_address;   // guest address of the block at IO offset 0
  u32 local_size;
  u32 io_size;
  u32 memory_frequency;
  u32 core_frequency;
};

// The two page tables, one u16 per MiB: guest page -> IO page and IO page -> guest page.
struct gcm_io_page_tables {
  u16 ea_to_io[GCM_PAGE_ENTRIES];
  u16 io_to_ea[GCM_PAGE_ENTRIES];
};

struct gcm_io_map_record {
  u32 ea;
  u32 io;
  u32 size;
  u32 used;
};

struct gcm_display_buffer {
  u32 offset;  // in RSX local memory
  u32 pitch;   // bytes
  u32 width;
  u32 height;
};

// One surface invalidation: kind 2 is an IO range unmapped (a = IO offset, b = size).
struct gcm_surface_inval {
  u8 kind;
  u32 a;
  u32 b;
};
inline constexpr u8 GCM_INVAL_IO_UNMAPPED = 2;

// The rest of the library's state (the parts the walker and frame pacing read too).
struct gcm_state {
  u8 local_handed[GCM_LOCAL_PAGE_FLAGS];  // local MiB handed out by AddressToOffset
  u32 reserved_io;          // cellGcmReserveIoMapSize
  u32 mirror;               // guest copies of the page tables kept (after GetOffsetTable)
  u32 context_var;          // the game's gCellGcmCurrentContext, as given to _cellGcmInitBody
  u32 default_context;      // the gcm_context cellGcmSetupContext allocated
  u32 segment_size;         // GCM_FIFO_SEGMENT: 0 when segment mode is off
  u32 ring_base;
  u32 ring_end;
  u32 syscall_bringup;      // the kernel's RSX calls brought GCM up (the walker runs then too)
  u32 report_context;       // report context word of the method router (0xFEED0000: host table)
  u32 current_display;      // current display buffer id (std::atomic_ref: guest threads and the walker)
};

// Flip and user-command records reset by Init and Terminate; frame pacing gives them
// their operations. Words marked (L) change only under flip_lock.
struct gcm_flip_records {
  std::atomic<u32> flip_lock;     // spin lock: CAS 0 -> 1 with a pause, released by exchange with 0
  // 1: a flip is waiting, 0: done. Requests and completions change it under the lock;
  // SetFlipStatus, SetPrepareFlip and Init store it directly, and readers load it.
  std::atomic<u32> flip_status;
  u32 requested;                  // (L) flip requests made
  u32 completed;                  // (L) requested when the last flip completed
  u32 immediate;                  // (L) a flip without a marker awaits its tick
  u32 seen_markers;               // (L) executed markers the last completion counted
  std::atomic<u32> written_markers;   // flip markers written into command buffers
  std::atomic<u32> executed_markers;  // advanced by the walker, never past written
  std::atomic<u32> flip_pending;      // a flip is to be presented
  std::atomic<u32> flip_request_count;
  std::atomic<u64> last_flip_time;    // microseconds of time_now_us
  std::atomic<u32> vblank_count;
  std::atomic<u32> pending_bits;      // 1: vblank due, 2: flip completion due
  std::atomic<u32> last_user_command;
  std::atomic<u64> pending_user_command;  // value | 1 << 32 while one waits for the pump
};

// The queue that hands reference values and user commands to the game in command order.
struct gcm_fence_ring {
  std::shared_mutex lock;  // exclusive for every change
  u32 values[GCM_FENCE_VALUES];
  u32 published;           // values written to the guest reference word
  u32 queued;              // values enqueued
  struct user_command {
    u32 value;
    u32 seq;               // queued when the command was enqueued
  } commands[GCM_USER_COMMANDS];
  u32 command_read;
  u32 command_write;
  u64 last_publication_ns;
  u32 have_last;
  u32 last_released_command;  // the last publication released a user command
  u64 publications;
};

// The walker's words that the kernel's FIFO attribute moves.
struct gcm_walker_words {
  std::atomic<u32> get;           // IO offset the walker reads next
  std::atomic<u32> call_return;   // return slot of a command-buffer call (0: none)
};

extern gcm_config g_gcm_config;
extern gcm_io_page_tables g_gcm_io;
extern gcm_io_map_record g_gcm_io_maps[GCM_IO_MAP_RECORDS];
extern u32 g_gcm_io_map_count;  // one past the highest record ever taken
extern gcm_display_buffer g_gcm_display[GCM_DISPLAY_BUFFERS];
extern gcm_state g_gcm;
extern gcm_flip_records g_gcm_flip;
extern gcm_fence_ring g_gcm_fence;
extern gcm_walker_words g_gcm_walker;

// Services of other subsystems that the library calls; each slot is null until its
// subsystem fills it, and a null slot is skipped.
struct gcm_hooks {
  // FIFO kick: wakes the render thread's walker (frame pacing owns the event).
  // Called from SPU threads by the put watch; null while no kick is installed.
  void (*fifo_kick_signal)();
  // The renderer's live-draw display-buffer hook: called by cellGcmSetDisplayBuffer
  // after the record is stored, when live drawing is on.
  void (*live_display_buffer)(u32 id, const gcm_display_buffer& buffer);
  // The ring-full recycler of the command-buffer walker: called by the ring-full stub
  // with the guest address of the context whose buffer is full.
  void (*fifo_recycle)(u32 context);
  // The segment recycler of the walker (segment mode): called by the flip-marker
  // writers with the default context when its segment has no room left; it moves
  // the context's current. Null: the marker does not fit and the flip is immediate.
  void (*fifo_recycle_segment)(u32 context);
  // SPURS's signalled tasks, for the walker's GET_REPORT hold (render thread): the
  // number of signalled tasks, 0 for none, with the first one's taskset address and
  // task index written. Null until SPURS fills it: no task is ever signalled.
  u32 (*signalled_task)(u32* taskset, u32* task);
};
extern gcm_hooks g_gcm_hooks;


// ---- Page-table entries -------------------------------------------------------------------
inline u16 gcm_page_get(const u16* table, u32 page) {
  return std::atomic_ref<const u16>(table[page]).load(std::memory_order_relaxed);
}
inline void gcm_page_set(u16* table, u32 page, u16 value) {
  std::atomic_ref<u16>(table[page]).store(value, std::memory_order_relaxed);
}

// ---- Firmware calls ---------------------------------------------------------------------
u32 cellGcmInit(u32 cmd_size, u32 io_size, u32 io_address);
// The guest allocator and writer that set-up uses (the runtime's bump allocator and the
// 32-bit store through the store protocol). The allocator answers 0 when it has no room.
using gcm_alloc_fn = u32 (*)(u32 size, u32 alignment);
using gcm_write32_fn = void (*)(u32 ea, u32 value);
// Sets GCM up and builds the default context; returns its guest address (0 without an
// allocator or when it could not be allocated). *result gets 0, or 0x802100FF when the
// IO area could not be allocated (nothing is set up then).
u32 cellGcmSetupContext(u32 context_var, u32 cmd_size, u32 io_size, u32 io_address, gcm_alloc_fn alloc,
                        gcm_write32_fn write, u32* result);
// The _cellGcmInitBody override with its allocator and writer: r3 = the context
// variable, r4 = cmdSize, r5 = ioSize, r6 = ioAddress; writes r3.
void cellGcm_init_body(ppu_context* ctx, gcm_alloc_fn alloc, gcm_write32_fn write);
// _cellGcmInitBody itself: the above with the runtime's guest bump allocator and the
// 32-bit store through the store protocol.
void cellGcm_init_body_override(ppu_context* ctx);
// The runtime's ring-full handler at driver base + 0x2F00: r3 = the context; r3 := 0.
void cellGcm_ring_full(ppu_context* ctx);
u32 cellGcmTerminate();
u32 cellGcmGetConfiguration(u32 config);
u32 cellGcmGetControlRegister();
u32 cellGcm_control_guest_addr();
u32 cellGcmMapLocalMemory(u32 address_out, u32 size_out);
u32 cellGcmMapMainMemory(u32 ea, u32 size, u32 offset_out);
u32 cellGcmMapEaIoAddress(u32 ea, u32 io, u32 size);
u32 cellGcmMapEaIoAddressWithFlags(u32 ea, u32 io, u32 size, u32 flags);
u32 cellGcmUnmapEaIoAddress(u32 ea);
u32 cellGcmUnmapIoAddress(u32 io);
u32 cellGcmAddressToOffset(u32 ea, u32 offset_out);
u32 cellGcmIoOffsetToAddress(u32 io, u32 address_out);
u32 cellGcmGetOffsetTable(u32 table_out);
u32 cellGcmGetMaxIoMapSize();
u32 cellGcmReserveIoMapSize(u32 size);
u32 cellGcmUnreserveIoMapSize(u32 size);
u32 cellGcmSetDefaultCommandBuffer();
u32 cellGcmSetDefaultFifoSize(u32 size);
u32 cellGcmInitDefaultFifoMode(i32 mode);
u32 cellGcmGetDefaultCommandWordSize();
u32 cellGcmGetDefaultSegmentWordSize();
u32 cellGcmSetDebugOutputLevel(u32 level);
u32 cellGcmDumpGraphicsError();

// Display buffers (the records; frame pacing adds the flips).
u32 cellGcmSetDisplayBuffer(u32 id, u32 offset, u32 pitch, u32 width, u32 height);
u32 cellGcmGetDisplayInfo(u32 id);
u32 cellGcmGetDisplayBufferByFlipIndex(u32 index);
// The renderer's view of a display buffer: false when id > 7 or the buffer is not set.
bool gcm_display_buffer_get(u32 id, gcm_display_buffer* out);

// ---- Runtime-internal operations -----------------------------------------------------------
// Maps ceil(size / 1 MiB) pages both ways; 0x80210003 (nothing mapped) when the range
// passes the guest space or the IO window.
u32 cellGcm_io_map_range(u32 ea, u32 io, u32 size);
u32 cellGcm_find_free_io_range(u32 size);
void cellGcm_offset_table_mirror(u32 ea_page, u32 io_page);
u32 cellGcm_io_to_ea(u32 io);
u32 cellGcmResolveOffset(u32 offset);
u32 cellGcmResolveIO(u32 io);
u32 cellGcmResolveLocated(u32 is_local, u32 offset);
// Pushes one surface invalidation (guest threads).
void cellGcm_push_surface_inval(u8 kind, u32 a, u32 b);
// Pops the oldest into the outputs that are present; false when the ring is empty.
bool cellGcm_pop_surface_inval(u8* kind, u32* a, u32* b);
u32 cellGcm_syscall_bringup(u32 local_size);
u32 cellGcm_syscall_iomap(u32 ea, u32 io, u32 size);
u32 cellGcm_syscall_iounmap(u32 io, u32 size);
void cellGcm_syscall_set_fifo(u32 put, u32 get);
void cellGcm_spu_put_watch(u32 ea, u32 size);
// The SPU-written IO ranges: copies up to `max` entries [start, end) (oldest first) and
// returns how many. Read by the walker's resync.
u32 cellGcm_spu_ranges(u32* starts, u32* ends, u32 max);
// Counted SPU put kicks (the put watch's).
u32 cellGcm_spu_put_kicks();

// ---- Tests ------------------------------------------------------------------------------
// Forgets every record (as if the process had just started: not initialised, no
// mirroring, no segment mode, no default context, no ring entries) and re-reads the
// switches. For tests only: nothing else may be using GCM.
void gcm_test_reset();

// ---- Registry forms -------------------------------------------------------------------
// cellGcmSetupContext as a firmware call: no allocator, so GCM is set up and no
// context is built; answers 0.
u64 cellGcmSetupContext_row(u64 context_var, u64 cmd_size, u64 io_size, u64 io_address, u64, u64, u64, u64);
// cellGcm_pop_surface_inval by name: r3..r5 are host pointers (u8*, u32*, u32*) or 0.
u64 cellGcm_pop_surface_inval_row(u64 kind, u64 a, u64 b, u64, u64, u64, u64, u64);
