// Fragment-program pipelines: in pass 1 of the replay every guest-shader draw record
// gets the pipeline state of its fragment program, vertex shader and fixed-function
// state from fp_pipeline_cache, or one built for it (translation, text edits, compile
// through the shader cache, pipeline creation). A build that failed is kept as an entry
// without a pipeline, so it is not tried again; such records draw with the fallback
// pipeline (pso 0). Render thread only.
#pragma once
#include <type_traits>

#include "d3d12/d3d12_device.h"
#include "d3d12/d3d12_record.h"
#include "shaders/rsx_fp.h"

// Pipelines kept, and slots of the index in front of them (a repeated combination is one
// probe; a full cache evicts the least recently used entry).
inline constexpr u32 D3D12_FP_PIPELINES = 8192;
inline constexpr u32 D3D12_FP_PIPELINE_INDEX = 4096;
// Bytes of the generated text of the program being built.
inline constexpr u32 D3D12_FP_TEXT_BYTES = 0x40000;

// Everything a pipeline depends on, zero-filled before it is derived so that equal keys
// compare equal byte for byte (the vs generation is 0 unless vs_slot is negative, the
// unnormalised sizes are 0 unless their mask is set).
struct fp_pipeline_key {
  i32 vs_slot;
  u32 vs_hash;
  u32 vs_generation;
  u32 blend_key;
  u32 render_targets;
  u32 colour_format;
  u32 shader_control;
  u32 program_hash;
  u32 colour_write_mask;
  u32 cull_key;
  u32 cube_mask;
  u32 unnormalised_mask;
  rsx_fp_texture_size unnormalised_sizes[16];
  u8 gamma[16];
  u8 sign_expand[16];
  rsx_fp_depth_compare depth_compare[16];
  u32 srgb;
  u32 alpha_function;
  u64 depth_stencil_key;
  i32 depth_bias;
  u32 slope_bits;
  u8 gpu_fetch;
  u8 pad[7];
};
static_assert(std::has_unique_object_representations_v<fp_pipeline_key>, "keys compare byte for byte");

struct fp_pipeline_entry {
  u32 program_word;  // diagnostics only
  fp_pipeline_key key;
  u64 last_used;     // render_count of the last replay that used it
  d3d12_handle pipeline;  // 0 for a build that failed
  bool filled;
};

struct fp_pipeline_cache {
  fp_pipeline_entry entries[D3D12_FP_PIPELINES];
  u32 count;
  u16 index[D3D12_FP_PIPELINE_INDEX];  // 0 empty, else entry number + 1
};
extern fp_pipeline_cache g_fp_pipeline_cache;

// Counted per lookup for the frame report (which resets them).
struct fp_pipeline_stats {
  u32 pso_lookups, pso_misses, pso_hashed_bytes;
  u64 builds, failed_builds;
};
extern fp_pipeline_stats g_fp_pipeline_stats;

// The texture facts the key reads from other parts of the renderer; a null slot answers 0.
struct d3d12_fp_texture_facts {
  // Units of the record sampled as cube maps (before the program's units-read mask).
  u32 (*cube_mask)(const rsx_draw_record& record);
  // A unit's gamma byte and sign-expand byte from its format, remap, filter and address mode.
  u8 (*gamma)(u32 format, u32 remap, u32 filter, u32 address_mode);
  u8 (*sign_expand)(u32 format, u32 remap, u32 filter, u32 address_mode);
};
extern d3d12_fp_texture_facts g_d3d12_fp_texture_facts;

// Pass 1's step for one guest-shader draw record: sets its pso (0: draw with the fallback).
void d3d12_fp_pipeline_for_record(rsx_draw_record& record);
// Every record of the frame with guest shaders that is not a clear.
void d3d12_fp_pipelines_pass1();
// The index slot of a key.
u32 d3d12_fp_index_slot(const fp_pipeline_key& key);
// The description a key gives (shaders and root signature filled in by the caller).
void d3d12_fp_pipeline_desc_of(const fp_pipeline_key& key, d3d12_graphics_pipeline_desc* desc);
// For tests: releases nothing, forgets every entry, the prints and the switches.
void d3d12_fp_pipeline_test_reset();
