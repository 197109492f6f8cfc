// The staging copies: for each ring whose staging buffer exists and whose current half
// holds something, the staging buffer goes to COPY_DEST (when it is not there), gets the
// half's used bytes at offset 0, and goes to the state its draws read it in. The draws
// address their vertices and indices by the offsets the capture recorded within the
// half, so copying from offset 0 keeps them valid.
#include "d3d12/d3d12_staging.h"

namespace {

constexpr u64 k_vertex_half = 1ull << 28, k_index_half = 1ull << 24, k_raw_half = 1ull << 26;

void stage(d3d12_backend_state& s, d3d12_handle staging, d3d12_state* state, d3d12_handle upload, u64 half_bytes,
           u64 used, d3d12_state final_state) {
  if (staging == 0 || upload == 0 || used == 0) return;
  const d3d12_device_ops& dev = *g_d3d12_device;
  if (*state != D3D12_ST_COPY_DEST) dev.barrier(s.list, staging, *state, D3D12_ST_COPY_DEST);
  dev.copy_buffer(s.list, staging, 0, upload, static_cast<u64>(s.ring_parity & 1) * half_bytes, used);
  dev.barrier(s.list, staging, D3D12_ST_COPY_DEST, final_state);
  *state = final_state;
}

}  // namespace

void d3d12_staging_copies(d3d12_backend_state& s) {
  d3d12_vp_buffers& v = s.vp;
  const d3d12_capture_state& c = s.capture;
  stage(s, v.vertex_stage, &v.vertex_stage_state, v.vertex_ring, k_vertex_half, c.vp_position,
        D3D12_ST_VERTEX_AND_CONSTANT_BUFFER);
  stage(s, v.index_stage, &v.index_stage_state, v.index_ring, k_index_half, u64{c.index_position} * 4,
        D3D12_ST_INDEX_BUFFER);
  stage(s, v.raw_stage, &v.raw_stage_state, v.raw_vertex, k_raw_half, c.raw_position, D3D12_ST_NON_PIXEL_SHADER_RESOURCE);
}
