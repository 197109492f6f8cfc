// The CPU vertex path: the RSX vertex arrays in guest memory converted into the host
// vertices the renderer draws from. Guest-shader vertices are 16 float4 attributes
// (256 bytes, attribute j at float4 j); basic vertices are 36 bytes. Render thread only.
#pragma once
#include "guest_types.h"

struct rsx_state;

inline constexpr u32 D3D12_VP_VERTEX_BYTES = 256;
inline constexpr u32 D3D12_VP_ATTRIBS = 16;
// One half of the VP vertex ring: 1,048,576 vertices of 256 bytes.
inline constexpr u32 D3D12_VP_RING_HALF = 0x10000000;

// One attribute source of a draw, gathered once per draw.
struct vp_fetch_attr {
  u32 index;      // destination float4 of the host vertex
  u32 local;      // 1: local memory
  u32 offset;     // (offset word & 0x7FFFFFFF) + the vertex-data base offset
  u32 page;       // offset >> 20: the 1 MiB I/O page of element 0
  u32 address;    // guest address of element 0 (every element address is formed in 32 bits)
  u32 stride;
  u32 type;
  u32 size;       // 1-4
  u32 per_vertex; // the element index is the vertex index
  u32 frequency;
  u32 modulo;     // 1: vertex index modulo frequency; 0: divided by it
};

// The basic pipeline's vertex: position, colour, texture coordinate.
struct basic_vertex {
  f32 x, y, z;
  f32 r, g, b, a;
  f32 u, v;
};
static_assert(sizeof(basic_vertex) == 36, "the basic input layout");

// i / 255 as single floats.
extern f32 u8_unorm_table[256];
// The defaults (RSX default values, components beyond an array's size forced to 0 / 1)
// and the attributes of mask to fetch; the layout hash when hash is not null. Returns
// the count of fetched attributes (also in *count).
u32 gather_attribs_vp(const rsx_state* state, f32 defaults[16][4], vp_fetch_attr attrs[16], u32* count, u64* hash,
                      u32 mask);
// One host vertex of vertex index i: the defaults with each fetched attribute converted.
void fetch_vertex_vp(u8* guest_base, const f32 defaults[16][4], const vp_fetch_attr* attrs, u32 count, u32 i,
                     f32 out[16][4]);
// The basic vertex of vertex index i (white at the origin without a state or guest memory).
void basic_vertex_from_attribs(const rsx_state* state, u32 i, basic_vertex* out);
// PERF (atoi, read once).
u32 vtx_perf_enabled();
// The performance counter in seconds.
double vtx_perf_seconds();
// Adds the ticks since start (when not 0) and count vertices to the vertex statistics.
void vtx_upload_time_add(u64 start, u32 count);
// The shared index scratch buffer with room for n entries, or null (the old one kept).
u32* index_scratch_reserve(u64 n);
// The VP_ATTRS listings of a new set of enabled attributes.
void vp_attr_report(const rsx_state* state);
void d3d12_vertex_test_reset();

// ---- Array-draw uploads (d3d12_vertex_upload.cpp) -----------------------------------------
// Each writes triangle-list vertices at the VP ring's write position in the current half
// and returns the vertices written (0: nothing); the position advances by 256 each.
u32 upload_tris_vp(const rsx_state* state, u32 first, u32 count, u32 mask);
u32 upload_strip_vp(const rsx_state* state, u32 first, u32 count, bool fan, u32 mask);
u32 upload_quads_vp(const rsx_state* state, u32 first, u32 count, u32 mask);
u32 upload_quadstrip_vp(const rsx_state* state, u32 first, u32 count, u32 mask);

// The upload counters (read and cleared by the frame statistics).
struct d3d12_upload_counters {
  u64 budget_vertices, budget_draws, budget_truncated;
  double vertex_fetch_seconds;
  u64 vertices_fetched;
  u64 upload_ticks;  // indexed uploads (vtx_upload_time_add)
};
extern d3d12_upload_counters g_d3d12_upload;
void d3d12_upload_test_reset();
