// Per-draw vertex shaders: the vertex program current at a draw, found by a hash of its
// microcode in a cache of compiled shaders (translated and compiled through the disk
// cache on a miss), with a memo in front that answers a repeated start slot without
// hashing while the program memory is unchanged; and the renderer's vertex-program
// pipeline pair built from the whole program buffer. Render thread only: nothing here
// is locked.
#pragma once
#include "gcm/rsx_state.h"
#include "shaders/rsx_shader_cache.h"

struct rsx_vs_cache_entry {
  u32 hash;                // FNV-1a 32 of the program (0 becomes 1), mixed with the branch key
  u32 branch_key;          // transform branch bits when the program uses BRB or CLB, else 0
  rsx_blob vertex_shader;  // the input-structure variant ("guest_vp2"); set = in use
  rsx_blob fetch_shader;   // the GPU-fetch variant ("guest_vp_gf"), or 0
  u32 uses_low_constants;  // the text reads vp_c[0] to vp_c[3]
  u32 attribute_mask;      // input attributes read, 0xFFFF for all
  u64 last_used;           // renderer frame number of the last use
  // A hit needs the program's bytes equal too (kept beside the table): two programs
  // of one 32-bit hash are told apart.
  u32 program_bytes;
};
extern rsx_vs_cache_entry g_rsx_vs_cache[RSX_VS_CACHE_ENTRIES];
extern u32 g_rsx_vs_cache_count;

// The renderer's side of the vertex-program pipelines, as built by rsx_vp_pipelines_init.
struct rsx_vp_pipeline_state {
  rsx_blob vertex_shader;  // compiled whole-buffer program
  u32 generation;          // advanced on every new vertex shader
  u32 program_length;      // bytes of program it was built from
  u32 uses_low_constants;
  bool ready;
  u64 coverage;            // "vpps"
  u64 colour;              // "vppsc"
};
extern rsx_vp_pipeline_state g_rsx_vp_pipelines;

// What a vertex-program pipeline state is made of: root signature "VP", 16 input
// elements "ATTR" i (R32G32B32A32_FLOAT, slot 0, offset 16 i, per vertex), triangles,
// one R8G8B8A8_UNORM target (write mask 0xF, no blending), D24_UNORM_S8_UINT depth with
// LESS_EQUAL and writes on, no culling, solid fill, depth clip on, sample mask
// 0xFFFFFFFF and one sample. The renderer fills in its own description from this.
struct rsx_vp_pipeline_desc {
  const char* name;  // "vpps" or "vppsc"
  rsx_blob vertex_shader, pixel_shader;
};

// The renderer's services, filled by the renderer; a null slot gives the answer noted.
struct rsx_vp_renderer_ops {
  // The renderer's frame number (null: 0).
  u64 (*frame_number)();
  // The renderer fetches vertices on the GPU (null: no).
  bool (*gpu_fetch_enabled)();
  // Root signature "VP" exists (null: no, and no pipelines are built).
  bool (*vp_root_signature)();
  // Creates one pipeline state; an HRESULT (null: fails).
  u32 (*create_pipeline)(const rsx_vp_pipeline_desc& desc, u64* pipeline);
  // Releases a pipeline state the GPU may still use (deferred).
  void (*release_pipeline)(u64 pipeline);
  // Calls each with every message held by the device's debug message queue.
  void (*debug_messages)(void (*each)(const char* message));
  // The method state the renderer holds as current (null: none).
  const rsx_state* (*current_state)();
  // The guest address of the texture bound to unit 0 (RSX_DBG_VP; null: none).
  u32 (*texture0_address)();
};
extern rsx_vp_renderer_ops g_rsx_vp_renderer;

// The cache slot (0-2,047) of the draw's vertex shader, or -1.
i32 rsx_vp_shader_for_draw(rsx_state* state);
// Builds the pipeline pair from the renderer's current state.
void rsx_vp_pipelines_init();

// Program hashes computed so far (the memo's test).
extern u64 g_rsx_vp_hashes;
// FNV-1a 32 (basis 0x811C9DC5, prime 16777619) over size bytes; 0 becomes 1.
u32 rsx_vp_program_hash32(const u8* bytes, u32 size);

// For tests: empties the cache (releasing its shaders), the memo and the pipelines,
// forgets the prints and re-reads the switches.
void rsx_vp_cache_test_reset();
