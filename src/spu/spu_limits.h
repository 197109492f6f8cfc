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
