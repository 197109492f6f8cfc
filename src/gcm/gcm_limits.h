// Fixed sizes of the GCM library's tables, the fixed values it hands the game, and the
// budgets of its reports. Each line says what the limit counts and what happens at it.
#pragma once
#include "guest_types.h"

// ---- Driver area (offsets from gcm_driver_area_base) ------------------------------------
inline constexpr u32 GCM_LABELS_OFFSET = 0x0000;        // 256 labels of 16 bytes
inline constexpr u32 GCM_CONTROL_OFFSET = 0x2000;       // put, get, ref: 12 bytes
inline constexpr u32 GCM_PUT_OFFSET = 0x2000;           // IO offset one past the last command word given
inline constexpr u32 GCM_GET_OFFSET = 0x2004;           // IO offset the walker has reached
inline constexpr u32 GCM_REF_OFFSET = 0x2008;           // reference value published to the game
inline constexpr u32 GCM_RING_FULL_STUB_OFFSET = 0x2F00;// code address of the ring-full stub (no guest code there)
inline constexpr u32 GCM_EA_TO_IO_COPY_OFFSET = 0x3000; // guest copy of ea-to-io (after GetOffsetTable)
inline constexpr u32 GCM_IO_TO_EA_COPY_OFFSET = 0x5000; // guest copy of io-to-ea (same)
inline constexpr u32 GCM_DEVICE_WINDOW_OFFSET = 0x30000;// window of RSX device 8, 4 KiB
inline constexpr u32 GCM_DEVICE_WINDOW_SIZE = 0x1000;
inline constexpr u32 GCM_DRIVER_INFO_OFFSET = 0x31000;  // driver information block, 28 KiB
inline constexpr u32 GCM_DRIVER_INFO_SIZE = 0x7000;
inline constexpr u32 GCM_REPORTS_AREA_OFFSET = 0x38000; // reports area of the kernel's RSX calls, 32 KiB
inline constexpr u32 GCM_REPORTS_AREA_SIZE = 0x8000;
// The guest copies of host records that the info calls hand out (display buffers,
// reports, tiles, zcull): one block that nothing else in the driver area uses, clear
// of the media scratch at +0x40000..+0xC0000. Layout in gcm_guest_copies.cpp.
inline constexpr u32 GCM_COPIES_OFFSET = 0x100000;
inline constexpr u32 GCM_COPY_DISPLAY_OFFSET = GCM_COPIES_OFFSET;           // 8 x 16 bytes
inline constexpr u32 GCM_COPY_TILE_OFFSET = GCM_COPIES_OFFSET + 0x100;      // 15 x 36 bytes
inline constexpr u32 GCM_COPY_ZCULL_OFFSET = GCM_COPIES_OFFSET + 0x400;     // 8 x 48 bytes
inline constexpr u32 GCM_COPY_REPORT_OFFSET = GCM_COPIES_OFFSET + 0x10000;  // 65,536 x 16 bytes = 1 MiB

// ---- Tables -----------------------------------------------------------------------------
inline constexpr u32 GCM_LABELS = 256;               // labels; an index is taken modulo 256
inline constexpr u32 GCM_PAGE_SHIFT = 20;            // IO pages and table entries are 1 MiB
inline constexpr u32 GCM_PAGE_SIZE = 1u << GCM_PAGE_SHIFT;
inline constexpr u32 GCM_PAGE_ENTRIES = 4096;        // one entry per MiB of the 4 GiB space, in each table
inline constexpr u16 GCM_PAGE_UNMAPPED = 0xFFFF;     // entry of an unmapped page
inline constexpr u32 GCM_IO_SPACE = 0x10000000;      // the RSX's IO window: 256 pages; a range past it is refused
inline constexpr u32 GCM_IO_AUTO_PAGES = 256;        // auto-map and free-run search use pages 1..255 (0 never)
inline constexpr u32 GCM_IO_MAP_RECORDS = 512;       // mapping records; a map finding none free is refused
inline constexpr u32 GCM_LOCAL_PAGE_FLAGS = 1024;    // handed-out flags, one per MiB of local offsets 0..0x3FFFFFFF
inline constexpr u32 GCM_DISPLAY_BUFFERS = 8;        // display buffers; id 8 and above is refused
inline constexpr u32 GCM_TILES = 15;                 // tile records and render-side regions; index 15 and above refused
inline constexpr u32 GCM_ZCULLS = 8;                 // zcull records; index 8 and above refused
inline constexpr u32 GCM_REPORTS = 65536;            // host report records; larger indexes answer 0
inline constexpr u32 GCM_NOTIFY_IO_PAGE = 241;       // IO page of the notify area
inline constexpr u32 GCM_NOTIFY_RECORDS = 256;       // notify records of 64 bytes
inline constexpr u32 GCM_INVAL_RING = 256;           // surface invalidations kept; a full ring drops its oldest
inline constexpr u32 GCM_SPU_RANGES = 16;            // SPU-written IO ranges kept; the 17th overwrites the oldest
inline constexpr u32 GCM_SPU_PUT_WATCH_MAX = 0x40000;// larger SPU DMAs are not recorded as IO ranges
inline constexpr u32 GCM_TEX_REMAP = 256;            // texture remap entries searched
inline constexpr u32 GCM_FENCE_VALUES = 4096;        // reference values queued; a full queue drops its oldest
inline constexpr u32 GCM_USER_COMMANDS = 512;        // user commands waiting; a full ring releases its oldest

// ---- Fixed values -------------------------------------------------------------------------
inline constexpr u32 GCM_LOCAL_ADDRESS = 0xC0000000; // RSX local memory in the guest space
inline constexpr u32 GCM_LOCAL_SIZE = 0x0F900000;    // local memory size unless the kernel call names one
inline constexpr u32 GCM_MEMORY_FREQUENCY = 650000000;
inline constexpr u32 GCM_CORE_FREQUENCY = 500000000;
inline constexpr u32 GCM_MIN_COMMAND_SIZE = 0x10000; // smaller command buffers are raised to this
inline constexpr u32 GCM_REPORT_CONTEXT_LOCAL = 0xFEED0000;  // report context: the host report table
inline constexpr u32 GCM_DEFAULT_COMMAND_WORDS = 1024;
inline constexpr u32 GCM_DEFAULT_SEGMENT_WORDS = 256;

// ---- Report budgets ------------------------------------------------------------------------
inline constexpr u32 GCM_LABEL_ADDRESS_REPORTS = 32; // "GetLabelAddress" lines
inline constexpr u32 GCM_TILED_PITCH_REPORTS = 4;    // "GetTiledPitchSize" lines
inline constexpr u32 GCM_GET_REPORT_REPORTS = 8;     // "GetReport" lines, then every 2000th
inline constexpr u32 GCM_GET_REPORT_EVERY = 2000;
inline constexpr u32 GCM_NO_TILING_REPORTS = 4;      // "has no tiling" lines, all regions together

// ---- RSX method state ----------------------------------------------------------------------
inline constexpr u32 RSX_TEXTURE_UNITS = 16;         // fragment texture units (methods 0x1A00 + 32 * unit)
inline constexpr u32 RSX_VERTEX_TEXTURE_UNITS = 4;   // vertex texture units (methods 0x0900 + 32 * unit)
inline constexpr u32 RSX_VERTEX_ATTRIBS = 16;        // vertex arrays and current attribute values
inline constexpr u32 RSX_TRANSFORM_CONSTANTS = 512;  // constant slots of 4 words; stores above 511 are dropped
inline constexpr u32 RSX_PROGRAM_BYTES = 16384;      // 1,024 program instructions of 16 bytes; words past it are dropped
inline constexpr u32 RSX_IMMEDIATE_VERTICES = 1024;  // immediate vertices one primitive holds; later ones are dropped
inline constexpr u32 RSX_IMMEDIATE_VERTEX_BYTES = 256;  // one vertex: 16 attributes x 4 f32
inline constexpr u32 RSX_COALESCE_MAX = 0x100000;    // vertices or indices one merged draw may reach
inline constexpr u32 RSX_METHODS = 0x2000 / 4;       // method table entries (method >> 2)
inline constexpr u32 RSX_NOTIFY_HANDLE = 0x66604208; // notify handle (low 3 bits: ~slot) of the notify area
inline constexpr u32 RSX_NOTIFY_IO = 0x0F100000;     // IO offset of notify slot 0; 64 bytes per slot
inline constexpr u32 RSX_DMA_MAIN = 0xFEED0001;      // DMA context of main memory (IO offsets)
inline constexpr u32 RSX_DMA_LOCAL = 0xFEED0000;     // DMA context of local memory (the reset value)
inline constexpr u32 RSX_UNKNOWN_REPORTS = 256;      // distinct unhandled methods RSX_UNK_DBG prints
inline constexpr u32 RSX_TRACE_DEFAULT = 250;        // methods RSX_TRACE prints when its value is below 2

// ---- Frame pacing --------------------------------------------------------------------------
inline constexpr u32 GCM_FLIP_MARKER = 0xFEAD0100;      // flip marker word | display-buffer id
inline constexpr u32 GCM_FLIP_MARKER_ROOM = 4104;       // bytes a marker needs before end (else an immediate flip)
inline constexpr u32 GCM_FLIP_MARKER_SEGMENT_ROOM = 8;  // the same in segment mode
inline constexpr u32 GCM_WAIT_LABEL_ROOM = 4120;        // a wait-label flip's four words and marker
inline constexpr u32 GCM_WAIT_LABEL_SEGMENT_ROOM = 24;
inline constexpr u32 GCM_RECYCLE_TAIL = 0x3FFFF;        // a marker this close to end jumps back to begin ...
inline constexpr u32 GCM_RECYCLE_GET_AHEAD = 0x20000;   // ... once the walker's get is this far past begin
inline constexpr u32 GCM_JUMP_NEW_FORM = 0x20000000;    // jump word: IO offset | this
inline constexpr u32 GCM_METHOD_SEMAPHORE_OFFSET = 0x00040064;   // header: one word to method 0x0064
inline constexpr u32 GCM_METHOD_SEMAPHORE_ACQUIRE = 0x00040068;  // header: one word to method 0x0068
inline constexpr u32 GCM_WAIT_FLIP_SLEEPS = 64;         // SetWaitFlip gives up after this many 1 ms sleeps
inline constexpr u64 GCM_FLIP_PERIOD_NS = 16666667;     // adaptive pacing: completions one 1/60 s apart ...
inline constexpr u64 GCM_FLIP_RESTART_NS = 33333334;    // ... unless this far behind, when the grid restarts
inline constexpr u64 GCM_PACING_REPORT_EVERY = 600;     // "adaptive completions" line every this many
inline constexpr u64 GCM_REF_PERIOD_NS = 1000000;       // reference values published at most one per 1 ms ...
inline constexpr u64 GCM_REF_AFTER_COMMAND_NS = 3000000;// ... or per 3 ms right after a user command's release
inline constexpr u32 GCM_HANDLER_STACK = 0x10000000;    // handler thread's stack reserve (256 MiB; committed lazily)
inline constexpr u32 GCM_HANDLER_STACK_GUARANTEE = 0x40000;  // its stack-overflow guarantee (Windows)
inline constexpr u32 GCM_HANDLER_WAIT_MS = 1;           // the handler thread waits this long for work
inline constexpr u32 GCM_DRIVER_INFO_HANDLER_MASK = 0x12C0;  // handler mask word in the driver information
inline constexpr u32 GCM_DRIVER_INFO_USER_COMMAND = 0x12CC;  // the last delivered user command's argument
inline constexpr u64 GCM_RSX_USER_EVENT = 0x80;          // data2 of the RSX queue's user-command event

// ---- Frame pacing report budgets -----------------------------------------------------------
inline constexpr u32 GCM_PREPARE_FLIP_REPORTS = 8;     // "[prepare-only]" lines
inline constexpr u64 GCM_FLIP_BT_AROUND = 5;           // GCM_FLIP_BT dumps this many executor calls either side
inline constexpr u64 GCM_IMMEDIATE_REPORTS = 16;       // "SetFlipImmediate" lines, then every 5000th
inline constexpr u64 GCM_IMMEDIATE_EVERY = 5000;
inline constexpr u32 GCM_HANDLERFIX_REPORTS = 6;       // OPD repairs in all
inline constexpr u32 GCM_FENCE_OVERFLOW_REPORTS = 4;   // "fence queue overflow" lines
inline constexpr u32 GCM_USERCMD_REPORTS = 4;          // "[usercmd]" lines, then every 256th
inline constexpr u32 GCM_USERCMD_EVERY = 256;

// ---- Command-buffer walker -----------------------------------------------------------------
inline constexpr u32 GCM_DRAIN_BUDGET = 0x100000;       // words one drain walks at most; then it stops (a circle)
inline constexpr u32 GCM_FLIP_REST_BYTES = 0x10000;     // a flip marker with fewer bytes behind it ends the drain
inline constexpr u32 GCM_STUCK_DRAINS = 8;              // drains ending on one get (put elsewhere) before a resync
inline constexpr u32 GCM_CIRCLE_PASSES_DEFAULT = 4;     // full budgets in a row before a resync (GCM_FIFO_CIRCLE_PASSES)
inline constexpr u32 GCM_PARK_GRACE_MS_DEFAULT = 50;    // a parked walker resyncs after this long (GCM_PARK_GRACE_MS)
inline constexpr u32 GCM_RING_TAIL_ROOM = 0x1000;       // the title's ring is recycled with less than this left
inline constexpr u32 GCM_RING_GET_AHEAD = 0x20000;      // ... once get is this far past its start
inline constexpr u32 GCM_HISTORY_WORDS = 64;            // words read that the step log prints
inline constexpr u32 GCM_HISTORY_JUMPS = 8;             // jump and call words kept for the dumps
inline constexpr u32 GCM_STEP_LOG_AROUND = 64;          // bytes before and after the bad word that the step log prints
inline constexpr u32 GCM_SPU_LANDING_SLACK = 64;        // a resync target this close past an SPU range lands at its start
inline constexpr u32 GCM_RECYCLE_STALL_SLEEPS = 2000;   // ring-full wait: 1 ms sleeps without get moving ...
inline constexpr u32 GCM_RECYCLE_MAX_SLEEPS = 60000;    // ... or in all, before it gives up
inline constexpr u32 GCM_SEGMENT_STALL_SLEEPS = 2000;   // segment wait: sleeps without get moving

// ---- Command-buffer walker report budgets ----------------------------------------------------
inline constexpr u32 GCM_NO_IO_REPORTS = 16;           // "has no IO mapping" lines in all
inline constexpr u32 GCM_NO_IO_SAME_GET_REPORTS = 4;   // ... for the get of the previous line only while fewer printed
inline constexpr u32 GCM_UNMAPPED_BRANCH_REPORTS = 8;  // "to unmapped IO" lines, jumps and calls together
inline constexpr u32 GCM_SEMA_RELEASE_REPORTS = 40;    // "[SEMA-REL]" lines
inline constexpr u32 GCM_SEMA_GIVE_UP_REPORTS = 12;    // "[SEMA] acquire ... gave up" lines
inline constexpr u32 GCM_REPORT_HOLD_REPORTS = 16;     // "[report-hold]" lines
inline constexpr u32 GCM_GET_REPORT_TRACE = 6;         // "[GET_REPORT] type=" lines
inline constexpr u32 GCM_GET_REPORT_UNMAPPED_REPORTS = 4;  // "main-memory offset ... is not IO-mapped" lines
inline constexpr u32 GCM_CIRCLING_REPORTS = 8;         // "walker circling" lines
inline constexpr u32 GCM_TITLE_RECYCLE_REPORTS = 8;    // "recycled the title's own ring" lines
inline constexpr u32 GCM_RESYNC_REPORTS = 8;           // resync lines and resync-hook calls
inline constexpr u32 GCM_SPU_LANDING_REPORTS = 8;      // "landing on SPU pushbuffer" lines
inline constexpr u32 GCM_RESCUE_REPORTS = 8;           // "resync rescued" lines
inline constexpr u32 GCM_STEP_LOG_REPORTS = 3;         // step-log dumps
inline constexpr u32 GCM_RECYCLE_STALL_REPORTS = 4;    // "fifo recycle: drain stalled" lines
inline constexpr u32 GCM_SEGMENT_STALL_REPORTS = 4;    // "fifo segment: walker stalled" lines
inline constexpr u32 GCM_UNKNOWN_WORD_REPORTS = 16;    // "[FIFOUW]" lines (RTT_DUMP)
