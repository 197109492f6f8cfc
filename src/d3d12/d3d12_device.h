// The device seam: exactly the Direct3D 12, DXGI and HLSL-compiler operations the
// renderer calls, as one table over integer handles (0 = none). The Windows build fills
// it with the real calls (d3d12_device_win32.cpp); both builds have the headless stand-in
// device (d3d12_standin_device.h), which the Linux build runs on and tests install.
// Results are HRESULT values (0 = success); enumerations carry the Direct3D values, so
// the Windows side passes them through unchanged.
#pragma once
#include "guest_types.h"

using d3d12_handle = u64;

inline constexpr u32 D3D12_OK = 0;
inline constexpr u32 D3D12_E_FAIL = 0x80004005;
inline constexpr u32 D3D12_E_NOTIMPL = 0x80004001;
inline constexpr u32 D3D12_E_OUTOFMEMORY = 0x8007000E;
inline constexpr u32 D3D12_E_NOT_FOUND = 0x887A0002;  // enumeration past the last adapter
inline constexpr u32 D3D12_E_DEVICE_REMOVED = 0x887A0005;

enum d3d12_heap_kind : u32 { D3D12_HEAP_DEFAULT = 1, D3D12_HEAP_UPLOAD = 2, D3D12_HEAP_READBACK = 3 };

// DXGI formats the renderer names.
enum d3d12_format : u32 {
  D3D12_FMT_UNKNOWN = 0,
  D3D12_FMT_R32G32B32A32_FLOAT = 2,
  D3D12_FMT_R16G16B16A16_FLOAT = 10,
  D3D12_FMT_R32G32B32_FLOAT = 6,
  D3D12_FMT_R32G32_FLOAT = 16,
  D3D12_FMT_R8G8B8A8_UNORM = 28,
  D3D12_FMT_R32_FLOAT = 41,
  D3D12_FMT_R24G8_TYPELESS = 44,
  D3D12_FMT_D24_UNORM_S8_UINT = 45,
  D3D12_FMT_R24_UNORM_X8_TYPELESS = 46,  // the depth plane of an R24G8 texture
  D3D12_FMT_X24_TYPELESS_G8_UINT = 49,   // its stencil plane (views of it read plane 1)
  D3D12_FMT_R8_UNORM = 61,
};

// Resource states (D3D12_RESOURCE_STATES).
enum d3d12_state : u32 {
  D3D12_ST_PRESENT = 0,
  D3D12_ST_VERTEX_AND_CONSTANT_BUFFER = 0x1,
  D3D12_ST_INDEX_BUFFER = 0x2,
  D3D12_ST_RENDER_TARGET = 0x4,
  D3D12_ST_DEPTH_WRITE = 0x10,
  D3D12_ST_NON_PIXEL_SHADER_RESOURCE = 0x40,
  D3D12_ST_PIXEL_SHADER_RESOURCE = 0x80,
  D3D12_ST_COPY_DEST = 0x400,
  D3D12_ST_COPY_SOURCE = 0x800,
  D3D12_ST_GENERIC_READ = 0xAC3,
};

// Descriptor heap types (D3D12_DESCRIPTOR_HEAP_TYPE).
enum d3d12_heap_type : u32 { D3D12_DH_CBV_SRV_UAV = 0, D3D12_DH_SAMPLER = 1, D3D12_DH_RTV = 2, D3D12_DH_DSV = 3 };

// A committed resource: a buffer of width bytes, or a 2-D texture of one mip and one sample.
inline constexpr u32 D3D12_RES_ALLOW_RENDER_TARGET = 0x1;
inline constexpr u32 D3D12_RES_ALLOW_DEPTH_STENCIL = 0x2;
struct d3d12_resource_desc {
  d3d12_heap_kind heap;
  bool texture;
  u64 width;   // bytes of a buffer, texels of a texture
  u32 height;  // 1 for a buffer
  d3d12_format format;
  u32 flags;
  d3d12_state state;
  bool depth_clear;  // optimised clear value depth 1.0, stencil 0 (depth textures)
};

// A committed 2-D texture in the default heap with array slices, mip levels and an
// optimised clear value.
enum d3d12_clear_kind : u32 {
  D3D12_CLEAR_NONE = 0,
  D3D12_CLEAR_COLOUR_ZERO = 1,  // the texture's format, all channels 0
  D3D12_CLEAR_DEPTH_ONE = 2,    // D24_UNORM_S8_UINT, depth 1.0, stencil 0
};
struct d3d12_texture_desc {
  u32 width, height;
  u32 array_size;  // slices (0 counts as 1)
  u32 mip_levels;  // levels (0 counts as 1)
  d3d12_format format;
  u32 flags;       // D3D12_RES_ALLOW_*
  d3d12_state state;
  d3d12_clear_kind clear;
};

// Depth-stencil clear flags (D3D12_CLEAR_FLAGS).
inline constexpr u32 D3D12_CLEAR_FLAG_DEPTH_BIT = 0x1;
inline constexpr u32 D3D12_CLEAR_FLAG_STENCIL_BIT = 0x2;

// What DXGI tells of an adapter.
struct d3d12_adapter_desc {
  char name[128];  // UTF-8; "?" when unreadable
  u32 vendor, device;
  bool software;
  u64 video_memory;  // dedicated, in bytes
};

// Root signatures as data (d3d12_tables.cpp holds "basic" and "VP").
enum d3d12_root_kind : u32 { D3D12_RP_CONSTANTS, D3D12_RP_CBV, D3D12_RP_SRV, D3D12_RP_SRV_TABLE, D3D12_RP_SAMPLER_TABLE };
enum d3d12_visibility : u32 { D3D12_VIS_ALL = 0, D3D12_VIS_VERTEX = 1, D3D12_VIS_PIXEL = 5 };
struct d3d12_root_param {
  d3d12_root_kind kind;
  u32 shader_register;  // first register (b, t or s)
  u32 count;            // constants, or descriptors of the table's one range
  d3d12_visibility visibility;
};
struct d3d12_root_signature_desc {
  const char* name;
  const d3d12_root_param* params;
  u32 param_count;
  bool deny_hull_domain_geometry;   // flags beyond "allow input-assembler input layout"
  bool linear_static_sampler_s0;    // linear filter, clamp, max LOD largest float, pixel
};

// Built-in pipeline states (d3d12_tables.cpp).
enum d3d12_topology_type : u32 { D3D12_TOPO_POINT = 1, D3D12_TOPO_LINE = 2, D3D12_TOPO_TRIANGLE = 3 };
struct d3d12_pipeline_desc {
  const char* name;
  d3d12_handle root_signature;
  d3d12_handle vs, ps;  // compiled blobs
  d3d12_topology_type topology;
  bool alpha_blend;     // source alpha / inverse source alpha (alpha: one / inverse source alpha)
  bool depth_test;      // less-equal, write all; stencil always off
  // The guest-shader vertex: 16 inputs "ATTR" 0-15 of R32G32B32A32_FLOAT at 16 i bytes
  // (the vertex-program pipelines); else the basic vertex.
  bool guest_attributes;
};

// A guest-shader pipeline state: every fixed-function field in Direct3D 12 values
// (D3D12_BLEND, D3D12_BLEND_OP, D3D12_CULL_MODE, D3D12_COMPARISON_FUNC, D3D12_STENCIL_OP).
struct d3d12_blend_target {
  bool enable;
  u8 src, dest, op, src_alpha, dest_alpha, op_alpha;
  u8 write_mask;  // D3D12_COLOR_WRITE_ENABLE bits
};
struct d3d12_stencil_face {
  u8 fail, depth_fail, pass, func;
};
struct d3d12_graphics_pipeline_desc {
  const char* name;
  d3d12_handle root_signature;
  d3d12_handle vs, ps;    // compiled blobs
  bool guest_attributes;  // the 16 "ATTR" inputs of the guest-shader vertex; else no input layout
  d3d12_blend_target blend;  // render target 0, copied to every further target
  u32 cull_mode;
  bool front_counter_clockwise;
  i32 depth_bias;
  f32 slope_scaled_depth_bias;
  bool depth_clip;
  bool depth_enable, depth_write;
  u32 depth_func;
  bool stencil_enable;
  u8 stencil_read_mask, stencil_write_mask;
  d3d12_stencil_face front, back;
  u32 render_targets;  // 0-4, each of rt_format
  d3d12_format rt_format;
  d3d12_format dsv_format;
};

struct d3d12_sampler_desc {
  bool linear;  // min/mag/mip linear, else point
  bool wrap;    // U/V/W wrap, else clamp
};

// A sampler in Direct3D 12 values (D3D12_FILTER, D3D12_TEXTURE_ADDRESS_MODE,
// D3D12_COMPARISON_FUNC): the guest texture units' samplers.
struct d3d12_sampler_state {
  u32 filter;
  u32 address_u, address_v, address_w;
  f32 mip_lod_bias;
  u32 max_anisotropy;
  u32 comparison;
  f32 border[4];
  f32 min_lod, max_lod;
};

// A placed footprint at offset 0 of a buffer: row_pitch bytes per row.
struct d3d12_footprint {
  d3d12_format format;
  u32 width, height, row_pitch;
};

struct d3d12_device_ops {
  // ---- Bring-up --------------------------------------------------------------------------
  u32 (*enable_debug_layer)();
  u32 (*create_factory)(d3d12_handle* factory);
  // The index-th adapter: by GPU preference (high performance, or minimum power) when
  // the factory offers it, else in plain order; D3D12_E_NOT_FOUND past the last.
  u32 (*enum_adapter)(d3d12_handle factory, u32 index, bool min_power, d3d12_handle* adapter);
  u32 (*adapter_desc)(d3d12_handle adapter, d3d12_adapter_desc* out);
  u32 (*enum_warp_adapter)(d3d12_handle factory, d3d12_handle* adapter);
  // Feature level 11_0 on the adapter (0: the default adapter).
  u32 (*create_device)(d3d12_handle adapter, d3d12_handle* device);
  // The adapter the device runs on, looked up through its LUID.
  u32 (*device_adapter_desc)(d3d12_handle factory, d3d12_handle device, d3d12_adapter_desc* out);
  u32 (*create_queue)(d3d12_handle device, d3d12_handle* queue);
  // Whether tearing presents are allowed; false when the query fails.
  bool (*tearing_supported)(d3d12_handle factory);
  // Two-buffer flip-discard chain of R8G8B8A8_UNORM on the window; Alt+Enter off.
  u32 (*create_swap_chain)(d3d12_handle factory, d3d12_handle queue, u64 window, u32 width, u32 height,
                           bool tearing, d3d12_handle* swap_chain);
  u32 (*swap_chain3)(d3d12_handle swap_chain, d3d12_handle* swap_chain3);
  u32 (*get_buffer)(d3d12_handle swap_chain, u32 index, d3d12_handle* resource);
  u32 (*create_heap)(d3d12_handle device, d3d12_heap_type type, u32 count, bool shader_visible, d3d12_handle* heap);
  u32 (*descriptor_size)(d3d12_handle device, d3d12_heap_type type);
  void (*create_rtv)(d3d12_handle device, d3d12_handle resource, d3d12_handle heap, u32 index);
  void (*create_dsv)(d3d12_handle device, d3d12_handle resource, d3d12_handle heap, u32 index);
  // Null 2-D views (R8G8B8A8_UNORM, mapping 0x1688, one mip) into slots first.. of heap.
  void (*create_null_srvs)(d3d12_handle device, d3d12_handle heap, u32 first, u32 count);
  // A 2-D view of resource (format, default mapping, one mip) into slot index of heap.
  void (*create_srv)(d3d12_handle device, d3d12_handle resource, d3d12_format format, d3d12_handle heap, u32 index);
  void (*create_sampler)(d3d12_handle device, d3d12_handle heap, u32 index, const d3d12_sampler_desc& desc);
  void (*create_sampler_state)(d3d12_handle device, d3d12_handle heap, u32 index, const d3d12_sampler_state& state);
  u32 (*create_resource)(d3d12_handle device, const d3d12_resource_desc& desc, d3d12_handle* resource);
  u32 (*create_texture)(d3d12_handle device, const d3d12_texture_desc& desc, d3d12_handle* resource);
  // A committed buffer of bytes in the heap (upload and readback: generic read / copy dest).
  u32 (*create_committed_resource)(d3d12_heap_kind heap, u64 bytes, d3d12_handle* resource);
  u32 (*create_allocator)(d3d12_handle device, d3d12_handle* allocator);
  u32 (*create_list)(d3d12_handle device, d3d12_handle allocator, d3d12_handle* list);
  u32 (*create_fence)(u64 initial, d3d12_handle* fence);
  u32 (*create_event)(d3d12_handle* event);
  // Serialises (version 1) and creates; *serialise_failed tells which step failed, error
  // gets the serialiser's text (empty when none).
  u32 (*create_root_signature)(d3d12_handle device, const d3d12_root_signature_desc& desc, d3d12_handle* root,
                               bool* serialise_failed, char* error, u32 error_size);
  // HLSL text, entry point "main"; error gets the compiler's text (empty when none).
  u32 (*compile)(const char* source, const char* name, const char* profile, d3d12_handle* blob, char* error,
                 u32 error_size);
  // D3DCreateBlob: a blob of bytes (contents undefined); and a blob's bytes and size.
  u32 (*create_blob)(u64 bytes, d3d12_handle* blob);
  u8* (*blob_data)(d3d12_handle blob);
  u64 (*blob_size)(d3d12_handle blob);
  u32 (*create_pipeline)(d3d12_handle device, const d3d12_pipeline_desc& desc, d3d12_handle* pipeline);
  // Triangles, sample mask all, one sample, alpha-to-coverage and independent blend off.
  u32 (*create_graphics_pipeline)(d3d12_handle device, const d3d12_graphics_pipeline_desc& desc,
                                  d3d12_handle* pipeline);
  u32 (*map)(d3d12_handle resource, void** data);
  void (*unmap)(d3d12_handle resource);
  u64 (*gpu_address)(d3d12_handle resource);
  void (*set_name)(d3d12_handle object, const char* name);
  // ---- Fences ------------------------------------------------------------------------------
  // signal: the queue sets the fence to value once the work before it is done.
  u32 (*signal)(d3d12_handle queue, d3d12_handle fence, u64 value);
  u64 (*fence_completed)(d3d12_handle fence);
  // Arms event to fire once the fence reaches value.
  u32 (*set_event_on_completion)(d3d12_handle fence, u64 value, d3d12_handle event);
  // Waits up to ms for the event; true when it fired.
  bool (*wait_event)(d3d12_handle event, u32 ms);
  // The device-removed reason; 0 while the device works.
  u32 (*device_removed_reason)();
  // ---- Command recording and submission (one direct list over per-back-buffer allocators)
  u32 (*reset_allocator)(d3d12_handle allocator);
  u32 (*reset_list)(d3d12_handle list, d3d12_handle allocator);
  void (*barrier)(d3d12_handle list, d3d12_handle resource, d3d12_state before, d3d12_state after);
  // Binds one render-target view (rtv_heap slot) and the depth view (dsv_heap slot).
  void (*set_targets)(d3d12_handle list, d3d12_handle rtv_heap, u32 rtv, d3d12_handle dsv_heap, u32 dsv);
  // Binds count render-target views (heaps[i] slot slots[i]; count 0: none) and the depth
  // view (dsv_heap 0: none).
  void (*set_render_targets)(d3d12_handle list, u32 count, const d3d12_handle* heaps, const u32* slots,
                             d3d12_handle dsv_heap, u32 dsv);
  void (*clear_rtv)(d3d12_handle list, d3d12_handle rtv_heap, u32 rtv, const f32 rgba[4]);
  // ClearDepthStencilView with D3D12_CLEAR_FLAG_* bits.
  void (*clear_depth_stencil)(d3d12_handle list, d3d12_handle dsv_heap, u32 dsv, u32 flags, f32 depth, u8 stencil);
  void (*clear_dsv)(d3d12_handle list, d3d12_handle dsv_heap, u32 dsv, f32 depth, u8 stencil);
  // Viewport (0, 0, width, height, depth 0..1) and the same scissor.
  void (*set_viewport)(d3d12_handle list, u32 width, u32 height);
  // Buffer footprint -> texture subresource 0 at (0, 0), and texture -> buffer footprint.
  void (*copy_to_texture)(d3d12_handle list, d3d12_handle texture, d3d12_handle buffer, const d3d12_footprint& fp);
  void (*copy_to_buffer)(d3d12_handle list, d3d12_handle buffer, d3d12_handle texture, const d3d12_footprint& fp);
  // Texture subresource 0 -> the footprint placed at offset bytes into buffer.
  void (*copy_to_buffer_at)(d3d12_handle list, d3d12_handle buffer, u64 offset, d3d12_handle texture,
                            const d3d12_footprint& fp);
  // CopyBufferRegion: bytes from src at src_offset to dst at dst_offset.
  void (*copy_buffer)(d3d12_handle list, d3d12_handle dst, u64 dst_offset, d3d12_handle src, u64 src_offset, u64 bytes);
  // ---- Draw state and draws (each binds what the named list call binds) ------------------
  // Viewport (x, y, width, height, min depth, max depth) and scissor (left, top, right, bottom).
  void (*set_viewport_scissor)(d3d12_handle list, const f32 viewport[6], const i32 scissor[4]);
  void (*set_root_signature)(d3d12_handle list, d3d12_handle root);
  void (*set_pipeline)(d3d12_handle list, d3d12_handle pipeline);
  // D3D_PRIMITIVE_TOPOLOGY: 0 undefined, 1 points, 2 lines, 3 line strip, 4 triangles, 5 strip.
  void (*set_topology)(d3d12_handle list, u32 topology);
  // One vertex-buffer view in slot 0 (address from gpu_address, plus an offset).
  void (*set_vertex_buffer)(d3d12_handle list, u64 address, u32 bytes, u32 stride);
  void (*set_index_buffer)(d3d12_handle list, u64 address, u32 bytes, d3d12_format format);
  // The shader-visible CBV/SRV/UAV heap and the sampler heap (0: none).
  void (*set_descriptor_heaps)(d3d12_handle list, d3d12_handle srv_heap, d3d12_handle sampler_heap);
  // Root parameter param := the table starting at slot index of a shader-visible heap.
  void (*set_root_table)(d3d12_handle list, u32 param, d3d12_handle heap, d3d12_heap_type type, u32 index);
  void (*set_root_constants)(d3d12_handle list, u32 param, u32 count, const void* values, u32 first);
  void (*set_root_cbv)(d3d12_handle list, u32 param, u64 address);
  void (*set_root_srv)(d3d12_handle list, u32 param, u64 address);
  void (*set_stencil_ref)(d3d12_handle list, u32 ref);
  void (*set_blend_factor)(d3d12_handle list, const f32 rgba[4]);
  void (*draw)(d3d12_handle list, u32 vertex_count, u32 instance_count, u32 first_vertex, u32 first_instance);
  void (*draw_indexed)(d3d12_handle list, u32 index_count, u32 instance_count, u32 first_index, i32 base_vertex,
                       u32 first_instance);
  u32 (*close_list)(d3d12_handle list);
  void (*execute)(d3d12_handle queue, d3d12_handle list);
  // Present(sync interval, flags); the swap chain's current back-buffer index after it.
  u32 (*present)(d3d12_handle swap_chain, u32 sync_interval, u32 flags);
  u32 (*current_back_buffer)(d3d12_handle swap_chain);
  // Drops the renderer's reference to an object.
  void (*release)(d3d12_handle object);
};

// The device the renderer uses: the real one on Windows, the stand-in on Linux, or a test's.
extern const d3d12_device_ops* g_d3d12_device;
