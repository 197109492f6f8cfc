// The shader translation's compiler and renderer services over the device seam.
#include "d3d12/d3d12_shader_services.h"

#include <cstring>

#include "d3d12/d3d12_state.h"
#include "shaders/rsx_vp_cache.h"

namespace {

u32 compile(const char* source, u64, const char* name, const char* entry, const char* profile, rsx_blob* code,
            rsx_blob* errors) {
  (void)entry;  // the seam's compile always takes "main"
  char message[1024];
  d3d12_handle blob = 0;
  const u32 hr = g_d3d12_device->compile(source, name, profile, &blob, message, sizeof message);
  *code = blob;
  *errors = 0;
  if (hr != D3D12_OK && message[0]) {
    // The compiler's text as a blob, as the platform compiler hands it out.
    const u64 n = std::strlen(message) + 1;
    d3d12_handle text = 0;
    if (g_d3d12_device->create_blob(n, &text) == D3D12_OK && text) {
      if (u8* data = g_d3d12_device->blob_data(text)) std::memcpy(data, message, n);
      *errors = text;
    }
  }
  return hr;
}
u32 create_blob(u64 bytes, rsx_blob* blob) {
  d3d12_handle h = 0;
  const u32 hr = g_d3d12_device->create_blob(bytes, &h);
  *blob = h;
  return hr;
}
u8* blob_data(rsx_blob blob) { return g_d3d12_device->blob_data(blob); }
u64 blob_size(rsx_blob blob) { return g_d3d12_device->blob_size(blob); }
void release(rsx_blob blob) {
  if (blob) g_d3d12_device->release(blob);
}

const rsx_shader_compiler k_compiler = {compile, create_blob, blob_data, blob_size, release};

}  // namespace

void d3d12_shader_services_install() {
  g_rsx_shader_compiler = &k_compiler;
  g_rsx_vp_renderer.frame_number = [] { return g_d3d12.render_count; };
  g_rsx_vp_renderer.gpu_fetch_enabled = [] { return g_d3d12.vp.gpu_fetch; };
  g_rsx_vp_renderer.vp_root_signature = [] { return g_d3d12.vp_root != 0; };
  g_rsx_vp_renderer.create_pipeline = [](const rsx_vp_pipeline_desc& d, u64* pipeline) -> u32 {
    const d3d12_pipeline_desc desc = {d.name, g_d3d12.vp_root, d.vertex_shader, d.pixel_shader, D3D12_TOPO_TRIANGLE,
                                      false, true, true};
    d3d12_handle h = 0;
    const u32 hr = g_d3d12_device->create_pipeline(g_d3d12.device, desc, &h);
    *pipeline = h;
    return hr;
  };
  g_rsx_vp_renderer.release_pipeline = [](u64 pipeline) { d3d12_defer_release_pipeline(pipeline); };
  g_rsx_vp_renderer.current_state = [] { return g_d3d12.capture.rsx_state_ptr; };
  g_rsx_vp_renderer.texture0_address = [] {
    const bound_texture_unit& t = g_d3d12.capture.bound_texture_table[0];
    return t.valid != 0 ? t.address : 0u;
  };
  // The draws' vertex shaders: the cache slot, and the attributes it reads as the fetch mask.
  g_d3d12_vp_shader_for_draw = [](const rsx_state* state, u32* fetch_mask) -> i32 {
    const i32 slot = state != nullptr ? rsx_vp_shader_for_draw(const_cast<rsx_state*>(state)) : -1;
    if (fetch_mask != nullptr) *fetch_mask = slot >= 0 ? g_rsx_vs_cache[slot].attribute_mask : 0xFFFF;
    return slot;
  };
}

void d3d12_vp_pipelines_frame_begin() {
  const rsx_state* state = g_d3d12.capture.rsx_state_ptr;
  const rsx_vp_pipeline_state& p = g_rsx_vp_pipelines;
  // A program that failed to build is tried again only once it changed length, so a
  // shader the compiler refuses costs one compile, not one per replay.
  if (state == nullptr || p.ready || state->program.length < 16 || state->program.length == p.program_length) return;
  rsx_vp_pipelines_init();
}
