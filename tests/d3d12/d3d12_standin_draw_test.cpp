// The stand-in device's draw-state calls: buffer copies act on the buffers' memory within
// both ranges, and the trace names root signatures and pipelines as they were created.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "d3d12/d3d12_standin_device.h"

namespace {

struct StandinDraw : ::testing::Test {
  void SetUp() override { d3d12_standin_install({}); }
  const d3d12_device_ops& dev() { return *g_d3d12_device; }
  // EXPECT is used because ASSERT needs a function that returns void; after a failed creation the
  // caller still gets the handle as it stands.
  d3d12_handle buffer(u64 bytes) {
    d3d12_handle h = 0;
    EXPECT_EQ(dev().create_committed_resource(D3D12_HEAP_UPLOAD, bytes, &h), D3D12_OK);
    return h;
  }
};

TEST_F(StandinDraw, CopyBufferRegionMovesBytesOnlyInsideBothBuffers) {
  struct row {
    u64 dst_offset, src_offset, bytes;
    bool copied;
  };
  // The wrapping row starts at 2^64 - 5, so adding 8 bytes gives 3. A range check that only
  // compared that sum with 64 would let the copy through.
  const row rows[] = {
      {0, 0, 64, true},       // whole buffers
      {16, 8, 32, true},      // inside both
      {48, 0, 16, true},      // ends at the destination's end
      {49, 0, 16, false},     // one byte past the destination
      {0, 60, 8, false},      // past the source's end
      {~0ull - 4, 0, 8, false},  // an offset whose sum wraps
      {0, 0, 0, false},       // nothing to copy
  };
  for (const row& r : rows) {
    SCOPED_TRACE(::testing::Message() << r.dst_offset << " <- " << r.src_offset << " x " << r.bytes);
    // New buffers for each row, since the expected bytes start from a destination of zeros.
    const d3d12_handle src = buffer(64), dst = buffer(64);
    u8* s = d3d12_standin_memory(src);
    u8* d = d3d12_standin_memory(dst);
    // The source holds 1 to 64 and no zero, so each copied byte differs from an untouched one.
    for (u32 i = 0; i < 64; ++i) s[i] = static_cast<u8>(i + 1);
    dev().copy_buffer(1, dst, r.dst_offset, src, r.src_offset, r.bytes);
    std::vector<u8> want(64, 0);
    // Guarded because the offsets of the refused rows would run outside these 64-byte arrays too.
    if (r.copied) std::memcpy(want.data() + r.dst_offset, s + r.src_offset, r.bytes);
    EXPECT_EQ(std::vector<u8>(d, d + 64), want);
  }
}

TEST_F(StandinDraw, TheTraceNamesWhatIsBoundAndDrawn) {
  d3d12_handle root = 0, pso = 0;
  bool ser_failed = false;
  char error[8];
  const d3d12_root_param params[] = {{D3D12_RP_CONSTANTS, 0, 16, D3D12_VIS_VERTEX}};
  const d3d12_root_signature_desc rs = {"basic", params, 1, true, true};
  ASSERT_EQ(dev().create_root_signature(1, rs, &root, &ser_failed, error, sizeof error), D3D12_OK);
  ASSERT_EQ(dev().create_pipeline(1, {"textured", root, 0, 0, D3D12_TOPO_TRIANGLE, true, false, false}, &pso), D3D12_OK);
  const d3d12_handle vb = buffer(4096);
  d3d12_standin_clear_calls();
  // The trace prints constants as raw bits, so each 1.0f appears as 3F800000.
  const f32 identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  dev().set_root_signature(1, root);
  dev().set_pipeline(1, pso);
  dev().set_topology(1, 4);
  // The trace turns the GPU address back into buffer and offset; the view covers the rest of the
  // buffer, 4096 - 72 = 4024 bytes.
  dev().set_vertex_buffer(1, dev().gpu_address(vb) + 72, 4024, 36);
  dev().set_root_constants(1, 0, 16, identity, 0);
  dev().set_root_table(1, 1, 9, D3D12_DH_CBV_SRV_UAV, 0);
  dev().draw(1, 6, 1, 2, 0);
  // The base vertex is signed, and the trace must show -2 and not a large unsigned number.
  dev().draw_indexed(1, 3, 1, 5, -2, 0);
  const std::string b = std::to_string(vb);
  const std::vector<std::string> want = {
      "SetGraphicsRootSignature(basic)",
      "SetPipelineState(textured)",
      "IASetPrimitiveTopology(4)",
      "IASetVertexBuffers(0, buffer=" + b + "+72, 4024 bytes, stride 36)",
      "SetGraphicsRoot32BitConstants(0, 16, [3F800000 00000000 00000000 00000000 00000000 3F800000 00000000 00000000 "
      "00000000 00000000 3F800000 00000000 00000000 00000000 00000000 3F800000], 0)",
      "SetGraphicsRootDescriptorTable(1, heap=9, slot=0)",
      "DrawInstanced(6, 1, 2, 0)",
      "DrawIndexedInstanced(3, 1, 5, -2, 0)",
  };
  EXPECT_EQ(d3d12_standin_calls(), want);
}

}  // namespace

namespace {

TEST_F(StandinDraw, TargetsTexturesAndPlacedCopies) {
  d3d12_handle tex = 0;
  const d3d12_texture_desc td = {4, 2, 1, 1, D3D12_FMT_R8G8B8A8_UNORM, D3D12_RES_ALLOW_RENDER_TARGET, D3D12_ST_COPY_DEST,
                                 D3D12_CLEAR_COLOUR_ZERO};
  ASSERT_EQ(dev().create_texture(1, td, &tex), D3D12_OK);
  EXPECT_EQ(d3d12_standin_state(tex), D3D12_ST_COPY_DEST);
  u8* t = d3d12_standin_memory(tex);
  ASSERT_NE(t, nullptr);
  // The 4x2 texture takes 4 bytes a texel, so its 32 bytes are two rows of 16 with no padding
  // between them.
  for (u32 i = 0; i < 32; ++i) t[i] = static_cast<u8>(0x40 + i);
  const d3d12_handle rb = buffer(1024);
  // With a pitch of 256 the second row goes to 512 + 256 = 768, although a row has only 16 bytes.
  dev().copy_to_buffer_at(1, rb, 512, tex, {D3D12_FMT_R8G8B8A8_UNORM, 4, 2, 256});
  const u8* b = d3d12_standin_memory(rb);
  EXPECT_EQ(b[511], 0);
  EXPECT_EQ(std::vector<u8>(b + 512, b + 528), std::vector<u8>(t, t + 16)) << "row 0 at the offset";
  EXPECT_EQ(std::vector<u8>(b + 768, b + 784), std::vector<u8>(t + 16, t + 32)) << "row 1 a pitch later";
  d3d12_standin_clear_calls();
  const d3d12_handle heaps[2] = {7, 8};
  const u32 slots[2] = {3, 0};
  // Heaps and slots pair up by index, giving 7:3 and 8:0. In the calls below, a count of 0 goes
  // with null arrays and a depth heap of 0 means no depth view.
  dev().set_render_targets(1, 2, heaps, slots, 9, 4);
  dev().set_render_targets(1, 0, nullptr, nullptr, 9, 5);
  dev().set_render_targets(1, 1, heaps, slots, 0, 0);
  // The depth value is traced even though the flag selects only the stencil.
  dev().clear_depth_stencil(1, 9, 4, D3D12_CLEAR_FLAG_STENCIL_BIT, 0.5f, 3);
  EXPECT_EQ(d3d12_standin_calls(),
            (std::vector<std::string>{"OMSetRenderTargets(2 rtv [7:3 8:0], dsv=9:4)", "OMSetRenderTargets(0 rtv [], dsv=9:5)",
                                      "OMSetRenderTargets(1 rtv [7:3], no dsv)",
                                      "ClearDepthStencilView(9:4, flags=2, depth=0.500, stencil=3)"}));
}

}  // namespace
