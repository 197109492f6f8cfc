// The renderer's one state block, shared by every part of the renderer. Render thread
// only: nothing in it is locked.
#pragma once
#include "d3d12/d3d12_device.h"
#include "d3d12/d3d12_limits.h"
#include "d3d12/d3d12_record.h"

// A reduced fraction num/den; 1/1 when unscaled.
struct d3d12_scale {
  u32 num, den;
};

// Objects whose release waits until the GPU has finished the frames that used them.
struct d3d12_deferred_list {
  d3d12_handle resources[D3D12_DEFERRED_RESOURCES];
  u32 resource_count;
  d3d12_handle pipelines[D3D12_DEFERRED_PIPELINES];
  u32 pipeline_count;
};

// The present gate's and the capture's counters; cumulative, never reset.
struct d3d12_stats {
  u64 flips, rendered, deferred_no_offset0_draw, with_draw_to_flipped_buffer;
  u32 last_display_offset;
  u64 draw_calls;
  u64 not_ready, bad_count, no_vp_resources, prim_unwired, upload_empty, records_full;
  u64 vp_guest_fp, vp_fallback_ps;
};

// Switches read once per run (reset by tests).
struct d3d12_switches {
  bool blink_dbg;        // TOLVANE_BLINKDBG
  bool guest_fb;         // GCM_GUEST_FB
  u32 tex_remap;         // TEX_REMAP
  u64 drop_stats_every;  // D3D12_DROP_STATS_EVERY
  bool vsync;            // D3D12_VSYNC unset or not beginning with '0'
  bool scanout_fb;       // SCANOUT_FB not beginning with '0', and GCM_GUEST_FB unset
  bool scanout_fb_dbg;   // SCANOUT_FB_DBG
  u32 vp_submit;         // VP_SUBMIT: gate calls with records whose routing is listed
  bool info_queue;       // D3D12_IQ: the basic pass's listings (and the info-queue report)
};
const d3d12_switches& d3d12_switch_values();
void d3d12_switches_test_reset();

// One slot of the shader-visible view heap as last written, to skip rewriting it.
struct d3d12_srv_mirror_entry {
  d3d12_handle resource;
  u32 format;
  u32 mapping;
  u16 mips;
  u8 flags;
};

// The VP-path buffers (the game's own shaders); 0 / null when absent. Each ring's
// halves are selected by ring_parity; default-heap buffers keep their current state.
struct d3d12_vp_buffers {
  d3d12_handle vertex_ring, vertex_stage, index_stage, static_vertex, static_index;
  d3d12_handle raw_vertex, fetch_desc, raw_stage, index_ring, vs_constants, fs_constants;
  void *vertex_map, *raw_map, *desc_map, *index_map, *vs_const_map, *fs_const_map;
  d3d12_state vertex_stage_state, index_stage_state, static_vertex_state, static_index_state, raw_stage_state;
  bool gpu_fetch;  // raw-vertex and descriptor buffers both mapped
};

// The upload buffer the scanned-out guest image goes through.
struct d3d12_scanout_buffer {
  d3d12_handle buffer;
  u32 width, height;
};

// The TOLVANE frame dumps.
struct d3d12_dump_state {
  u32 count;       // frames still to dump
  u32 skip;        // eligible frames to pass before the next dump
  u32 every;       // TOLVANE_DUMP_EVERY (read at the first dump)
  u32 min_draws;   // TOLVANE_DUMP_MINDRAWS
  bool every_read;
  d3d12_handle readback;
  u32 row_pitch;
  u32 files;       // files written (the next file's number)
  const char* name;  // the next file's name part; null: "frame"
  bool this_frame;   // the replay in progress copied its back buffer for a dump
};

struct d3d12_backend_state {
  // Window and sizes.
  u64 window;  // the platform window (0: none)
  u32 render_width, render_height;
  u32 guest_width, guest_height;
  d3d12_scale scale;
  bool window_closed;
  char window_title[D3D12_TITLE_CHARS];
  // Device objects.
  d3d12_handle factory, device, queue, swap_chain;
  d3d12_handle back_buffers[D3D12_BACK_BUFFERS], rtv_heap;
  u32 rtv_size;
  d3d12_handle dsv_heap, depth_buffer;
  u32 depth_width, depth_height;
  d3d12_handle fence, fence_event;
  u64 fence_values[D3D12_BACK_BUFFERS];  // value signalled after each back buffer's work
  u64 last_signalled;                    // every Signal uses a value above this
  u32 frame_index;
  d3d12_handle allocators[D3D12_BACK_BUFFERS], list;
  bool tearing_supported;
  // Basic pipeline.
  d3d12_handle basic_root, vp_root;
  d3d12_handle pipelines[4];  // triangle, line, point, textured
  bool pipeline_ready;
  d3d12_handle basic_vb;
  void* basic_vb_map;
  u32 basic_vb_offset;
  u32 basic_iq_reports;  // replays the basic pass listed under D3D12_IQ
  // Heaps.
  d3d12_handle srv_heap, sampler_heap, offscreen_rtv_heap;
  u32 srv_size, srv_cursor, sampler_size, sampler_cursor;
  d3d12_srv_mirror_entry srv_slot_mirror[D3D12_SRV_HEAP_SLOTS];
  d3d12_vp_buffers vp;
  // Capture.
  u32 submit_listings;             // VP_SUBMIT listings printed
  d3d12_handle atlas_texture, atlas_upload;  // the replay's atlas (R8) and its upload buffer
  u32 atlas_reports;                         // "atlas uploaded" lines printed
  f32 screen_clear_colour[4];
  // Diagnostics.
  d3d12_dump_state dump;
  void* rdoc;  // the RenderDoc interface, when loaded
  u32 rdoc_max;
  u64 fps_tick;
  // Frame replay.
  rsx_draw_record records[D3D12_RECORDS_MAX];
  d3d12_capture_state capture;
  u32 record_count;
  u32 ring_parity;                       // upload-ring half the capture writes
  u64 parity_fence_value[2];             // value signalled after the replay that read each half
  u64 frame_fence_value;                 // value signalled at the last frame end
  u64 render_count, present_serial;
  u32 last_record_count;             // records of the last replay
  d3d12_scanout_buffer scanout[D3D12_BACK_BUFFERS];  // per back buffer: reused after its fence wait
  u32 scanout_reports, close_reports, present_reports;
  u32 title_replays;                 // replays since the title was last written
  u64 title_tick;
  // Presentation and release.
  d3d12_stats stats;
  bool seen_content;
  bool present_enable;
  u32 clears_since_present;
  u32 clear_presents;            // clear-presents so far
  u32 clear_present_flip_count;  // flip-request count at the last clear-present
  d3d12_deferred_list deferred_release_lists[D3D12_BACK_BUFFERS];
  bool backend_ready;
};
extern d3d12_backend_state g_d3d12;
// Zeroes the state block in place (it is megabytes: never build one on the stack).
void d3d12_state_reset();

// ---- Sizes (d3d12_sizes.cpp) ------------------------------------------------------------
// The scale from HALYARD_RES_SCALE (text, may be null) or else HALYARD_RENDER_WIDTH.
d3d12_scale d3d12_resolve_scale(const char* res_scale, const char* render_width, u32 guest_width);
// max(1, floor((side * num + floor(den / 2)) / den)); the side itself at 1/1.
u32 d3d12_scaled_side(u32 side, d3d12_scale scale);
// Each side: max(2048, render side, the scaled 2048 when the scale is not 1/1).
void d3d12_depth_size(u32 render_width, u32 render_height, d3d12_scale scale, u32* width, u32* height);

// ---- Fences and deferred release (d3d12_fence.cpp) ---------------------------------------
// The caller read the fence below value and armed the event: waits in 2 s slices with
// a STUCK report each, pumping the window's messages between slices; returns at once
// when the device was removed ("giving up") or once the window was closed. True when
// the fence reached value.
bool d3d12_wait_fence(const char* step, u64 value);
// Signals a new value on the queue and answers it.
u64 d3d12_signal_next();
// Waits (as step) until the fence reaches value; nothing when it already has.
bool d3d12_wait_for_value(const char* step, u64 value);
// Full synchronisation: a new value signalled and waited for ("wait_for_gpu").
void d3d12_wait_for_gpu();
// Appends to the current parity's list; a full list first synchronises ("wait_for_gpu")
// and drains every list.
void d3d12_defer_release(d3d12_handle resource);
void d3d12_defer_release_pipeline(d3d12_handle pipeline);
// Releases the two lists of one parity (the frame begin, after its fence wait).
void d3d12_release_deferred_parity(u32 parity);
// Releases every object in the four lists.
void d3d12_release_deferred_all();

// ---- Bring-up (d3d12_init.cpp, d3d12_tables.cpp) ----------------------------------------
// rsx_backend_init's steps on g_d3d12_device, with the window already open (or 0
// headless); 0 on success, -1 on failure (the caller destroys the window).
i32 d3d12_bring_up(u32 guest_width, u32 guest_height, const char* title);
// The platform window (d3d12_window_win32.cpp / _posix.cpp): opens a client area of
// width x height; false on failure. Destroying it is safe when none is open.
bool d3d12_window_open(u32 width, u32 height, const char* caption, u64* window);
void d3d12_window_destroy();
void d3d12_window_set_title(const char* text);
// The window calls bring-up and the frame end make: the platform's, or a test's.
struct d3d12_window_ops {
  bool (*open)(u32 width, u32 height, const char* caption, u64* window);
  void (*destroy)();
  void (*set_title)(const char* text);
};
extern d3d12_window_ops g_d3d12_window;
// The device of this build: the real one on Windows, the stand-in on Linux.
const d3d12_device_ops* d3d12_platform_device();
// Registers the renderer's operations table with the RSX method state.
void d3d12_register_backend();
// Milliseconds of the host's performance counter (a test's clock in tests).
extern u64 (*g_d3d12_clock_ms)();
// Writes the two default samplers (point/clamp in slot 0, linear/wrap in slot 1).
void d3d12_default_samplers();
// Names an object for graphics debuggers, only when RenderDoc is loaded.
[[gnu::format(printf, 2, 3)]] void d3d12_set_object_name(d3d12_handle object, const char* fmt, ...);
// The built-in tables.
extern const d3d12_root_signature_desc k_d3d12_root_basic;
extern const d3d12_root_signature_desc k_d3d12_root_vp;
struct d3d12_shader_source {
  const char* name;
  const char* profile;
  const char* text;
};
extern const d3d12_shader_source k_d3d12_shaders[4];  // vs_basic, ps_basic, vs_tex, ps_tex
// One VP-path buffer of the bring-up table.
struct d3d12_vp_buffer_row {
  const char* name;
  d3d12_heap_kind heap;
  u64 bytes;
};
extern const d3d12_vp_buffer_row k_d3d12_vp_buffer_rows[11];

// ---- Present gate and frame replay (d3d12_gate.cpp, d3d12_frame.cpp) ---------------------
// The flip-request count and current display buffer's offset the gate reads (GCM's, or a test's).
struct d3d12_gcm_view {
  u32 (*flip_request_count)();
  u32 (*current_display_offset)();  // 0 when there is none
  void (*tex_remap_reset)();
  // The scanned-out display buffer (offset, pitch, width, height); false when none.
  bool (*current_scanout)(u32* offset, u32* pitch, u32* width, u32* height);
  // The local-memory window in the guest space.
  void (*local_window)(u32* address, u32* size);
};
extern d3d12_gcm_view g_d3d12_gcm;
void d3d12_drop_stats();
// Replays the captured records, fences the frame end and presents when present_enable.
void render_frame();
// Frame begin, after the list reset: the atlas texture made and uploaded when the bound
// atlas is new, resized or dirty (d3d12_atlas.cpp).
void d3d12_atlas_upload(d3d12_backend_state& s);

// ---- The on-screen target and the frame end (d3d12_present.cpp, d3d12_dump.cpp) ----------
// The back buffer to RENDER_TARGET with the shared depth buffer; cleared when presenting.
void d3d12_bind_screen(d3d12_backend_state& s);
// The scanned-out guest image onto the back buffer (frames without records); true when copied.
bool d3d12_scanout(d3d12_backend_state& s);
void d3d12_close_and_execute(d3d12_backend_state& s);
void d3d12_present(d3d12_backend_state& s);
// The window caption with the replay rate, at most once a second.
void d3d12_title_tick(d3d12_backend_state& s, u32 records);
// The 54-byte header of a bottom-up 24-bit BMP of width x height.
void d3d12_bmp_header(u8 out[54], u32 width, u32 height);
// Frame begin: the dump readback buffer, once, while dumps are due.
void d3d12_dump_begin(d3d12_backend_state& s);
// Frame end, before the composite: an eligible frame counts down the skip.
void d3d12_dump_count_frame(d3d12_backend_state& s);
// After the composite: the back buffer copied for a dump, or straight to PRESENT.
void d3d12_dump_copy_or_present(d3d12_backend_state& s);
// After Execute: on a dump frame, synchronise and write the file.
void d3d12_dump_write(d3d12_backend_state& s);
// Writes the dump readback buffer as "<dir>/<name>_<nnn>.bmp".
void d3d12_dump_bmp();
