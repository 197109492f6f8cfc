// The headless stand-in device (see d3d12_standin_device.h).
#include "d3d12/d3d12_standin_device.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "host/host.h"

namespace {

// Answers the renderer's device calls without a GPU, logging their text through one recorder that
// can also return an injected failure. Resources own host memory, and copies and colour clears act
// on it at the moment they are recorded, not when the list is executed. Fences advance at the
// signal, by a test's call, or at a set time on a clock that moves only inside waits, so slow work
// and device removal play out without real delay. All of this lives in one shared state, which an
// install resets before it publishes the operation table.
struct standin_fence {
  u64 completed = 0;
  std::vector<u64> pending;  // signalled values not yet reached
};

// A buffer or texture with host memory (allocated zeroed on first use).
struct standin_resource {
  d3d12_resource_desc desc{};
  d3d12_state state = D3D12_ST_PRESENT;
  u8* memory = nullptr;
  // Fixed when the resource is added. The memory is reserved and released with this same size, so
  // it must not change while memory is held.
  u64 bytes = 0;
};

// All that an install resets. The resources hold raw memory pointers and no destructor frees them,
// so their memory has to be released before this object is overwritten.
struct standin_state {
  d3d12_standin_control control;
  // Stops growing at D3D12_STANDIN_TRACE_MAX entries; clearing it makes room for later calls.
  std::vector<std::string> calls;
  std::vector<d3d12_graphics_pipeline_desc> graphics_pipelines;
  std::vector<d3d12_standin_source> sources;
  std::vector<d3d12_standin_sampler> samplers;
  // Looked up with operator[], so a handle not seen before reads as a fence at value 0.
  std::map<d3d12_handle, standin_fence> fences;
  // An event holds one arming at a time; arming it again replaces the fence and value.
  std::map<d3d12_handle, std::pair<d3d12_handle, u64>> armed;  // event -> fence, value
  std::map<d3d12_handle, standin_resource> resources;
  // Written for render-target and depth views, and read back when a colour clear needs the memory
  // behind a slot.
  std::map<std::pair<d3d12_handle, u32>, d3d12_handle> views;  // (heap, slot) -> resource
  std::map<d3d12_handle, std::string> names;  // root signatures and pipelines, for the trace
  // Starts at 1 because 0 stands for no object. Numbers are not reused until the next install, so
  // a stale handle finds nothing instead of a newer object.
  d3d12_handle next_handle = 1;
  d3d12_handle back_buffers[2] = {};
  u32 live = 0;
  // Simulated time in milliseconds; nothing but wait_event advances it.
  u64 clock_ms = 0;
  u32 back_buffer = 0;
  // Barriers whose before state differed from the tracked state of the resource.
  u32 state_errors = 0;
  std::FILE* trace_file = nullptr;  // D3D12_STANDIN_TRACE: every call's text, one a line
  std::size_t traced = 0;           // lines written to it
};
// Render thread (or the test's thread) only. Never destroyed: at process exit the render
// thread may still be waiting on a fence while the static objects are destroyed.
standin_state& g_s = *new standin_state;

// Host memory comes from the virtual-memory calls: demand-zero pages, so the renderer's
// large rings cost nothing until written (calloc would zero hundreds of MiB per bring-up).
void free_memory(standin_resource& r) {
  // The null check and the reset below make a second call on the same resource harmless.
  if (r.memory != nullptr) host_vm_release(r.memory, r.bytes);
  r.memory = nullptr;
}

void release_memory() {
  for (auto& [h, r] : g_s.resources) free_memory(r);
}

// Records the call; answers the failure rule's result when one matches.
[[gnu::format(printf, 1, 2)]] u32 call(const char* fmt, ...) {
  // Longer texts are cut to 255 characters, and both the log and the failure rules see the cut
  // text.
  char text[256];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  // The log and the trace file have separate limits, so clearing the log does not let the file
  // grow further.
  if (g_s.calls.size() < D3D12_STANDIN_TRACE_MAX) g_s.calls.emplace_back(text);
  if (g_s.trace_file != nullptr && g_s.traced < D3D12_STANDIN_TRACE_MAX) {
    ++g_s.traced;
    std::fprintf(g_s.trace_file, "%s\n", text);
    // Flushed for each line so that the file is complete up to the last call even if the process
    // dies.
    std::fflush(g_s.trace_file);
  }
  // Rules are tried in order and the first match wins. A rule is a plain text prefix that stays in
  // force: "Map(" fails each map call but leaves "MakeWindowAssociation" alone, and an empty
  // prefix matches everything.
  for (const d3d12_standin_failure& f : g_s.control.failures)
    if (f.result != D3D12_OK && std::strncmp(text, f.prefix.c_str(), f.prefix.size()) == 0) return f.result;
  return D3D12_OK;
}

using ull = unsigned long long;

// The one place that hands out handles, so the live count rises exactly once for each object.
d3d12_handle make_object() {
  ++g_s.live;
  return g_s.next_handle++;
}

// Wraps a recorded call that creates something. When a rule made the call fail, no handle is used
// up, the live count stays and the output is 0.
u32 make(u32 hr, d3d12_handle* out) {
  if (hr != D3D12_OK) {
    *out = 0;
    return hr;
  }
  *out = make_object();
  return D3D12_OK;
}

// A remove_at_ms of 0 means the device is not removed. The clock does not run backwards, so once
// the time is reached the device stays removed unless the control is changed.
bool removed() { return g_s.control.remove_at_ms != 0 && g_s.clock_ms >= g_s.control.remove_at_ms; }

// The default covers the four-byte formats; a format of another size needs its own case, or the
// memory size and row offsets of its textures come out wrong.
u32 texel_bytes(d3d12_format f) {
  switch (f) {
    case D3D12_FMT_R8_UNORM: return 1;
    case D3D12_FMT_R32G32B32A32_FLOAT: return 16;
    case D3D12_FMT_R16G16B16A16_FLOAT: return 8;
    default: return 4;
  }
}

// The pointer goes into a std::map node, so it survives the adding of other resources and ends
// only when this one is released or the state is reset.
standin_resource* find(d3d12_handle h) {
  auto it = g_s.resources.find(h);
  return it == g_s.resources.end() ? nullptr : &it->second;
}

// Allocates on first use. A failed commit gives the reservation back and leaves the pointer null,
// so the next call tries again; callers must handle null, which is also the answer for a resource
// of 0 bytes.
u8* memory_of(standin_resource& r) {
  if (r.memory == nullptr && r.bytes > 0) {
    void* p = host_vm_reserve(r.bytes);
    if (p != nullptr && !host_vm_commit(p, r.bytes)) {
      host_vm_release(p, r.bytes);
      p = nullptr;
    }
    r.memory = static_cast<u8*>(p);
  }
  return r.memory;
}

d3d12_handle add_resource(const d3d12_resource_desc& d) {
  const d3d12_handle h = make_object();
  standin_resource& r = g_s.resources[h];
  r.desc = d;
  r.state = d.state;
  // A buffer's width is its length in bytes. A texture counts tightly packed rows of one level:
  // 1280x720 at 4 bytes a texel is 3686400.
  r.bytes = d.texture ? d.width * d.height * texel_bytes(d.format) : d.width;
  return h;
}

u32 enable_debug_layer() { return call("EnableDebugLayer()"); }
u32 create_factory(d3d12_handle* f) { return make(call("CreateDXGIFactory1()"), f); }
u32 enum_adapter(d3d12_handle, u32 index, bool min_power, d3d12_handle* a) {
  u32 hr = call("EnumAdapterByGpuPreference(%u, %s)", index, min_power ? "minimum-power" : "high-performance");
  // An index past the configured adapters gives the not-found result that ends a DXGI enumeration
  // loop. An injected failure is kept in preference to it.
  if (hr == D3D12_OK && index >= g_s.control.adapters.size()) hr = D3D12_E_NOT_FOUND;
  if (hr != D3D12_OK) return hr;
  *a = 1000 + index;  // adapters are plain numbers: 1000 + index, WARP 999
  return D3D12_OK;
}
const d3d12_adapter_desc k_warp = {"Microsoft Basic Render Driver", 0x1414, 0x8C, true, 0};
u32 adapter_desc(d3d12_handle a, d3d12_adapter_desc* out) {
  const u32 hr = call("GetDesc1(adapter=%llu)", static_cast<ull>(a));
  if (hr != D3D12_OK) return hr;
  // Reverses the numbering of the enum calls: 999 is the WARP adapter and 1001 is adapters[1]. A
  // number outside the configured list fails.
  if (a == 999) {
    *out = k_warp;
  } else if (a >= 1000 && a - 1000 < g_s.control.adapters.size()) {
    *out = g_s.control.adapters[a - 1000];
  } else {
    return D3D12_E_FAIL;
  }
  return D3D12_OK;
}
u32 enum_warp_adapter(d3d12_handle, d3d12_handle* a) {
  const u32 hr = call("EnumWarpAdapter()");
  // Two things can make this fail: a failure rule on the call's text, which comes first, or the
  // control's warp_result.
  const u32 r = hr != D3D12_OK ? hr : g_s.control.warp_result;
  *a = r == D3D12_OK ? 999 : 0;
  return r;
}
d3d12_handle g_device_adapter = 0;
u32 create_device(d3d12_handle adapter, d3d12_handle* d) {
  const u32 hr = make(call("D3D12CreateDevice(adapter=%llu, 11_0)", static_cast<ull>(adapter)), d);
  // Adapter 0 asks for the default adapter, which is taken to be the first configured one. It is
  // remembered so that device_adapter_desc can describe the adapter the device was made on.
  if (hr == D3D12_OK) g_device_adapter = adapter == 0 ? 1000 : adapter;
  return hr;
}
u32 device_adapter_desc(d3d12_handle, d3d12_handle, d3d12_adapter_desc* out) {
  // Logs two calls on success, this one and the GetDesc1 of adapter_desc, so a rule on either text
  // can make it fail.
  const u32 hr = call("EnumAdapterByLuid()");
  return hr != D3D12_OK ? hr : adapter_desc(g_device_adapter, out);
}
u32 create_queue(d3d12_handle, d3d12_handle* q) { return make(call("CreateCommandQueue(direct)"), q); }
bool tearing_supported(d3d12_handle) {
  // The recorded result is ignored, so a failure rule has no effect here; only the control's
  // tearing flag decides.
  call("CheckFeatureSupport(allow-tearing) -> %d", g_s.control.tearing ? 1 : 0);
  return g_s.control.tearing;
}
u32 create_swap_chain(d3d12_handle, d3d12_handle, u64, u32 w, u32 h, bool tearing, d3d12_handle* sc) {
  const u32 hr = make(call("CreateSwapChainForHwnd(%ux%u, R8G8B8A8_UNORM, 2 buffers, flip-discard, tearing=%d)", w, h,
                           tearing ? 1 : 0),
                      sc);
  // Leaves before any back buffer exists, so a failed creation adds no objects.
  if (hr != D3D12_OK) return hr;
  call("MakeWindowAssociation(no-alt-enter)");
  const d3d12_resource_desc d = {D3D12_HEAP_DEFAULT, true, w, h, D3D12_FMT_R8G8B8A8_UNORM, D3D12_RES_ALLOW_RENDER_TARGET,
                                 D3D12_ST_PRESENT, false};
  // The back buffers are ordinary resources with handles of their own, so a successful swap chain
  // adds three live objects in all. They start in the present state, and the first barrier on each
  // must name it.
  for (d3d12_handle& b : g_s.back_buffers) b = add_resource(d);
  g_s.back_buffer = 0;
  return D3D12_OK;
}
u32 swap_chain3(d3d12_handle sc, d3d12_handle* sc3) {
  // The newer interface is the same object here, so the handle is passed through and no new object
  // is counted.
  const u32 hr = call("QueryInterface(IDXGISwapChain3)");
  *sc3 = hr == D3D12_OK ? sc : 0;
  return hr;
}
u32 get_buffer(d3d12_handle, u32 index, d3d12_handle* r) {
  const u32 hr = call("GetBuffer(%u)", index);
  *r = hr == D3D12_OK && index < 2 ? g_s.back_buffers[index] : 0;
  return *r != 0 ? D3D12_OK : (hr != D3D12_OK ? hr : D3D12_E_FAIL);
}
u32 create_heap(d3d12_handle, d3d12_heap_type type, u32 count, bool visible, d3d12_handle* heap) {
  return make(call("CreateDescriptorHeap(type=%u, count=%u, shader_visible=%d)", type, count, visible ? 1 : 0), heap);
}
u32 descriptor_size(d3d12_handle, d3d12_heap_type type) { return type == D3D12_DH_CBV_SRV_UAV ? 32 : 16; }
void create_rtv(d3d12_handle, d3d12_handle res, d3d12_handle heap, u32 index) {
  call("CreateRenderTargetView(resource=%llu, heap=%llu, slot=%u)", static_cast<ull>(res), static_cast<ull>(heap), index);
  // Lets clear_rtv get from a heap slot to the resource. Writing a slot again replaces its
  // resource, as overwriting a descriptor does.
  g_s.views[{heap, index}] = res;
}
void create_dsv(d3d12_handle, d3d12_handle res, d3d12_handle heap, u32 index) {
  call("CreateDepthStencilView(resource=%llu, heap=%llu, slot=%u)", static_cast<ull>(res), static_cast<ull>(heap), index);
  g_s.views[{heap, index}] = res;
}
void create_null_srvs(d3d12_handle, d3d12_handle heap, u32 first, u32 count) {
  // The logged range is inclusive: first 8 with count 4 prints slots 8..11.
  call("CreateShaderResourceView(null, R8G8B8A8_UNORM, 0x1688, heap=%llu, slots %u..%u)", static_cast<ull>(heap), first,
       first + count - 1);
}
void create_srv(d3d12_handle, d3d12_handle res, d3d12_format format, d3d12_handle heap, u32 index) {
  call("CreateShaderResourceView(resource=%llu, format=%u, heap=%llu, slot=%u)", static_cast<ull>(res), format,
       static_cast<ull>(heap), index);
}
void create_sampler(d3d12_handle, d3d12_handle heap, u32 index, const d3d12_sampler_desc& d) {
  call("CreateSampler(heap=%llu, slot=%u, %s, %s)", static_cast<ull>(heap), index, d.linear ? "linear" : "point",
       d.wrap ? "wrap" : "clamp");
}
void create_sampler_state(d3d12_handle, d3d12_handle heap, u32 index, const d3d12_sampler_state& d) {
  call("CreateSampler(heap=%llu, slot=%u, filter=0x%X, address=%u/%u/%u, aniso=%u)", static_cast<ull>(heap), index,
       d.filter, d.address_u, d.address_v, d.address_w, d.max_anisotropy);
  // The text leaves out the LOD bias, the LOD range and the border colour, so the whole
  // description is kept for tests that check those.
  g_s.samplers.push_back({index, d});
}
u32 create_resource(d3d12_handle, const d3d12_resource_desc& d, d3d12_handle* out) {
  const u32 hr = d.texture ? call("CreateCommittedResource(heap=%u, texture %llux%u, format=%u, flags=%u, state=0x%X)",
                                  d.heap, static_cast<ull>(d.width), d.height, d.format, d.flags, d.state)
                           : call("CreateCommittedResource(heap=%u, buffer %llu, state=0x%X)", d.heap,
                                  static_cast<ull>(d.width), d.state);
  if (hr != D3D12_OK) {
    *out = 0;
    return hr;
  }
  *out = add_resource(d);
  return D3D12_OK;
}
// Host memory backs subresource 0 (slice 0, level 0) only.
u32 create_texture(d3d12_handle, const d3d12_texture_desc& d, d3d12_handle* out) {
  // Zero slices or mips are logged as 1, so a description that leaves them unset gives the same
  // text as one that says 1.
  const u32 hr = call("CreateCommittedResource(heap=1, texture %ux%u, format=%u, flags=%u, state=0x%X, slices=%u, mips=%u, "
                      "clear=%u)",
                      d.width, d.height, d.format, d.flags, d.state, d.array_size ? d.array_size : 1,
                      d.mip_levels ? d.mip_levels : 1, d.clear);
  if (hr != D3D12_OK) {
    *out = 0;
    return hr;
  }
  *out = add_resource({D3D12_HEAP_DEFAULT, true, d.width, d.height, d.format, d.flags, d.state, d.clear == D3D12_CLEAR_DEPTH_ONE});
  return D3D12_OK;
}
u32 create_committed_resource(d3d12_heap_kind heap, u64 bytes, d3d12_handle* out) {
  // Readback and upload heaps have a fixed state in Direct3D 12, copy destination and generic
  // read. Starting there keeps the state check in barrier meaningful.
  const d3d12_state st = heap == D3D12_HEAP_READBACK ? D3D12_ST_COPY_DEST
                         : heap == D3D12_HEAP_UPLOAD ? D3D12_ST_GENERIC_READ
                                                     : D3D12_ST_PRESENT;
  return create_resource(0, {heap, false, bytes, 1, D3D12_FMT_UNKNOWN, 0, st, false}, out);
}
u32 create_allocator(d3d12_handle, d3d12_handle* a) { return make(call("CreateCommandAllocator(direct)"), a); }
u32 create_list(d3d12_handle, d3d12_handle alloc, d3d12_handle* l) {
  return make(call("CreateCommandList(direct, allocator=%llu)", static_cast<ull>(alloc)), l);
}
u32 create_fence(u64 initial, d3d12_handle* fence) {
  const u32 hr = make(call("CreateFence(initial=%llu)", static_cast<ull>(initial)), fence);
  // The entry exists from creation on and holds the initial value, so a wait for a value at or
  // below it passes at once.
  if (hr == D3D12_OK) g_s.fences[*fence].completed = initial;
  return hr;
}
u32 create_event(d3d12_handle* e) { return make(call("CreateEvent(auto-reset)"), e); }
u32 create_root_signature(d3d12_handle, const d3d12_root_signature_desc& d, d3d12_handle* root, bool* ser_failed,
                          char* error, u32 error_size) {
  // Emptied before either step can fail, so a caller that prints the text after an injected
  // failure reads an empty string.
  if (error_size > 0) error[0] = '\0';
  *ser_failed = call("D3D12SerializeRootSignature(%s, %u parameters)", d.name, d.param_count) != D3D12_OK;
  // A serialization failure is reported through the flag as well as the result, which lets a
  // caller tell it from a failed creation below.
  if (*ser_failed) {
    *root = 0;
    return D3D12_E_FAIL;
  }
  const u32 hr = make(call("CreateRootSignature(%s)", d.name), root);
  if (hr == D3D12_OK) g_s.names[*root] = d.name;
  return hr;
}
u32 compile(const char* source, const char* name, const char* profile, d3d12_handle* blob, char* error, u32 error_size) {
  // An injected failure leaves the message empty, so the shader services create no error blob for
  // it.
  if (error_size > 0) error[0] = '\0';
  const u32 hr = call("D3DCompile(%s, main, %s, %llu bytes)", name, profile, static_cast<ull>(std::strlen(source)));
  if (hr != D3D12_OK) {
    *blob = 0;
    return hr;
  }
  // Only sources that compiled are kept; the source text is copied, so it outlives the caller's
  // buffer.
  g_s.sources.push_back({name, profile, source});
  // The stand-in compiler's blob: "DXBC" and the shader's name.
  *blob = add_resource({D3D12_HEAP_UPLOAD, false, 64, 1, D3D12_FMT_UNKNOWN, 0, D3D12_ST_GENERIC_READ, false});
  // The contents are cut to the blob's 64 bytes, terminator included. Without memory the blob
  // still exists and only lacks contents.
  u8* m = memory_of(g_s.resources[*blob]);
  if (m != nullptr) std::snprintf(reinterpret_cast<char*>(m), 64, "DXBC%s", name);
  return D3D12_OK;
}
u32 create_blob(u64 bytes, d3d12_handle* blob) {
  const u32 hr = call("D3DCreateBlob(%llu)", static_cast<ull>(bytes));
  *blob = hr == D3D12_OK ? add_resource({D3D12_HEAP_UPLOAD, false, bytes, 1, D3D12_FMT_UNKNOWN, 0, D3D12_ST_GENERIC_READ, false}) : 0;
  return hr;
}
u8* blob_data(d3d12_handle blob) {
  standin_resource* r = find(blob);
  // An unknown handle and failed memory both give null; the memory is created by the first call
  // and stays at the same address until release.
  return r == nullptr ? nullptr : memory_of(*r);
}
u64 blob_size(d3d12_handle blob) {
  standin_resource* r = find(blob);
  return r == nullptr ? 0 : r->bytes;
}
u32 create_pipeline(d3d12_handle, const d3d12_pipeline_desc& d, d3d12_handle* p) {
  const u32 hr = make(call("CreateGraphicsPipelineState(%s, topology=%u, blend=%d, depth=%d)", d.name, d.topology,
                           d.alpha_blend ? 1 : 0, d.depth_test ? 1 : 0),
                      p);
  // Remembered so that set_pipeline can log a name and not a number. A pipeline without a name
  // falls back to its handle.
  if (hr == D3D12_OK && d.name != nullptr) g_s.names[*p] = d.name;
  return hr;
}

// The name a root signature or pipeline was created with, else its number.
std::string name_of(d3d12_handle h) {
  auto it = g_s.names.find(h);
  return it != g_s.names.end() ? it->second : std::to_string(h);
}
u32 create_graphics_pipeline(d3d12_handle, const d3d12_graphics_pipeline_desc& d, d3d12_handle* p) {
  // The blend field is six two-digit hex values run together, in the order source, destination,
  // operation for colour and then for alpha, with the enable flag as a last digit.
  const u32 hr = make(call("CreateGraphicsPipelineState(%s, rts=%u, fmt=%u, blend=0x%02X%02X%02X%02X%02X%02X%d, mask=0x%X, "
                           "cull=%u, ccw=%d, depth=%d%d func=%u, stencil=%d)",
                           d.name, d.render_targets, static_cast<u32>(d.rt_format), d.blend.src, d.blend.dest,
                           d.blend.op, d.blend.src_alpha, d.blend.dest_alpha, d.blend.op_alpha, d.blend.enable ? 1 : 0,
                           d.blend.write_mask, d.cull_mode, d.front_counter_clockwise ? 1 : 0, d.depth_enable ? 1 : 0,
                           d.depth_write ? 1 : 0, d.depth_func, d.stencil_enable ? 1 : 0),
                      p);
  // Kept whole for tests. No name is stored for these, so set_pipeline logs them by number.
  if (hr == D3D12_OK) g_s.graphics_pipelines.push_back(d);
  return hr;
}
u32 map(d3d12_handle res, void** data) {
  const u32 hr = call("Map(%llu)", static_cast<ull>(res));
  standin_resource* r = find(res);
  *data = hr == D3D12_OK && r != nullptr ? memory_of(*r) : nullptr;
  // An injected result is passed on as it is; an unknown handle or failed memory is reported as
  // out of memory.
  return *data != nullptr ? D3D12_OK : (hr != D3D12_OK ? hr : D3D12_E_OUTOFMEMORY);
}
void unmap(d3d12_handle res) { call("Unmap(%llu)", static_cast<ull>(res)); }
// Puts the handle in the high 32 bits, so handle 7 starts at 0x700000000. Offsets below 4 GiB stay
// in the low half, which is how the binding calls split an address back into buffer and offset for
// the log.
u64 gpu_address(d3d12_handle res) { return res << 32; }
void set_name(d3d12_handle obj, const char* name) { call("SetName(%llu, %s)", static_cast<ull>(obj), name); }

u32 signal(d3d12_handle queue, d3d12_handle fence, u64 value) {
  call("Signal(queue=%llu, fence=%llu, value=%llu)", static_cast<ull>(queue), static_cast<ull>(fence),
       static_cast<ull>(value));
  standin_fence& f = g_s.fences[fence];
  // With completion on signal the value is reached at once. Otherwise, or on a removed device, it
  // waits in pending until a test or the clock completes it.
  if (g_s.control.complete_on_signal && !removed()) {
    // The maximum keeps a fence from going back when a lower value is signalled later.
    f.completed = std::max(f.completed, value);
  } else {
    f.pending.push_back(value);
  }
  return D3D12_OK;
}

u64 fence_completed(d3d12_handle fence) {
  if (removed()) return ~0ull;  // a removed device reports every fence as passed
  return g_s.fences[fence].completed;
}

u32 set_event_on_completion(d3d12_handle fence, u64 value, d3d12_handle event) {
  call("SetEventOnCompletion(fence=%llu, value=%llu, event=%llu)", static_cast<ull>(fence), static_cast<ull>(value),
       static_cast<ull>(event));
  // Arming does not look at the fence; wait_event compares the values, so a value that was already
  // reached still passes.
  g_s.armed[event] = {fence, value};
  return D3D12_OK;
}

bool wait_event(d3d12_handle event, u32 ms) {
  auto it = g_s.armed.find(event);
  // Nothing can wake an event that was not armed, so the full wait passes on the clock and it
  // times out.
  if (it == g_s.armed.end()) {
    g_s.clock_ms += ms;
    return false;
  }
  // A value already reached takes no simulated time. Erasing the arming acts like an auto-reset
  // event: the next wait needs a new arming.
  if (g_s.fences[it->second.first].completed >= it->second.second) {
    g_s.armed.erase(it);
    return true;
  }
  g_s.clock_ms += ms;  // the whole slice passes unless the test made work complete in it
  // With complete_at_ms at 250 and waits of 100 ms, the first two time out at 100 and 200, and the
  // third reaches 300 and completes the work. On a removed device the work does not complete and
  // the wait times out.
  if (g_s.control.complete_at_ms == 0 || g_s.clock_ms < g_s.control.complete_at_ms || removed()) return false;
  // Pending values of all fences complete together, not just those of the fence being waited on.
  for (auto& [handle, f] : g_s.fences) {
    for (u64 v : f.pending) f.completed = std::max(f.completed, v);
    f.pending.clear();
  }
  // Completion by time happens once; signals that are pended later need a new time or an explicit
  // completion.
  g_s.control.complete_at_ms = 0;
  g_s.armed.erase(it);
  return true;
}

u32 device_removed_reason() { return removed() ? g_s.control.removed_reason : 0; }

u32 reset_allocator(d3d12_handle allocator) { return call("ResetAllocator(%llu)", static_cast<ull>(allocator)); }
u32 reset_list(d3d12_handle list, d3d12_handle allocator) {
  return call("ResetList(%llu, allocator=%llu)", static_cast<ull>(list), static_cast<ull>(allocator));
}
void barrier(d3d12_handle, d3d12_handle res, d3d12_state before, d3d12_state after) {
  call("ResourceBarrier(%llu, 0x%X -> 0x%X)", static_cast<ull>(res), before, after);
  standin_resource* r = find(res);
  // An object that is not a tracked resource is logged, but its state is not checked.
  if (r == nullptr) return;
  // The new state is taken over even after a mismatch, so one wrong transition counts once and
  // does not spoil each later barrier on that resource.
  if (r->state != before) ++g_s.state_errors;
  r->state = after;
}
void set_targets(d3d12_handle, d3d12_handle rtv_heap, u32 rtv, d3d12_handle dsv_heap, u32 dsv) {
  call("OMSetRenderTargets(rtv=%llu:%u, dsv=%llu:%u)", static_cast<ull>(rtv_heap), rtv, static_cast<ull>(dsv_heap), dsv);
}
void set_render_targets(d3d12_handle, u32 count, const d3d12_handle* heaps, const u32* slots, d3d12_handle dsv_heap,
                        u32 dsv) {
  char text[160] = "";
  u32 at = 0;
  // snprintf returns the length it wanted, so at can pass the end of the buffer. The test stops
  // the loop before the remaining size would wrap around.
  for (u32 i = 0; i < count && at < sizeof text; ++i)
    at += static_cast<u32>(std::snprintf(text + at, sizeof text - at, "%s%llu:%u", i ? " " : "", static_cast<ull>(heaps[i]),
                                         slots[i]));
  if (dsv_heap != 0)
    call("OMSetRenderTargets(%u rtv [%s], dsv=%llu:%u)", count, text, static_cast<ull>(dsv_heap), dsv);
  else
    call("OMSetRenderTargets(%u rtv [%s], no dsv)", count, text);
}
// Clamps first, then rounds halves away from zero: 0.5 is 127.5 and gives 128, and 1.5 gives 255.
u8 unorm8(f32 v) { return static_cast<u8>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f)); }
void clear_rtv(d3d12_handle, d3d12_handle heap, u32 slot, const f32 c[4]) {
  call("ClearRenderTargetView(%llu:%u, %.3f, %.3f, %.3f, %.3f)", static_cast<ull>(heap), slot, static_cast<double>(c[0]),
       static_cast<double>(c[1]), static_cast<double>(c[2]), static_cast<double>(c[3]));
  // The log entry is made in any case. Filling memory is optional and limited to R8G8B8A8_UNORM
  // targets, whose texels match the four bytes built below.
  if (!g_s.control.fill_clears) return;
  auto it = g_s.views.find({heap, slot});
  standin_resource* r = it == g_s.views.end() ? nullptr : find(it->second);
  if (r == nullptr || r->desc.format != D3D12_FMT_R8G8B8A8_UNORM) return;
  u8* m = memory_of(*r);
  if (m == nullptr) return;
  const u8 px[4] = {unorm8(c[0]), unorm8(c[1]), unorm8(c[2]), unorm8(c[3])};
  // Filled by doubling copies: a clear runs every render-loop pass before the first flip.
  const u64 n = r->bytes & ~3ull;
  if (n < 4) return;
  std::memcpy(m, px, 4);
  // Each pass copies what is already filled, and the last one only the remainder: for 24 bytes
  // done goes 4, 8, 16, 24. A copy is never longer than the filled part, so source and destination
  // do not overlap and memcpy is allowed.
  for (u64 done = 4; done < n;) {
    const u64 k = done < n - done ? done : n - done;
    std::memcpy(m + done, m, k);
    done += k;
  }
}
void clear_dsv(d3d12_handle, d3d12_handle heap, u32 slot, f32 depth, u8 stencil) {
  // Only logged; the memory of the depth buffer keeps its contents.
  call("ClearDepthStencilView(%llu:%u, depth=%.3f, stencil=%u)", static_cast<ull>(heap), slot, static_cast<double>(depth),
       stencil);
}
void clear_depth_stencil(d3d12_handle, d3d12_handle heap, u32 slot, u32 flags, f32 depth, u8 stencil) {
  call("ClearDepthStencilView(%llu:%u, flags=%u, depth=%.3f, stencil=%u)", static_cast<ull>(heap), slot, flags,
       static_cast<double>(depth), stencil);
}
void set_viewport(d3d12_handle, u32 w, u32 h) { call("RSSetViewports+Scissor(%ux%u)", w, h); }

// Copies rows between a buffer footprint and texture subresource 0, clipped to both.
void copy_rows(d3d12_handle texture, d3d12_handle buffer, const d3d12_footprint& fp, bool to_texture, u64 offset = 0) {
  standin_resource* t = find(texture);
  standin_resource* b = find(buffer);
  // A handle that is not a resource, or a target that is not a texture, copies nothing.
  if (t == nullptr || b == nullptr || !t->desc.texture) return;
  u8* tm = memory_of(*t);
  u8* bm = memory_of(*b);
  if (tm == nullptr || bm == nullptr) return;
  const u64 bpp = texel_bytes(t->desc.format);
  const u64 w = std::min<u64>(fp.width, t->desc.width), h = std::min<u32>(fp.height, t->desc.height);
  for (u64 y = 0; y < h; ++y) {
    // Buffer rows are row_pitch apart, texture rows are tightly packed. For a texture 100 wide at
    // 4 bytes a texel and a pitch of 512, row 2 is at byte 1024 of the buffer and byte 800 of the
    // texture.
    const u64 boff = offset + y * fp.row_pitch, toff = y * t->desc.width * bpp;
    // Stops at the first row that would run past the buffer; rows before it stay copied.
    if (boff + w * bpp > b->bytes) break;
    if (to_texture) {
      std::memcpy(tm + toff, bm + boff, w * bpp);
    } else {
      std::memcpy(bm + boff, tm + toff, w * bpp);
    }
  }
}
void copy_to_texture(d3d12_handle, d3d12_handle tex, d3d12_handle buf, const d3d12_footprint& fp) {
  call("CopyTextureRegion(texture=%llu <- buffer=%llu, %ux%u, pitch %u)", static_cast<ull>(tex), static_cast<ull>(buf),
       fp.width, fp.height, fp.row_pitch);
  // The bytes move now, while the list is being recorded, so the buffer must be filled before this
  // call and not merely before the execute.
  copy_rows(tex, buf, fp, true);
}
void copy_to_buffer(d3d12_handle, d3d12_handle buf, d3d12_handle tex, const d3d12_footprint& fp) {
  call("CopyTextureRegion(buffer=%llu <- texture=%llu, %ux%u, pitch %u)", static_cast<ull>(buf), static_cast<ull>(tex),
       fp.width, fp.height, fp.row_pitch);
  copy_rows(tex, buf, fp, false);
}
void copy_to_buffer_at(d3d12_handle, d3d12_handle buf, u64 offset, d3d12_handle tex, const d3d12_footprint& fp) {
  call("CopyTextureRegion(buffer=%llu+%llu <- texture=%llu, %ux%u, pitch %u)", static_cast<ull>(buf),
       static_cast<ull>(offset), static_cast<ull>(tex), fp.width, fp.height, fp.row_pitch);
  // The offset is added to each row's place in the buffer, so several textures can be read back
  // into one buffer.
  copy_rows(tex, buf, fp, false, offset);
}
// Copies within both buffers' memory; a range outside either copies nothing.
void copy_buffer(d3d12_handle, d3d12_handle dst, u64 dst_offset, d3d12_handle src, u64 src_offset, u64 bytes) {
  call("CopyBufferRegion(dst=%llu+%llu <- src=%llu+%llu, %llu bytes)", static_cast<ull>(dst), static_cast<ull>(dst_offset),
       static_cast<ull>(src), static_cast<ull>(src_offset), static_cast<ull>(bytes));
  standin_resource* d = find(dst);
  standin_resource* r = find(src);
  if (d == nullptr || r == nullptr || d->desc.texture || r->desc.texture) return;
  // Each length is compared with the space left after its offset. Written this way nothing can
  // overflow, which offset + bytes could for very large values.
  if (dst_offset > d->bytes || bytes > d->bytes - dst_offset || src_offset > r->bytes || bytes > r->bytes - src_offset) return;
  u8* dm = memory_of(*d);
  u8* sm = memory_of(*r);
  // memmove, because source and destination may be overlapping ranges of one buffer.
  if (dm != nullptr && sm != nullptr && bytes > 0) std::memmove(dm + dst_offset, sm + src_offset, bytes);
}
void set_viewport_scissor(d3d12_handle, const f32 v[6], const i32 r[4]) {
  call("RSSetViewports(%.1f, %.1f, %.1fx%.1f, depth %.2f..%.2f)+Scissor(%d, %d, %d, %d)", static_cast<double>(v[0]),
       static_cast<double>(v[1]), static_cast<double>(v[2]), static_cast<double>(v[3]), static_cast<double>(v[4]),
       static_cast<double>(v[5]), r[0], r[1], r[2], r[3]);
}
void set_root_signature(d3d12_handle, d3d12_handle root) { call("SetGraphicsRootSignature(%s)", name_of(root).c_str()); }
void set_pipeline(d3d12_handle, d3d12_handle pipeline) { call("SetPipelineState(%s)", name_of(pipeline).c_str()); }
void set_topology(d3d12_handle, u32 topology) { call("IASetPrimitiveTopology(%u)", topology); }
// Buffer addresses are the resource handle << 32 plus an offset (see gpu_address).
void set_vertex_buffer(d3d12_handle, u64 address, u32 bytes, u32 stride) {
  // Undoes gpu_address: the high half is the buffer's handle, the low half the offset in it.
  call("IASetVertexBuffers(0, buffer=%llu+%llu, %u bytes, stride %u)", static_cast<ull>(address >> 32),
       static_cast<ull>(address & 0xFFFFFFFFu), bytes, stride);
}
void set_index_buffer(d3d12_handle, u64 address, u32 bytes, d3d12_format format) {
  call("IASetIndexBuffer(buffer=%llu+%llu, %u bytes, format=%u)", static_cast<ull>(address >> 32),
       static_cast<ull>(address & 0xFFFFFFFFu), bytes, format);
}
void set_descriptor_heaps(d3d12_handle, d3d12_handle srv_heap, d3d12_handle sampler_heap) {
  call("SetDescriptorHeaps(%llu, %llu)", static_cast<ull>(srv_heap), static_cast<ull>(sampler_heap));
}
void set_root_table(d3d12_handle, u32 param, d3d12_handle heap, d3d12_heap_type, u32 index) {
  call("SetGraphicsRootDescriptorTable(%u, heap=%llu, slot=%u)", param, static_cast<ull>(heap), index);
}
void set_root_constants(d3d12_handle, u32 param, u32 count, const void* values, u32 first) {
  // The values as hex words, so a test can read the floats back exactly.
  char words[16 * 9 + 1] = "";
  // At most 16 values fit the text buffer, at nine characters each. The logged count is still the
  // full one.
  const u32 shown = count < 16 ? count : 16;
  for (u32 i = 0, at = 0; i < shown; ++i) {
    u32 w;
    // Copies the bits, so a float 1.0 shows as 3F800000 and nothing is assumed about the type or
    // alignment of the values.
    std::memcpy(&w, static_cast<const u8*>(values) + 4 * i, 4);
    at += static_cast<u32>(std::snprintf(words + at, sizeof words - at, "%s%08X", i ? " " : "", w));
  }
  call("SetGraphicsRoot32BitConstants(%u, %u, [%s], %u)", param, count, words, first);
}
void set_root_cbv(d3d12_handle, u32 param, u64 address) {
  call("SetGraphicsRootConstantBufferView(%u, buffer=%llu+%llu)", param, static_cast<ull>(address >> 32),
       static_cast<ull>(address & 0xFFFFFFFFu));
}
void set_root_srv(d3d12_handle, u32 param, u64 address) {
  call("SetGraphicsRootShaderResourceView(%u, buffer=%llu+%llu)", param, static_cast<ull>(address >> 32),
       static_cast<ull>(address & 0xFFFFFFFFu));
}
void set_stencil_ref(d3d12_handle, u32 ref) { call("OMSetStencilRef(%u)", ref); }
void set_blend_factor(d3d12_handle, const f32 c[4]) {
  call("OMSetBlendFactor(%.3f, %.3f, %.3f, %.3f)", static_cast<double>(c[0]), static_cast<double>(c[1]),
       static_cast<double>(c[2]), static_cast<double>(c[3]));
}
void draw(d3d12_handle, u32 vertices, u32 instances, u32 first_vertex, u32 first_instance) {
  call("DrawInstanced(%u, %u, %u, %u)", vertices, instances, first_vertex, first_instance);
}
void draw_indexed(d3d12_handle, u32 indices, u32 instances, u32 first_index, i32 base_vertex, u32 first_instance) {
  call("DrawIndexedInstanced(%u, %u, %u, %d, %u)", indices, instances, first_index, base_vertex, first_instance);
}
u32 close_list(d3d12_handle list) { return call("Close(%llu)", static_cast<ull>(list)); }
void execute(d3d12_handle queue, d3d12_handle list) {
  call("Execute(queue=%llu, list=%llu)", static_cast<ull>(queue), static_cast<ull>(list));
}
u32 present(d3d12_handle swap_chain, u32 sync_interval, u32 flags) {
  const u32 hr = call("Present(%llu, sync=%u, flags=%u)", static_cast<ull>(swap_chain), sync_interval, flags);
  // Switches between 0 and 1, which matches the two buffers of the swap chain; current_back_buffer
  // then reports the one to draw next.
  g_s.back_buffer ^= 1;
  return hr;
}
u32 current_back_buffer(d3d12_handle) { return g_s.back_buffer; }

void release(d3d12_handle object) {
  call("Release(%llu)", static_cast<ull>(object));
  // Stops at 0, so releasing more than was made cannot wrap the unsigned count.
  if (g_s.live > 0) --g_s.live;
  auto it = g_s.resources.find(object);
  // Only resources own memory; releasing another kind of object changes no more than the log and
  // the count. View entries may still hold the old handle, but find then returns null for it.
  if (it != g_s.resources.end()) {
    free_memory(it->second);
    g_s.resources.erase(it);
  }
}

// Designated initializers have to follow the declaration order of d3d12_device_ops, and an entry
// left out becomes a null pointer.
const d3d12_device_ops k_standin = {
    .enable_debug_layer = enable_debug_layer,
    .create_factory = create_factory,
    .enum_adapter = enum_adapter,
    .adapter_desc = adapter_desc,
    .enum_warp_adapter = enum_warp_adapter,
    .create_device = create_device,
    .device_adapter_desc = device_adapter_desc,
    .create_queue = create_queue,
    .tearing_supported = tearing_supported,
    .create_swap_chain = create_swap_chain,
    .swap_chain3 = swap_chain3,
    .get_buffer = get_buffer,
    .create_heap = create_heap,
    .descriptor_size = descriptor_size,
    .create_rtv = create_rtv,
    .create_dsv = create_dsv,
    .create_null_srvs = create_null_srvs,
    .create_srv = create_srv,
    .create_sampler = create_sampler,
    .create_sampler_state = create_sampler_state,
    .create_resource = create_resource,
    .create_texture = create_texture,
    .create_committed_resource = create_committed_resource,
    .create_allocator = create_allocator,
    .create_list = create_list,
    .create_fence = create_fence,
    .create_event = create_event,
    .create_root_signature = create_root_signature,
    .compile = compile,
    .create_blob = create_blob,
    .blob_data = blob_data,
    .blob_size = blob_size,
    .create_pipeline = create_pipeline,
    .create_graphics_pipeline = create_graphics_pipeline,
    .map = map,
    .unmap = unmap,
    .gpu_address = gpu_address,
    .set_name = set_name,
    .signal = signal,
    .fence_completed = fence_completed,
    .set_event_on_completion = set_event_on_completion,
    .wait_event = wait_event,
    .device_removed_reason = device_removed_reason,
    .reset_allocator = reset_allocator,
    .reset_list = reset_list,
    .barrier = barrier,
    .set_targets = set_targets,
    .set_render_targets = set_render_targets,
    .clear_rtv = clear_rtv,
    .clear_depth_stencil = clear_depth_stencil,
    .clear_dsv = clear_dsv,
    .set_viewport = set_viewport,
    .copy_to_texture = copy_to_texture,
    .copy_to_buffer = copy_to_buffer,
    .copy_to_buffer_at = copy_to_buffer_at,
    .copy_buffer = copy_buffer,
    .set_viewport_scissor = set_viewport_scissor,
    .set_root_signature = set_root_signature,
    .set_pipeline = set_pipeline,
    .set_topology = set_topology,
    .set_vertex_buffer = set_vertex_buffer,
    .set_index_buffer = set_index_buffer,
    .set_descriptor_heaps = set_descriptor_heaps,
    .set_root_table = set_root_table,
    .set_root_constants = set_root_constants,
    .set_root_cbv = set_root_cbv,
    .set_root_srv = set_root_srv,
    .set_stencil_ref = set_stencil_ref,
    .set_blend_factor = set_blend_factor,
    .draw = draw,
    .draw_indexed = draw_indexed,
    .close_list = close_list,
    .execute = execute,
    .present = present,
    .current_back_buffer = current_back_buffer,
    .release = release,
};

}  // namespace

void d3d12_standin_install(const d3d12_standin_control& control) {
  // Must come before the state is replaced, since the only pointers to the resources' memory are
  // lost with it.
  release_memory();
  // The open trace file is carried over, so one file can follow several installs. Its line count
  // starts again from 0, which gives each install the full limit.
  std::FILE* trace = g_s.trace_file;
  g_s = standin_state{};
  g_s.trace_file = trace;
  g_s.control = control;
  g_device_adapter = 0;
  g_d3d12_device = &k_standin;
}

// The control is read on each call, so a change made through this reference works from the next
// call on. An install overwrites the contents in place and the reference stays valid.
d3d12_standin_control& d3d12_standin_control_now() { return g_s.control; }

bool d3d12_standin_trace_to(const char* path) {
  if (g_s.trace_file != nullptr) std::fclose(g_s.trace_file);
  // A null path just ends tracing and returns false; an existing file at the path is started
  // afresh.
  g_s.trace_file = path != nullptr ? host_fopen(path, "w") : nullptr;
  g_s.traced = 0;
  return g_s.trace_file != nullptr;
}
// Refers to the live log: later calls add to it and may move its entries, so copy a text that has
// to be kept.
const std::vector<std::string>& d3d12_standin_calls() { return g_s.calls; }
const std::vector<d3d12_graphics_pipeline_desc>& d3d12_standin_graphics_pipelines() { return g_s.graphics_pipelines; }
const std::vector<d3d12_standin_source>& d3d12_standin_sources() { return g_s.sources; }
const std::vector<d3d12_standin_sampler>& d3d12_standin_samplers() { return g_s.samplers; }
void d3d12_standin_clear_calls() { g_s.calls.clear(); }

// Completes up to the value and leaves later ones pending: with 5 and 6 signalled, completing 5
// keeps 6 waiting. The fence moves even if the value was not signalled yet.
void d3d12_standin_complete(d3d12_handle fence, u64 value) {
  standin_fence& f = g_s.fences[fence];
  f.completed = std::max(f.completed, value);
  std::erase_if(f.pending, [value](u64 v) { return v <= value; });
}

u64 d3d12_standin_clock_ms() { return g_s.clock_ms; }
u32 d3d12_standin_live_objects() { return g_s.live; }
u32 d3d12_standin_state_errors() { return g_s.state_errors; }
// Allocates zeroed memory when nothing has touched the resource yet, so a test can also use it to
// fill a resource in advance.
u8* d3d12_standin_memory(d3d12_handle resource) {
  standin_resource* r = find(resource);
  return r == nullptr ? nullptr : memory_of(*r);
}
d3d12_state d3d12_standin_state(d3d12_handle resource) {
  standin_resource* r = find(resource);
  // An unknown or released handle reads as the present state, so that answer alone does not prove
  // the resource exists.
  return r == nullptr ? D3D12_ST_PRESENT : r->state;
}
