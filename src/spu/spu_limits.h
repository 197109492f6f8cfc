// Limits of the SPU runtime, each with its reason.
#pragma once
#include "guest_types.h"

// Registry entries: room for every lifted function of every image the program brings
// (about two entries per bucket when full).
inline constexpr u32 SPU_FN_REGISTRY_MAX = 0x40000;
inline constexpr u32 SPU_FN_BUCKETS = 131072;  // bucket = ((a / 4) * 96689) & 0x1FFFF
// Verified regions and overlay signatures share one table: the job modules and their
// overlays number a few dozen.
inline constexpr u32 SPU_REGION_MAX = 128;
// Pieces of one region: the verified code ranges of one job module.
inline constexpr u32 SPU_REGION_PIECES_MAX = 8;
// Region EA set: four times the region limit keeps the linear probes short.
inline constexpr u32 SPU_REGION_EA_SLOTS = 512;
// Distinct cross-image triples remembered only to log each once.
inline constexpr u32 SPU_CROSS_IMAGE_MAX = 64;
// Resident overlay code spans per context (also the width of spu_context.spans).
inline constexpr u32 SPU_CODE_SPANS = 4;
// DMA GETs shorter than this are data, not overlay code, unless their EA is a region's.
inline constexpr u32 SPU_OVERLAY_MIN_STREAM = 512;
// Micro-stepping runs simple code in place; the cap keeps a loop without a branch
// out from hanging the SPU.
inline constexpr u32 SPU_MICROSTEP_MAX = 4096;
// Default host recursion limit of translated SPU calls (SPU_HOST_DEPTH_MAX overrides):
// deep enough for real call chains, shallow enough for an SPU thread's host stack.
inline constexpr u32 SPU_HOST_DEPTH_DEFAULT = 2000;
// PCs kept by the depth guard for its report.
inline constexpr u32 SPU_DEPTH_RING = 24;
// Unlifted-LS job ends reported in detail per process.
inline constexpr u32 SPU_UNLIFTED_REPORTS = 16;
// Job code lives below this LS address; a miss at or above it is runtime-loaded code.
inline constexpr u32 SPU_UNLIFTED_LS_BASE = 0x15000;
// MXCSR bits of SPU floating point: flush-to-zero, denormals-are-zero, round toward zero.
inline constexpr u32 SPU_MXCSR_BITS = 0xE040;

// ---- SPU programs: images, groups, threads and the workload registry --------------------
// Workload registry entries: every whole image, policy module, job and task binary the
// translated program brings; a full registry drops the next one with a message.
inline constexpr u32 SPU_WORKLOAD_MAX = 4096;
// Fingerprints remembered by the cache: the few job binaries a frame dispatches again.
inline constexpr u32 SPU_FP_CACHE_SLOTS = 8;
// Distinct missing programs reported once each; beyond that every miss reports.
inline constexpr u32 SPU_MISS_TABLE_MAX = 64;
// Switch names the cached environment lookup keeps (longer names: plain lookups).
inline constexpr u32 SPU_ENV_CACHE_SLOTS = 64;
inline constexpr u32 SPU_ENV_NAME_MAX = 48;
// Segment entries one importer writes: the program header walk stops there.
inline constexpr u32 SPU_IMAGE_SEGMENTS_MAX = 32;
// Segments spu_context_init applies from a record: twice what the importers write, so
// a record the game built itself still loads, and a corrupt count stays bounded.
inline constexpr u32 SPU_CONTEXT_SEGMENTS_MAX = 64;
// Segment tables [base, end): kept below the staging area, so that a table starting
// near the end wraps to the base before it is written instead of running on into the
// staged files.
inline constexpr u32 SPU_SEGMENT_AREA_BASE = 0x0D000000;
inline constexpr u32 SPU_SEGMENT_AREA_END = 0x0D800000;
// Staging area of opened image files [base, end).
inline constexpr u32 SPU_STAGING_BASE = 0x0D800000;
inline constexpr u32 SPU_STAGING_END = 0x0E000000;
// Largest image file sys_spu_image_open reads (and raw image size it fingerprints).
inline constexpr u32 SPU_IMAGE_FILE_MAX = 0x100000;
// Image-to-ELF pairs recorded by _sys_spu_image_import.
inline constexpr u32 SPU_IMPORT_LOOKUP_MAX = 32;
// Distinct ELFs SPU_DUMP_IMPORT writes out.
inline constexpr u32 SPU_IMPORT_DUMPS_MAX = 16;
// Thread groups and SPU threads: the kernel's own table sizes; the next create answers
// CELL_EAGAIN (0x80010001).
inline constexpr u32 SPU_GROUP_MAX = 32;
inline constexpr u32 SPU_THREAD_MAX = 256;
inline constexpr u32 SPU_GROUP_THREADS = 8;  // SPU numbers 0..7 of one group
inline constexpr u32 SPU_THREAD_NONE = 256;  // thread_slot[] value of an empty SPU number
inline constexpr u32 SPU_GROUP_ID_BASE = 0x1000;
inline constexpr u32 SPU_THREAD_ID_BASE = 0x2000;
// Event queues whose last work word an interpreted re-run remembers (queue ids 0..63;
// other ids are re-run with the word they are given).
inline constexpr u32 SPU_INTERP_QUEUE_WORDS = 64;
// SPU ports: a thread's port table keeps 8 connections (a ninth is not recorded and its
// events fall back to the group's table of ports 0..63).
inline constexpr u32 SPU_THREAD_PORTS = 8;
inline constexpr u32 SPU_GROUP_PORTS = 64;
// An SPU user event waits this long for the PPU to connect its port, then is answered
// CELL_ENOTCONN.
inline constexpr u32 SPU_PORT_WAIT_MS = 200;
// A mailbox write behind an unread word polls this many times, 1 ms apart, before it
// answers CELL_EBUSY.
inline constexpr u32 SPU_MB_DRAIN_POLLS = 250;
// Registered host handlers of SPU entry ids.
inline constexpr u32 SPU_HLE_PROGRAM_MAX = 64;
// Host stack of an SPU thread: translated SPU code nests deeply (SPU_HOST_STACK_BIG for
// the big one), and the guarantee kept for reporting a stack overflow.
inline constexpr u64 SPU_HOST_STACK = 0x1000000;
inline constexpr u64 SPU_HOST_STACK_BIG = 0x20000000;
inline constexpr u64 SPU_STACK_GUARANTEE = 256 * 1024;
// Destroy waits this long (1 ms polls) for running threads before answering CELL_EBUSY.
inline constexpr u32 SPU_DESTROY_WAIT_MS = 250;
// Group start waits this many 1 ms polls for a worker to publish its context.
inline constexpr u32 SPU_WORKER_PUBLISH_POLLS = 2000;
