// Limits of the Direct3D 12 renderer, each with what it counts and why it is that size.
#pragma once
#include "guest_types.h"

// Back buffers of the flip-model swap chain: one shown while the other is drawn.
inline constexpr u32 D3D12_BACK_BUFFERS = 2;
// Smallest side of the depth buffer: offscreen targets of the game reach 2048 texels.
inline constexpr u32 D3D12_DEPTH_MIN_SIDE = 2048;
// Resolution scales accepted from HALYARD_RES_SCALE (outside: unscaled).
inline constexpr double D3D12_SCALE_MIN = 0.5;
inline constexpr double D3D12_SCALE_MAX = 4.0;
// Widths accepted from HALYARD_RENDER_WIDTH (outside: ignored).
inline constexpr u32 D3D12_RENDER_WIDTH_MIN = 320;
inline constexpr u32 D3D12_RENDER_WIDTH_MAX = 7680;
// One fence-wait slice: a STUCK report per slice, messages pumped between slices.
inline constexpr u32 D3D12_FENCE_SLICE_MS = 2000;
// Deferred releases per parity within one frame; a full list synchronises with the GPU
// and drains before taking more, so nothing in use is released.
inline constexpr u32 D3D12_DEFERRED_RESOURCES = 4096;
inline constexpr u32 D3D12_DEFERRED_PIPELINES = 1024;
// Draw records captured in one frame (the per-draw constant rings hold 6,144 draws).
inline constexpr u32 D3D12_RECORDS_MAX = 6144;
// Caption text kept for the frame end's window title (with its terminator).
inline constexpr u32 D3D12_TITLE_CHARS = 128;
// Shader-visible CBV/SRV/UAV descriptors: every texture unit of every record of a frame
// in flight gets its own view (6,144 records x 16 units x 2 frames) plus room for targets.
inline constexpr u32 D3D12_SRV_HEAP_SLOTS = 197792;
// Shader-visible samplers; slots 0 and 1 hold the default samplers.
inline constexpr u32 D3D12_SAMPLER_HEAP_SLOTS = 2048;
// Render-target views of offscreen targets (the colour-target table holds 1,024).
inline constexpr u32 D3D12_OFFSCREEN_RTV_SLOTS = 1024;
// The basic path's vertex buffer: 36 MiB of 36-byte vertices.
inline constexpr u64 D3D12_BASIC_VB_BYTES = 36ull << 20;
inline constexpr u32 D3D12_BASIC_VERTEX_BYTES = 36;
// Adapters kept from the enumeration.
inline constexpr u32 D3D12_ADAPTERS_MAX = 16;
// Failed Close and Present calls reported (the frame goes on regardless).
inline constexpr u32 D3D12_CALL_REPORTS = 4;
// Scan-out presentations listed under SCANOUT_FB_DBG.
inline constexpr u32 D3D12_SCANOUT_REPORTS = 12;
// Present flag that allows tearing (DXGI_PRESENT_ALLOW_TEARING).
inline constexpr u32 D3D12_PRESENT_ALLOW_TEARING = 0x200;
// The wait for the GPU before the process ends (a stuck GPU must not keep it alive).
inline constexpr u32 D3D12_REST_WAIT_MS = 1000;
// Distinct colour targets one VP_SUBMIT listing names.
inline constexpr u32 D3D12_SUBMIT_TARGETS = 8;
// Atlas uploads logged ("atlas uploaded"): the first few show that textured text works.
inline constexpr u32 D3D12_ATLAS_REPORTS = 3;
// Per-draw constant blocks: one slot per record of each upload half. A vertex block is
// the 512 transform constants (8,192 bytes) and the two position fields, padded to a
// multiple of 256 bytes (the constant-buffer view alignment).
inline constexpr u32 D3D12_VS_CONSTANT_SLOT_BYTES = 8448;
// A fragment block: the program's inline constants and fp_alpha in one 4,096-byte slot,
// so a program keeps at most 255 constants there (a longer one draws with the fallback).
inline constexpr u32 D3D12_FS_CONSTANT_SLOT_BYTES = 4096;
inline constexpr u32 D3D12_FP_BLOCK_CONSTANTS = 255;
// Fragment programs whose facts are kept (length, hash, unit masks, constant offsets);
// a program that maps to a used index replaces its entry.
inline constexpr u32 D3D12_FP_ANALYSIS_ENTRIES = 512;
// Bytes of a fragment program the renderer reads: longer programs are cut there.
inline constexpr u32 D3D12_FP_PROGRAM_MAX = 0x10000;
// Replays whose basic pass D3D12_IQ lists: the first few show the matrix and vertices.
inline constexpr u32 D3D12_BASIC_IQ_REPORTS = 3;
