// The frame replay's atlas upload: the R8 texture that the basic path's textured draws
// sample, made from the last B8 texture bound (its rows packed in guest memory) when
// that texture is new, resized or marked dirty again. The previous texture and upload
// buffer wait in the deferred-release list, since the GPU may still read them. A row
// is read only within the 32-bit guest space, from committed pages; what lies outside
// reads as zeros.
#include <cstdio>
#include <cstring>

#include "d3d12/d3d12_state.h"
#include "host/host.h"
#include "ppu/vm.h"

namespace {

// Copies width bytes of the guest row at ea to dst: zeros where the row leaves the
// 32-bit space or crosses a page that is not readable.
void read_row(u32 ea, u32 width, u8* dst) {
  constexpr u64 k_page = 4096;
  u64 at = ea;
  const u64 end = static_cast<u64>(ea) + width;
  while (at < end) {
    const u64 page_end = (at / k_page + 1) * k_page;
    const u64 stop = end < page_end ? end : page_end;
    const u64 n = stop - at;
    u8* out = dst + (at - ea);
    if (vm_base != nullptr && at < (1ull << 32) && host_vm_is_accessible(vm_base + at)) {
      std::memcpy(out, vm_base + at, n);
    } else {
      std::memset(out, 0, n);
    }
    at = stop;
  }
}

}  // namespace

void d3d12_atlas_upload(d3d12_backend_state& s) {
  d3d12_atlas_texture& a = s.capture.atlas;
  if (!a.bound || (!a.dirty && a.uploaded) || s.srv_heap == 0 || s.pipelines[3] == 0) return;
  if (a.width == 0 || a.height == 0) return;
  const d3d12_device_ops& dev = *g_d3d12_device;
  // 1.
  if (s.atlas_texture != 0) d3d12_defer_release(s.atlas_texture);
  if (s.atlas_upload != 0) d3d12_defer_release(s.atlas_upload);
  s.atlas_texture = s.atlas_upload = 0;
  // 2.
  const u32 pitch = (a.width + 255) & ~255u;
  if (dev.create_resource(s.device, {D3D12_HEAP_DEFAULT, true, a.width, a.height, D3D12_FMT_R8_UNORM, 0,
                                     D3D12_ST_COPY_DEST, false},
                          &s.atlas_texture) != D3D12_OK)
    s.atlas_texture = 0;
  if (dev.create_resource(s.device, {D3D12_HEAP_UPLOAD, false, static_cast<u64>(pitch) * a.height, 1, D3D12_FMT_UNKNOWN, 0,
                                     D3D12_ST_GENERIC_READ, false},
                          &s.atlas_upload) != D3D12_OK)
    s.atlas_upload = 0;
  // 3.
  void* map = nullptr;
  if (s.atlas_texture == 0 || s.atlas_upload == 0 || vm_base == nullptr || dev.map(s.atlas_upload, &map) != D3D12_OK ||
      map == nullptr)
    return;  // not uploaded: the next replay tries again
  for (u32 y = 0; y < a.height; ++y)
    read_row(a.address + y * a.width, a.width, static_cast<u8*>(map) + static_cast<u64>(y) * pitch);
  dev.unmap(s.atlas_upload);
  // 4.
  dev.copy_to_texture(s.list, s.atlas_texture, s.atlas_upload, {D3D12_FMT_R8_UNORM, a.width, a.height, pitch});
  dev.barrier(s.list, s.atlas_texture, D3D12_ST_COPY_DEST, D3D12_ST_PIXEL_SHADER_RESOURCE);
  dev.create_srv(s.device, s.atlas_texture, D3D12_FMT_R8_UNORM, s.srv_heap, 0);
  // 5.
  a.uploaded = true;
  a.dirty = false;
  if (s.atlas_reports < D3D12_ATLAS_REPORTS) {
    ++s.atlas_reports;
    std::printf("[D3D12] atlas uploaded (%ux%u R8) -> textured\n", a.width, a.height);
  }
}
