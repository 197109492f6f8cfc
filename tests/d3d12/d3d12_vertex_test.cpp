// The CPU vertex path: attribute decode against python3's reading of the same bytes
// (tools/fixtures/vertex_decode.py), the default vertex and the layout hash, arrays
// crossing a 1 MiB I/O page and near the top of the guest space, the basic vertex, and
// the triangle-list uploads with their room rules.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "d3d12/d3d12_record.h"
#include "d3d12/d3d12_state.h"
#include "d3d12/d3d12_vertex.h"
#include "gcm/gcm.h"
#include "gcm/rsx_state.h"
#include "guest_kit.h"
#include "host/host.h"
#include "ppu/vm.h"

namespace {

rsx_state g_state;
constexpr u32 k_array = 0x100000;  // local offset of the test arrays

u32 f2u(f32 f) {
  u32 u;
  std::memcpy(&u, &f, 4);
  return u;
}

struct D3d12Vertex : ::testing::Test {
  void SetUp() override {
    kit_guest_space();
    d3d12_vertex_test_reset();
    d3d12_upload_test_reset();
    rsx_state_reset(&g_state);
  }
  void TearDown() override {
    d3d12_vertex_test_reset();
    d3d12_upload_test_reset();
  }
  // Attribute j from a local offset.
  void array(u32 j, u32 type, u32 size, u32 stride, u32 offset, u32 frequency = 0) {
    rsx_vertex_array& a = g_state.arrays[j];
    a = {};
    a.type = type;
    a.size = size;
    a.stride = stride;
    a.offset = offset;
    a.frequency = frequency;
    a.enabled = size != 0 ? 1 : 0;
    a.format = frequency << 16 | stride << 8 | size << 4 | type;
  }
  // One vertex's float4 of attribute j, as bit patterns.
  std::vector<u32> vertex(u32 j, u32 i, u32 mask = 0xFFFF) {
    f32 defaults[16][4], out[16][4];
    vp_fetch_attr attrs[16];
    u32 n = 0;
    gather_attribs_vp(&g_state, defaults, attrs, &n, nullptr, mask);
    fetch_vertex_vp(vm_base, defaults, attrs, n, i, out);
    return {f2u(out[j][0]), f2u(out[j][1]), f2u(out[j][2]), f2u(out[j][3])};
  }
};

std::vector<u8> hex_bytes(const std::string& hex) {
  std::vector<u8> b;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) b.push_back(static_cast<u8>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return b;
}

TEST_F(D3d12Vertex, DecodeMatchesThePythonReading) {
  std::ifstream in(kit_test_data() + "/vertex_decode.txt");
  ASSERT_TRUE(in) << "missing " << kit_test_data() << "/vertex_decode.txt";
  std::string line;
  u32 cases = 0;
  const u32 base = cellGcmResolveLocated(1, k_array);
  while (std::getline(in, line)) {
    std::istringstream c(line);
    std::string word, name, bytes_line, expect_line;
    u32 type, size, stride, freq, modulo, verts;
    c >> word >> name >> type >> size >> stride >> freq >> modulo >> verts;
    ASSERT_EQ(word, "case");
    ASSERT_TRUE(std::getline(in, bytes_line) && std::getline(in, expect_line));
    const std::vector<u8> bytes = hex_bytes(bytes_line.substr(6));
    kit_write_bytes(base, bytes.data(), static_cast<u32>(bytes.size()));
    rsx_state_reset(&g_state);
    for (u32 j = 0; j < 16; ++j) {
      g_state.attrib[j][0] = 5.0f;
      g_state.attrib[j][1] = 6.0f;
      g_state.attrib[j][2] = 7.0f;
      g_state.attrib[j][3] = 8.0f;
    }
    array(2, type, size, stride, k_array, freq);
    g_state.vertex_data.frequency_divider = modulo << 2;
    std::istringstream e(expect_line.substr(7));
    for (u32 i = 0; i < verts; ++i) {
      std::vector<u32> want(4);
      for (u32& w : want) e >> std::hex >> w;
      EXPECT_EQ(vertex(2, i), want) << name << " vertex " << i;
    }
    ++cases;
  }
  EXPECT_GT(cases, 30u);
}

TEST_F(D3d12Vertex, MaskDefaultsAndHash) {
  array(0, 2, 3, 12, k_array);
  array(1, 2, 2, 8, k_array);
  array(4, 2, 4, 0, k_array);  // stride 0: not fetched, default as it stands
  for (u32 c = 0; c < 4; ++c) g_state.attrib[1][c] = g_state.attrib[4][c] = 5.0f + c;
  f32 d[16][4];
  vp_fetch_attr attrs[16];
  u32 n = 0;
  u64 h1 = 0, h2 = 0;
  EXPECT_EQ(gather_attribs_vp(&g_state, d, attrs, &n, &h1, 0x0001), 1u);  // attribute 1 not in the mask
  EXPECT_EQ(n, 1u);
  EXPECT_EQ((std::vector<f32>{d[1], d[1] + 4}), (std::vector<f32>{5, 6, 0, 1}));  // adjusted all the same
  EXPECT_EQ((std::vector<f32>{d[4], d[4] + 4}), (std::vector<f32>{5, 6, 7, 8}));
  EXPECT_EQ(gather_attribs_vp(&g_state, d, attrs, &n, &h2, 0xFFFF), 2u);
  EXPECT_EQ(h1, h2);  // the hash covers the layout, whatever the mask
  EXPECT_NE(h1, 0u);
  g_state.vertex_data.base_offset = 16;
  gather_attribs_vp(&g_state, d, attrs, &n, &h2, 0xFFFF);
  EXPECT_NE(h1, h2);
  EXPECT_EQ(attrs[0].offset, k_array + 16);
  g_state.attrib[4][3] = 9.0f;
  u64 h3 = 0;
  gather_attribs_vp(&g_state, d, attrs, &n, &h3, 0xFFFF);
  EXPECT_NE(h2, h3);
  EXPECT_EQ(gather_attribs_vp(&g_state, d, attrs, &n, nullptr, 0xFFFF), 2u);
}

TEST_F(D3d12Vertex, MainMemoryArraysReResolveAcrossAnIoPage) {
  // IO page 0 and 1 map to guest pages that are not adjacent.
  ASSERT_EQ(cellGcm_syscall_iomap(0x30000000, 0, 0x100000), 0u);
  ASSERT_EQ(cellGcm_syscall_iomap(0x30300000, 0x100000, 0x100000), 0u);
  const u32 first = 0xFFFF4;  // element 0 ends the page, element 1 begins the next
  const f32 values[4][3] = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}, {10, 11, 12}};
  for (u32 i = 0; i < 4; ++i) {
    const u32 io = first + 12 * i;
    const u32 ea = (io < 0x100000 ? 0x30000000 : 0x30300000 - 0x100000) + io;
    for (u32 c = 0; c < 3; ++c) kit_write32(ea + 4 * c, f2u(values[i][c]));
  }
  array(0, 2, 3, 12, 0x80000000 | first);
  for (u32 i = 0; i < 4; ++i)
    EXPECT_EQ(vertex(0, i), (std::vector<u32>{f2u(values[i][0]), f2u(values[i][1]), f2u(values[i][2]), f2u(1.0f)}))
        << "vertex " << i;
  gcm_test_reset();  // the IO map
}

TEST_F(D3d12Vertex, ElementAddressesStayInsideTheGuestSpace) {
  // Near the top of the guest space with a large stride and a large first vertex: the
  // element address wraps in 32 bits instead of reaching past the space.
  array(0, 2, 4, 0xFF, 0xFFFFFF00 - cellGcmResolveLocated(1, 0));
  const u32 far = 0x01000000;  // vertex index: 16,777,216 x 255 bytes past element 0
  const std::vector<u32> v = vertex(0, far);
  const u32 ea = cellGcmResolveLocated(1, g_state.arrays[0].offset) + far * 0xFFu;
  EXPECT_EQ(v[0], kit_read32(ea));  // the wrapped 32-bit address, read inside the space
  basic_vertex b;
  array(3, 4, 4, 0xFFFF, 0xFFFFFFF0 - cellGcmResolveOffset(0));
  basic_vertex_from_attribs(&g_state, 0x7FFFFFFF, &b);
  SUCCEED();
}

TEST_F(D3d12Vertex, BasicVertex) {
  const u32 base = cellGcmResolveOffset(k_array);
  const f32 pos[] = {0.5f, -0.25f, 0.75f, 0.0f, 16.25f, 16.75f, 0.1f, 0.05125f};
  for (u32 k = 0; k < 8; ++k) kit_write32(base + 4 * k, f2u(pos[k]));
  const u8 rgba[] = {255, 0, 128, 64};
  kit_write_bytes(base + 0x100, rgba, 4);
  array(0, 2, 4, 16, k_array);
  array(3, 4, 4, 4, k_array + 0x100);
  basic_vertex b;
  basic_vertex_from_attribs(&g_state, 0, &b);
  EXPECT_EQ((std::vector<f32>{b.x, b.y, b.z, b.u, b.v}), (std::vector<f32>{0.5f, -0.25f, 0.75f, 0, 0}));
  EXPECT_EQ((std::vector<f32>{b.r, b.g, b.b, b.a}), (std::vector<f32>{1.0f, 0.0f, 128 / 255.0f, 64 / 255.0f}));
  // Beyond clip space: the position wraps into it and the texture coordinate follows.
  basic_vertex_from_attribs(&g_state, 1, &b);
  EXPECT_NEAR(b.x, -0.5f, 1e-6);
  EXPECT_NEAR(b.y, -0.5f, 1e-6);
  EXPECT_EQ(b.z, 0.0f);
  EXPECT_EQ(b.u, 0.1f);
  EXPECT_EQ(b.v, 0.05125f);
  basic_vertex_from_attribs(nullptr, 0, &b);
  EXPECT_EQ((std::vector<f32>{b.x, b.r, b.a, b.u}), (std::vector<f32>{0, 1, 1, 0}));
}

TEST_F(D3d12Vertex, IndexScratchGrowsByDoubling) {
  ASSERT_NE(index_scratch_reserve(70000), nullptr);
  u32* p = index_scratch_reserve(131072);
  ASSERT_NE(p, nullptr);
  p[131071] = 7;  // 131,072 entries
  EXPECT_EQ(index_scratch_reserve(10), p);
}

// ---- Uploads ------------------------------------------------------------------------------

struct D3d12Upload : D3d12Vertex {
  void SetUp() override {
    D3d12Vertex::SetUp();
    d3d12_state_reset();
    // The ring's two halves, zero pages until written.
    ring = static_cast<u8*>(std::calloc(2, D3D12_VP_RING_HALF));
    ASSERT_NE(ring, nullptr);
    g_d3d12.vp.vertex_map = ring;
    // Vertex i's attribute 0 holds (i, 0, 0, 1).
    const u32 base = cellGcmResolveLocated(1, k_array);
    for (u32 i = 0; i < 16; ++i) kit_write32(base + 4 * i, f2u(static_cast<f32>(i)));
    array(0, 2, 1, 4, k_array);
  }
  void TearDown() override {
    d3d12_state_reset();
    std::free(ring);
    D3d12Vertex::TearDown();
  }
  // The attribute-0 x of the written vertices from byte offset at.
  std::vector<u32> written(u32 at, u32 n) {
    std::vector<u32> out;
    for (u32 k = 0; k < n; ++k) {
      f32 x;
      std::memcpy(&x, ring + at + 256ull * k, 4);
      out.push_back(static_cast<u32>(x));
    }
    return out;
  }
  u8* ring = nullptr;
};

TEST_F(D3d12Upload, PrimitivesBecomeTriangleLists) {
  struct upload_case {
    const char* name;
    u32 primitive, count;
    std::vector<u32> vertices;
  } cases[] = {
      {"strip of 5", 6, 5, {0, 1, 2, 1, 3, 2, 2, 3, 4}},
      {"fan of 5", 7, 5, {0, 1, 2, 0, 2, 3, 0, 3, 4}},
      {"polygon of 5", 10, 5, {0, 1, 2, 0, 2, 3, 0, 3, 4}},
      {"quads of 10", 8, 10, {0, 1, 2, 0, 2, 3, 4, 5, 6, 4, 6, 7}},
      {"quad strip of 6", 9, 6, {0, 1, 3, 0, 3, 2, 2, 3, 5, 2, 5, 4}},
      {"quad strip of 7", 9, 7, {0, 1, 3, 0, 3, 2, 2, 3, 5, 2, 5, 4}},
      {"list of 7", 5, 7, {0, 1, 2, 3, 4, 5, 6}},
      {"strip of 2", 6, 2, {}},
      {"fan of 1", 7, 1, {}},
      {"quad strip of 3", 9, 3, {}},
      {"quad strip of 1", 9, 1, {}},
      {"quads of 3", 8, 3, {}},
  };
  for (const upload_case& c : cases) {
    const u32 at = g_d3d12.capture.vp_position;
    u32 n = 0;
    switch (c.primitive) {
      case 5: n = upload_tris_vp(&g_state, 0, c.count, 0xFFFF); break;
      case 6: n = upload_strip_vp(&g_state, 0, c.count, false, 0xFFFF); break;
      case 7:
      case 10: n = upload_strip_vp(&g_state, 0, c.count, true, 0xFFFF); break;
      case 8: n = upload_quads_vp(&g_state, 0, c.count, 0xFFFF); break;
      case 9: n = upload_quadstrip_vp(&g_state, 0, c.count, 0xFFFF); break;
    }
    EXPECT_EQ(n, c.vertices.size()) << c.name;
    EXPECT_EQ(written(at, n), c.vertices) << c.name;
    EXPECT_EQ(g_d3d12.capture.vp_position, at + 256 * n) << c.name;
  }
}

TEST_F(D3d12Upload, RoomRules) {
  host_env_set("VBFULL", "1");
  g_d3d12.capture.vp_position = D3D12_VP_RING_HALF - 50 * 256;  // room for 50 vertices
  testing::internal::CaptureStderr();
  EXPECT_EQ(upload_tris_vp(&g_state, 0, 100, 0xFFFF), 48u);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[VBFULL] fp=0x0 wanted 100 verts, room for 50\n"), std::string::npos) << err;
  EXPECT_EQ(g_d3d12_upload.budget_truncated, 1u);
  EXPECT_EQ(g_d3d12_upload.budget_vertices, 100u);
  EXPECT_EQ(g_d3d12.capture.vp_position, D3D12_VP_RING_HALF - 2 * 256);
  // Room for 2: no whole triangle or quad.
  EXPECT_EQ(upload_tris_vp(&g_state, 0, 3, 0xFFFF), 0u);
  EXPECT_EQ(upload_strip_vp(&g_state, 0, 5, false, 0xFFFF), 0u);
  EXPECT_EQ(upload_quads_vp(&g_state, 0, 4, 0xFFFF), 0u);
  EXPECT_EQ(g_d3d12.capture.vp_position, D3D12_VP_RING_HALF - 2 * 256);
  host_env_unset("VBFULL");
  // The second half is written on the other parity.
  g_d3d12.capture.vp_position = 0;
  g_d3d12.ring_parity = 1;
  EXPECT_EQ(upload_tris_vp(&g_state, 3, 3, 0xFFFF), 3u);
  EXPECT_EQ(written(D3D12_VP_RING_HALF, 3), (std::vector<u32>{3, 4, 5}));
}

TEST_F(D3d12Upload, NothingWithoutPositionStateOrRing) {
  g_state.arrays[0].enabled = 0;
  EXPECT_EQ(upload_tris_vp(&g_state, 0, 3, 0xFFFF), 0u);
  array(0, 2, 1, 4, k_array);
  EXPECT_EQ(upload_tris_vp(nullptr, 0, 3, 0xFFFF), 0u);
  g_d3d12.vp.vertex_map = nullptr;
  EXPECT_EQ(upload_quads_vp(&g_state, 0, 4, 0xFFFF), 0u);
  EXPECT_EQ(g_d3d12.capture.vp_position, 0u);
}

}  // namespace
