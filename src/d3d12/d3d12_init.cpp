// Renderer bring-up: the window, the adapter and device, the queue and swap chain, the
// depth buffer, the heaps, the root signatures, the built-in pipelines and every buffer
// the capture and the replay write into, in this order:
//   1 present-thread note   2 zero the state, guest size   3 resolution scale
//   4 clear colour, dump switches   5 title   6 window   7 debug layer   8 RenderDoc
//   9 factory   10 adapter and device   11 queue   12 vsync and tearing   13 swap chain
//   14 back-buffer views   15 depth buffer   16 allocators, list, fence, event
//   17 root signature "basic"   18-19 built-in pipelines   20 samplers   21 view heap
//   22 offscreen view heap   23 basic vertex buffer   24 root signature "VP"
//   25 VP-path buffers   26 the operations table, ready.
// Steps 6, 9-11, 13-17 are fatal; everything else switches off what depends on it.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>

#include "d3d12/d3d12.h"
#include "d3d12/d3d12_shader_services.h"
#include "d3d12/d3d12_state.h"
#include "host/host.h"
#include "ppu/env_switch.h"

namespace {

using ull = unsigned long long;
// Passed as a string argument to the device messages below, so their format strings stay free of
// the backend's name.
constexpr const char* k_context = "d3d12 backend";
constexpr u32 k_vendor_microsoft = 0x1414, k_device_basic_render = 0x8C;

// The attribute makes the compiler check arguments against the format: the format is parameter 1
// and the values start at 2. The flush after each message puts the text out before the next step
// runs, so a crash in a driver call still leaves the last message visible.
[[gnu::format(printf, 1, 2)]] void out(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vprintf(fmt, ap);
  va_end(ap);
  std::fflush(stdout);
}
[[gnu::format(printf, 1, 2)]] void err(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
  std::fflush(stderr);
}

// Ends a fatal step. The caller logs its own cause first where it has one, then returns this
// value, so the general line comes last. The window step returns -1 without it.
i32 fail() {
  out("[D3D12] ERROR: D3D12 initialization failed\n");
  return -1;
}

// The fallback covers only a missing value. Text that is not a number goes through atoi and gives
// 0, not the fallback.
int env_int(const char* name, int fallback) {
  const char* v = env_text(name);
  return v ? std::atoi(v) : fallback;
}

// Step 8: the optional RenderDoc interface (version 1.6.0), its capture template and limit.
void load_renderdoc(d3d12_backend_state& s) {
  const char* dll = env_text("RENDERDOC_DLL");
  // Without RENDERDOC_DLL, s.rdoc stays null, which also turns off object naming in
  // d3d12_set_object_name.
  if (dll == nullptr) return;
  using get_api_fn = int (*)(int, void**);
  // The library has to be in the process before the device exists, because RenderDoc hooks
  // Direct3D as it loads. That is why this step comes ahead of the factory and the device.
  host_lib* lib = host_lib_open(dll);
  auto get_api = reinterpret_cast<get_api_fn>(host_lib_symbol(lib, "RENDERDOC_GetAPI"));
  void* api = nullptr;
  // The version is packed as major * 10000 + minor * 100 + patch, so 1.6.0 is 10600.
  // RENDERDOC_GetAPI returns 1 on success.
  if (get_api == nullptr || get_api(10600, &api) != 1 || api == nullptr) {
    out("[rdoc] cannot load RenderDoc from %s%c", dll, '\n');
    host_lib_close(lib);
    return;
  }
  // Static, so the path handed to RenderDoc stays valid after this function returns.
  static char templ[1100];
  const char* dir = env_text("RENDERDOC_DIR");
  std::snprintf(templ, sizeof templ, "%s/gcm", dir ? dir : "rdoc");
  using set_template_fn = void (*)(const char*);
  // The interface is a plain struct of function pointers, read here as an array. Index 11 holds
  // only for the layout of the version requested above, so the two must change together.
  reinterpret_cast<set_template_fn*>(api)[11](templ);  // SetCaptureFilePathTemplate
  s.rdoc = api;
  s.rdoc_max = static_cast<u32>(env_int("RENDERDOC_MAX", 2));
  out("[rdoc] RenderDoc loaded; up to %d captures as %s_*.rdc%c", static_cast<int>(s.rdoc_max), templ, '\n');
}

// The vendor and device pair catches the Microsoft Basic Render adapter even when its description
// does not carry the software flag.
bool is_software(const d3d12_adapter_desc& a) {
  return a.software || (a.vendor == k_vendor_microsoft && a.device == k_device_basic_render);
}

// WARP only: enumerate it and create the device on it.
bool try_warp(d3d12_backend_state& s, const char** source, const char* why) {
  // Writes *source only on success, so a failed try leaves the caller's text alone. The why text
  // ends up in the adapter report.
  const d3d12_device_ops& dev = *g_d3d12_device;
  d3d12_handle warp = 0;
  u32 hr = dev.enum_warp_adapter(s.factory, &warp);
  if (hr != D3D12_OK) {
    out("[D3D12] EnumWarpAdapter failed (0x%08lX) (%s)\n", static_cast<unsigned long>(hr), k_context);
    return false;
  }
  hr = dev.create_device(warp, &s.device);
  // The adapter handle is needed only for the creation call, so it is released before the result
  // is looked at and neither path can leak it.
  dev.release(warp);
  if (hr != D3D12_OK) {
    out("[D3D12] D3D12CreateDevice on %s failed (0x%08lX) (%s)\n", "WARP", static_cast<unsigned long>(hr), k_context);
    return false;
  }
  *source = why;
  return true;
}

// Step 10.
bool choose_device(d3d12_backend_state& s, const char** source) {
  // Tries hardware adapters in order, then the default adapter, then WARP. RSX_D3D12_WARP=1 goes
  // straight to WARP and does not come back to hardware if that fails; 0 removes the last step.
  // Returns true only with s.device set.
  const d3d12_device_ops& dev = *g_d3d12_device;
  const char* warp_env = env_text("RSX_D3D12_WARP");
  enum { warp_fallback, warp_only, warp_never } warp = warp_fallback;
  if (warp_env != nullptr && std::strcmp(warp_env, "1") == 0) {
    warp = warp_only;
  } else if (warp_env != nullptr && std::strcmp(warp_env, "0") == 0) {
    warp = warp_never;
  } else if (warp_env != nullptr) {
    // Any other text, such as "2", is reported and leaves the fallback mode in place.
    out("[D3D12] RSX_D3D12_WARP=%s not understood (1 = WARP only, 0 = never): ignored\n", warp_env);
  }
  if (warp == warp_only) {
    if (try_warp(s, source, "WARP, RSX_D3D12_WARP=1")) return true;
  } else {
    const bool min_power = env_present("TOLVANE_IGPU");
    d3d12_handle kept[D3D12_ADAPTERS_MAX] = {};
    d3d12_adapter_desc descs[D3D12_ADAPTERS_MAX] = {};
    u32 n = 0;
    // The loop has no upper limit of its own and ends when enumeration fails. Adapters beyond
    // D3D12_ADAPTERS_MAX, or without a description, are released at once.
    for (u32 i = 0;; ++i) {
      d3d12_handle a = 0;
      if (dev.enum_adapter(s.factory, i, min_power, &a) != D3D12_OK) break;
      // n moves on only for a kept adapter, so a slot whose description failed is filled again by
      // the next one, and kept[i] always belongs to descs[i].
      if (n < D3D12_ADAPTERS_MAX && dev.adapter_desc(a, &descs[n]) == D3D12_OK) {
        kept[n++] = a;
      } else {
        dev.release(a);
      }
    }
    // Stops at the first device created. The number logged on failure is the index among the kept
    // adapters, which can be lower than the enumeration index when one was dropped.
    for (u32 i = 0; i < n && s.device == 0; ++i) {
      // Software adapters are passed over here so that a hardware adapter later in the list still
      // gets its turn.
      if (is_software(descs[i])) continue;
      const u32 hr = dev.create_device(kept[i], &s.device);
      if (hr != D3D12_OK) {
        out("[D3D12] D3D12CreateDevice on adapter %d failed (0x%08lX) (%s)\n", static_cast<int>(i),
            static_cast<unsigned long>(hr), k_context);
      } else {
        *source = "adapter by GPU preference";
      }
    }
    // Releases the chosen adapter too; the device does not depend on this handle.
    for (u32 i = 0; i < n; ++i) dev.release(kept[i]);
    if (s.device != 0) return true;
    // Adapter 0 is a null handle here, which asks Direct3D for its default adapter.
    const u32 hr = dev.create_device(0, &s.device);
    if (hr == D3D12_OK) {
      *source = "default adapter";
      return true;
    }
    out("[D3D12] D3D12CreateDevice on %s failed (0x%08lX) (%s)\n", "the default adapter", static_cast<unsigned long>(hr),
        k_context);
    if (warp != warp_never && try_warp(s, source, "WARP, no hardware device")) return true;
  }
  out("[D3D12] ERROR: no D3D12 device on any adapter (%s)%s\n", k_context,
      warp == warp_never ? "; RSX_D3D12_WARP=0 rules out WARP" : "");
  return false;
}

// Asks the device which adapter it runs on instead of trusting the selection, since the
// default-adapter path never saw a description. If the query fails the name becomes "?". Memory is
// shifted from bytes to megabytes: 8589934592 >> 20 is 8192.
void report_adapter(const d3d12_backend_state& s, const char* source) {
  d3d12_adapter_desc a{};
  if (g_d3d12_device->device_adapter_desc(s.factory, s.device, &a) != D3D12_OK) std::snprintf(a.name, sizeof a.name, "?");
  out("[D3D12] device (%s, %s): \"%s\" vendor=0x%04X device=0x%04X software=%d VRAM %llu MB\n", k_context, source,
      a.name[0] ? a.name : "?", a.vendor, a.device, is_software(a) ? 1 : 0, static_cast<ull>(a.video_memory >> 20));
}

// Steps 18-19: the built-in shaders and their pipelines.
void build_pipelines(d3d12_backend_state& s) {
  // Compiles all four shaders first, then builds the pipelines whose two shaders exist. It needs
  // s.basic_root, so step 17 must have succeeded. Nothing here is fatal.
  const d3d12_device_ops& dev = *g_d3d12_device;
  d3d12_handle blobs[4] = {};
  const char* failed[4] = {"[D3D12] VS compile failed: %s\n", "[D3D12] PS compile failed: %s\n",
                           "[D3D12] VS(tex) compile failed: %s\n", "[D3D12] PS(tex) compile failed: %s\n"};
  // A failed compile is only logged, so one run reports the errors of all the shaders.
  for (u32 i = 0; i < 4; ++i) {
    const d3d12_shader_source& sh = k_d3d12_shaders[i];
    char error[512];
    if (dev.compile(sh.text, sh.name, sh.profile, &blobs[i], error, sizeof error) != D3D12_OK)
      out(failed[i], error[0] ? error : (i < 2 ? "unknown" : "?"));
  }
  // vs and ps are indexes into blobs, which lets the first three pipelines share one pair of
  // shaders.
  struct row {
    const char* name;
    const char* ok;
    const char* bad;
    d3d12_topology_type topology;
    u32 vs, ps;
    bool blend, depth;
  };
  // The row order fixes the index in s.pipelines: 0 triangle, 1 line, 2 point, 3 textured. Only
  // the textured row blends, and it alone leaves depth off.
  static constexpr row k_rows[4] = {
      {"triangle", "[D3D12] Pipeline state created (triangle class)\n", "[D3D12] PSO TRIANGLE creation failed (0x%08lX)\n",
       D3D12_TOPO_TRIANGLE, 0, 1, false, true},
      {"line", "[D3D12] Pipeline state created (line class)\n", "[D3D12] PSO LINE creation failed (0x%08lX)\n",
       D3D12_TOPO_LINE, 0, 1, false, true},
      {"point", "[D3D12] Pipeline state created (point class)\n", "[D3D12] PSO POINT creation failed (0x%08lX)\n",
       D3D12_TOPO_POINT, 0, 1, false, true},
      {"textured", "[D3D12] Pipeline state created (textured class)\n", "[D3D12] PSO TEX creation failed (0x%08lX)\n",
       D3D12_TOPO_TRIANGLE, 2, 3, true, false},
  };
  for (u32 i = 0; i < 4; ++i) {
    const row& r = k_rows[i];
    // A failure in shader 0 or 1 costs the triangle, line and point pipelines; one in 2 or 3 costs
    // only the textured pipeline.
    if (blobs[r.vs] == 0 || blobs[r.ps] == 0) continue;
    const d3d12_pipeline_desc d = {r.name, s.basic_root, blobs[r.vs], blobs[r.ps], r.topology, r.blend, r.depth, false};
    const u32 hr = dev.create_pipeline(s.device, d, &s.pipelines[i]);
    if (hr != D3D12_OK) {
      out(r.bad, static_cast<unsigned long>(hr));
    } else {
      out("%s", r.ok);
      d3d12_set_object_name(s.pipelines[i], "pso_%s", r.name);
    }
  }
  // Readiness rests on the triangle pipeline alone. A missing line, point or textured pipeline
  // does not clear it.
  s.pipeline_ready = s.pipelines[0] != 0;
  // A pipeline state keeps what it needs from the bytecode, so the blobs can go once creation is
  // over.
  for (d3d12_handle b : blobs)
    if (b != 0) dev.release(b);
}

// Step 21: the view heap with a null view in every slot.
void build_view_heap(d3d12_backend_state& s) {
  // If the heap cannot be made, the stride, the mirror and the cursor are left as they were and
  // bring-up carries on.
  const d3d12_device_ops& dev = *g_d3d12_device;
  const u32 hr = dev.create_heap(s.device, D3D12_DH_CBV_SRV_UAV, D3D12_SRV_HEAP_SLOTS, true, &s.srv_heap);
  if (hr != D3D12_OK) {
    out("[D3D12] SRV heap creation failed (0x%08lX)\n", static_cast<unsigned long>(hr));
    return;
  }
  s.srv_size = dev.descriptor_size(s.device, D3D12_DH_CBV_SRV_UAV);
  // With null views everywhere, a descriptor table that covers a slot not yet filled finds a valid
  // descriptor instead of undefined memory.
  dev.create_null_srvs(s.device, s.srv_heap, 0, D3D12_SRV_HEAP_SLOTS);
  for (d3d12_srv_mirror_entry& e : s.srv_slot_mirror) e = {0, D3D12_FMT_R8G8B8A8_UNORM, 0x1688, 1, 0};
  // Starts past slot 0, which therefore keeps its null view at this point.
  s.srv_cursor = 1;
}

// A buffer of the VP table (row i), mapped when it is an upload buffer; false when absent.
bool vp_buffer(d3d12_backend_state& s, u32 i, d3d12_handle* out_buffer, void** map) {
  // A null map argument means the caller wants no CPU pointer. A false result leaves the handle 0,
  // so later code can test the handle alone.
  const d3d12_vp_buffer_row& r = k_d3d12_vp_buffer_rows[i];
  // Direct3D 12 requires upload-heap resources to start in the generic-read state. The others
  // start as copy destinations because their contents arrive by GPU copy.
  const d3d12_state st = r.heap == D3D12_HEAP_UPLOAD ? D3D12_ST_GENERIC_READ : D3D12_ST_COPY_DEST;
  const d3d12_resource_desc d = {r.heap, false, r.bytes, 1, D3D12_FMT_UNKNOWN, 0, st, false};
  if (g_d3d12_device->create_resource(s.device, d, out_buffer) != D3D12_OK) {
    *out_buffer = 0;
    return false;
  }
  if (map == nullptr) return true;
  // A buffer that cannot be mapped is useless to its writer, so it is released and both outputs
  // are cleared, the same as if it had never been created.
  if (g_d3d12_device->map(*out_buffer, map) != D3D12_OK || *map == nullptr) {
    g_d3d12_device->release(*out_buffer);
    *out_buffer = 0;
    *map = nullptr;
    return false;
  }
  return true;
}

// Step 25.
void build_vp_buffers(d3d12_backend_state& s) {
  // Each buffer is optional, and its absence shows as a zero handle or null map. The row numbers
  // passed to vp_buffer must stay in step with k_d3d12_vp_buffer_rows.
  d3d12_vp_buffers& v = s.vp;
  const bool no_stage = env_present("VP_NO_VRAM_STAGE");
  // The logged figures work out at 256 bytes a vertex: 536870912 / (1048576 * 2).
  err("[VPVB] per-frame vertex buffer: %llu MB (%u verts, x2 parity)%c", 512ull, 1048576u, '\n');
  if (!vp_buffer(s, 0, &v.vertex_ring, &v.vertex_map))
    err("[VPVB] ALLOCATION FAILED -- no VP geometry will render%c", '\n');
  if (!no_stage) {
    // The results are ignored on purpose: a failed stage buffer is left as handle 0.
    vp_buffer(s, 1, &v.vertex_stage, nullptr);
    vp_buffer(s, 2, &v.index_stage, nullptr);
  }
  // The static cache is made only when the stage buffers are allowed, so VP_NO_VRAM_STAGE switches
  // off both.
  if (!no_stage && !env_present("VP_NO_STATIC_CACHE")) {
    const bool a = vp_buffer(s, 3, &v.static_vertex, nullptr);
    const bool b = vp_buffer(s, 4, &v.static_index, nullptr);
    // The cache needs its vertex and index halves together. When one fails, the other is released
    // and both handles are zeroed.
    if (!a || !b) {
      if (a) g_d3d12_device->release(v.static_vertex);
      if (b) g_d3d12_device->release(v.static_index);
      v.static_vertex = v.static_index = 0;
    }
  }
  if (!env_present("VP_NO_GPU_FETCH") && !env_present("VP_BYPASS")) {
    vp_buffer(s, 5, &v.raw_vertex, &v.raw_map);
    vp_buffer(s, 6, &v.fetch_desc, &v.desc_map);
    // The raw stage is a copy target for the raw upload buffer, so it is pointless without that
    // mapping.
    if (v.raw_map != nullptr && !no_stage) vp_buffer(s, 7, &v.raw_stage, nullptr);
    // Both mapped buffers are required, while the raw stage is not: without it the log shows
    // vram=0 and fetching can still be enabled.
    v.gpu_fetch = v.raw_map != nullptr && v.desc_map != nullptr;
    err("[GFVB] gpu-fetch raw=%uMB desc=%lluMB vram=%d enabled=%d%c", 64u, 6ull, v.raw_stage != 0 ? 1 : 0,
        v.gpu_fetch ? 1 : 0, '\n');
  }
  if (!vp_buffer(s, 8, &v.index_ring, &v.index_map))
    err("[VPIB] allocation failed -- indexed draws are expanded to lists%c", '\n');
  // The logged figures give 16896 bytes a draw (103809024 / 6144), which is 66 * 256 and so fits
  // the 256-byte alignment of constant buffer views.
  err("[VPCB] per-draw constant buffer: %llu MB (%d draws)%c", 99ull, 6144, '\n');
  vp_buffer(s, 9, &v.vs_constants, &v.vs_const_map);
  vp_buffer(s, 10, &v.fs_constants, &v.fs_const_map);
  // Matches the starting state vp_buffer gives to buffers outside the upload heap. A barrier must
  // name the real previous state, so a change there has to be repeated here.
  v.vertex_stage_state = v.index_stage_state = v.static_vertex_state = v.static_index_state = v.raw_stage_state =
      D3D12_ST_COPY_DEST;
}

// Whole seconds and the remainder are converted apart, so the raw counter is never multiplied by
// 1000 and cannot overflow that way. With c = 123456789 and f = 10000000: 12 * 1000 + 3456789 *
// 1000 / 10000000 = 12345. A zero frequency gives 0.
u64 perf_ms() {
  const u64 c = host_perf_counter(), f = host_perf_frequency();
  return f == 0 ? 0 : (c / f) * 1000 + (c % f) * 1000 / f;
}

}  // namespace

// Called through a pointer so that the time source can be replaced; bring-up reads it once for the
// first fps tick.
u64 (*g_d3d12_clock_ms)() = perf_ms;

// Writes the two fixed samplers and puts the cursor behind them. Calling it again moves the cursor
// back to 2, so samplers added after that point will be written over. Without a heap it does
// nothing.
void d3d12_default_samplers() {
  d3d12_backend_state& s = g_d3d12;
  if (s.sampler_heap == 0) return;
  g_d3d12_device->create_sampler(s.device, s.sampler_heap, 0, {false, false});
  g_d3d12_device->create_sampler(s.device, s.sampler_heap, 1, {true, true});
  s.sampler_cursor = 2;
}

// Names serve captures only, so the formatting cost is skipped unless RenderDoc was loaded. Text
// beyond 160 characters is cut off.
void d3d12_set_object_name(d3d12_handle object, const char* fmt, ...) {
  if (object == 0 || g_d3d12.rdoc == nullptr) return;
  char name[161];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(name, sizeof name, fmt, ap);
  va_end(ap);
  g_d3d12_device->set_name(object, name);
}

// Returns 0 on success and -1 on a fatal step. g_d3d12_device must already be set, since it is
// dereferenced before anything else happens.
i32 d3d12_bring_up(u32 guest_width, u32 guest_height, const char* title) {
  d3d12_backend_state& s = g_d3d12;
  const d3d12_device_ops& dev = *g_d3d12_device;
  // 1.
  if (env_equals("HALYARD_RSX_PRESENT_THREAD", "1"))
    err("[rsx present-thread] present thread unsupported on this backend (%s%s%s); presents stay on the presenting "
        "thread\n",
        "d3d12", "", "");
  // 2-3.
  d3d12_state_reset();
  // Must follow the state reset, which would otherwise wipe it. A zero side is replaced on its
  // own, so a given width is kept even when the height is missing.
  s.guest_width = guest_width != 0 ? guest_width : D3D12_DEFAULT_WIDTH;
  s.guest_height = guest_height != 0 ? guest_height : D3D12_DEFAULT_HEIGHT;
  s.scale = d3d12_resolve_scale(host_env_get("HALYARD_RES_SCALE"), host_env_get("HALYARD_RENDER_WIDTH"), s.guest_width);
  s.render_width = d3d12_scaled_side(s.guest_width, s.scale);
  s.render_height = d3d12_scaled_side(s.guest_height, s.scale);
  // 4.
  const f32 clear[4] = {0.0f, 0.0f, 0.1f, 1.0f};
  std::memcpy(s.screen_clear_colour, clear, sizeof clear);
  if (const char* d = env_text("TOLVANE_DUMP")) {
    const int n = std::atoi(d);
    // A bare switch value counts as "on": 1, or text that atoi reads as 0, gives 24, while 10
    // gives 10.
    s.dump.count = n < 2 ? 24 : static_cast<u32>(n);
  }
  // Clamped before the cast, because -5 would otherwise turn into 4294967291.
  s.dump.skip = static_cast<u32>(std::max(0, env_int("TOLVANE_DUMP_SKIP", 0)));
  s.dump.min_draws = static_cast<u32>(std::max(0, env_int("TOLVANE_DUMP_MINDRAWS", 0)));
  // 5.
  std::snprintf(s.window_title, sizeof s.window_title, "%s", title ? title : "halyard");
  s.present_enable = true;
  // 6.
  if (!g_d3d12_window.open(s.render_width, s.render_height, title ? title : D3D12_DEFAULT_TITLE, &s.window)) {
    out("[D3D12] ERROR: Window creation failed\n");
    return -1;
  }
  // 7.
  if (env_present("D3D12_DBG")) {
    // The debug layer has to be enabled before the device is created; enabling it afterwards would
    // remove the device.
    const u32 hr = dev.enable_debug_layer();
    if (hr == D3D12_OK) {
      out("[D3D12] Debug layer enabled\n");
    } else {
      out("[D3D12] Debug layer requested but unavailable (0x%08lX) -- install 'Graphics Tools' optional feature\n",
          static_cast<unsigned long>(hr));
    }
  }
  // 8.
  load_renderdoc(s);
  // 9.
  u32 hr = dev.create_factory(&s.factory);
  if (hr != D3D12_OK) {
    out("[D3D12] ERROR: CreateDXGIFactory1 failed (0x%08lX)\n", static_cast<unsigned long>(hr));
    return fail();
  }
  // 10.
  const char* source = "";
  if (!choose_device(s, &source)) return fail();
  report_adapter(s, source);
  // 11.
  if (dev.create_queue(s.device, &s.queue) != D3D12_OK) {
    out("[D3D12] ERROR: CreateCommandQueue failed\n");
    return fail();
  }
  // 12.
  if (!d3d12_switch_values().vsync) {
    // Asked before the swap chain exists because the answer is one of its creation parameters.
    // With vsync on, the query is skipped.
    s.tearing_supported = dev.tearing_supported(s.factory);
    out("[D3D12] D3D12_VSYNC=0: tearing %s\n", s.tearing_supported ? "allowed" : "not supported");
  }
  // 13.
  d3d12_handle chain = 0;
  // In Direct3D 12 the swap chain is created on the command queue, not the device, because
  // presenting goes through that queue.
  hr = dev.create_swap_chain(s.factory, s.queue, s.window, s.render_width, s.render_height, s.tearing_supported, &chain);
  if (hr != D3D12_OK) {
    out("[D3D12] ERROR: CreateSwapChainForHwnd failed (0x%08lX)\n", static_cast<unsigned long>(hr));
    return fail();
  }
  hr = dev.swap_chain3(chain, &s.swap_chain);
  // The first handle is dropped once the newer interface is held. If both handles are equal, the
  // release is skipped, as it would give up the one being kept.
  if (chain != s.swap_chain) dev.release(chain);
  // The swap chain was the factory's last user, so it is released before hr is tested and the
  // failing path is covered too.
  dev.release(s.factory);
  s.factory = 0;
  if (hr != D3D12_OK) {
    out("[D3D12] ERROR: QueryInterface for SwapChain3 failed\n");
    return fail();
  }
  // The swap chain decides which back buffer comes first, so the index is read from it and not
  // assumed to be 0.
  s.frame_index = dev.current_back_buffer(s.swap_chain);
  // 14.
  if (dev.create_heap(s.device, D3D12_DH_RTV, D3D12_BACK_BUFFERS, false, &s.rtv_heap) != D3D12_OK) return fail();
  s.rtv_size = dev.descriptor_size(s.device, D3D12_DH_RTV);
  for (u32 i = 0; i < D3D12_BACK_BUFFERS; ++i) {
    if (dev.get_buffer(s.swap_chain, i, &s.back_buffers[i]) != D3D12_OK) return fail();
    dev.create_rtv(s.device, s.back_buffers[i], s.rtv_heap, i);
  }
  // 15.
  if (dev.create_heap(s.device, D3D12_DH_DSV, 1, false, &s.dsv_heap) != D3D12_OK) {
    out("[D3D12] DSV heap creation failed\n");
    return fail();
  }
  d3d12_depth_size(s.render_width, s.render_height, s.scale, &s.depth_width, &s.depth_height);
  // The depth-stencil flag is required for the view created below, and the initial state is
  // depth-write so the first frame can use the buffer without a barrier.
  const d3d12_resource_desc depth = {D3D12_HEAP_DEFAULT, true, s.depth_width, s.depth_height,
                                     D3D12_FMT_D24_UNORM_S8_UINT, D3D12_RES_ALLOW_DEPTH_STENCIL, D3D12_ST_DEPTH_WRITE, true};
  hr = dev.create_resource(s.device, depth, &s.depth_buffer);
  if (hr != D3D12_OK) {
    out("[D3D12] Depth buffer creation failed (0x%08lX)\n", static_cast<unsigned long>(hr));
    return fail();
  }
  dev.create_dsv(s.device, s.depth_buffer, s.dsv_heap, 0);
  out("[D3D12] Depth buffer created (%ux%u D24S8)\n", s.depth_width, s.depth_height);
  // 16.
  for (d3d12_handle& a : s.allocators)
    if (dev.create_allocator(s.device, &a) != D3D12_OK) return fail();
  if (dev.create_list(s.device, s.allocators[0], &s.list) != D3D12_OK) return fail();
  // A new command list starts out recording. Closing it lets the first frame begin with a reset
  // like every later one.
  dev.close_list(s.list);
  if (dev.create_fence(0, &s.fence) != D3D12_OK || dev.create_event(&s.fence_event) != D3D12_OK) return fail();
  // 17.
  bool ser_failed = false;
  char error[512];
  hr = dev.create_root_signature(s.device, k_d3d12_root_basic, &s.basic_root, &ser_failed, error, sizeof error);
  if (hr != D3D12_OK) {
    // Serialization errors carry a text from the serializer, while creation errors do not, hence
    // the two messages.
    if (ser_failed) {
      out("[D3D12] Root signature serialization failed: %s\n", error[0] ? error : "?");
    } else {
      out("[D3D12] Root signature creation failed\n");
    }
    return fail();
  }
  // 18-19.
  build_pipelines(s);
  // 20.
  if (dev.create_heap(s.device, D3D12_DH_SAMPLER, D3D12_SAMPLER_HEAP_SLOTS, true, &s.sampler_heap) != D3D12_OK) {
    // A zero handle is what d3d12_default_samplers tests, so later calls to it do nothing either.
    s.sampler_heap = 0;
    out("[D3D12] sampler heap creation failed%c", '\n');
  } else {
    s.sampler_size = dev.descriptor_size(s.device, D3D12_DH_SAMPLER);
    d3d12_default_samplers();
  }
  // 21.
  build_view_heap(s);
  // 22.
  hr = dev.create_heap(s.device, D3D12_DH_RTV, D3D12_OFFSCREEN_RTV_SLOTS, false, &s.offscreen_rtv_heap);
  if (hr != D3D12_OK) {
    s.offscreen_rtv_heap = 0;
    out("[D3D12] offscreen RTV heap creation failed (0x%08lX)\n", static_cast<unsigned long>(hr));
  }
  // 23.
  const d3d12_resource_desc vb = {D3D12_HEAP_UPLOAD, false, D3D12_BASIC_VB_BYTES, 1, D3D12_FMT_UNKNOWN, 0,
                                  D3D12_ST_GENERIC_READ, false};
  if (dev.create_resource(s.device, vb, &s.basic_vb) == D3D12_OK) {
    // The buffer is kept only when mapped, and it stays mapped from here on. Otherwise handle and
    // pointer are both cleared.
    if (dev.map(s.basic_vb, &s.basic_vb_map) == D3D12_OK && s.basic_vb_map != nullptr) {
      out("[D3D12] Vertex buffer created (%u KB)\n", static_cast<u32>(D3D12_BASIC_VB_BYTES >> 10));
    } else {
      dev.release(s.basic_vb);
      s.basic_vb = 0;
      s.basic_vb_map = nullptr;
    }
  } else {
    s.basic_vb = 0;
  }
  // 24.
  hr = dev.create_root_signature(s.device, k_d3d12_root_vp, &s.vp_root, &ser_failed, error, sizeof error);
  if (hr != D3D12_OK) {
    // Not fatal. A failure at creation rather than serialization prints nothing here, but shows as
    // a null rootsig in the VP line below.
    s.vp_root = 0;
    if (ser_failed) out("[D3D12] VP root sig: %s\n", error[0] ? error : "?");
  }
  // 25.
  build_vp_buffers(s);
  out("[D3D12] VP path resources: rootsig=%p vb=%p cb=%p\n", reinterpret_cast<void*>(s.vp_root),
      reinterpret_cast<void*>(s.vp.vertex_ring), reinterpret_cast<void*>(s.vp.vs_constants));
  out("[D3D12] Initialization complete (%ux%u, %u buffers, pipeline=%s)\n", s.render_width, s.render_height,
      D3D12_BACK_BUFFERS, s.pipeline_ready ? "ready" : "NOT ready");
  // 26.
  d3d12_shader_services_install();
  // Registered only after every resource step has run, so a call arriving through the table finds
  // the state filled in.
  d3d12_register_backend();
  s.backend_ready = true;
  s.fps_tick = g_d3d12_clock_ms();
  out("[D3D12] Backend ready: %ux%u (guest %ux%u, scale %u/%u)\n", s.render_width, s.render_height, s.guest_width,
      s.guest_height, s.scale.num, s.scale.den);
  return 0;
}

i32 rsx_backend_init(u32 width, u32 height, const char* title) {
  // A device table installed earlier is kept; the platform one is fetched only when there is none.
  // This has to come before the bring-up, which uses the table at once.
  if (g_d3d12_device == nullptr) g_d3d12_device = d3d12_platform_device();
  const i32 r = d3d12_bring_up(width, height, title);
  if (r != 0) {
    // A window that is never pumped hangs and cannot be closed: take it down.
    g_d3d12_window.destroy();
    // Cleared so that the state does not hold a handle to the destroyed window.
    g_d3d12.window = 0;
  }
  return r;
}
