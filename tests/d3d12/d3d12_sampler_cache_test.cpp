// The sampler cache: the Direct3D sampler each masked texture-unit key describes (filters
// and anisotropy, address modes, LOD bias, border colour, LOD range) and the lookup
// (one sampler per distinct key, the index repaired by the scan, the unit's default
// once the heap is full), on the stand-in device.
#include <gtest/gtest.h>

#include <cfloat>
#include <vector>

#include "d3d12/d3d12_sampler_cache.h"
#include "d3d12/d3d12_standin_device.h"
#include "d3d12/d3d12_state.h"
#include "host/host.h"

namespace {

bound_texture_unit unit(u32 address_mode, u32 filter, u32 control0 = 0, u32 border = 0) {
  bound_texture_unit t{};
  t.valid = 1;
  t.address_mode = address_mode;
  t.filter = filter;
  t.control0 = control0;
  t.border_colour = border;
  return t;
}

struct D3d12Samplers : ::testing::Test {
  void SetUp() override {
    d3d12_standin_install({});
    d3d12_state_reset();
    d3d12_sampler_cache_test_reset();
    g_d3d12.device = 1;
    g_d3d12.sampler_heap = 7;
    g_d3d12.sampler_cursor = 2;
  }
  void TearDown() override {
    // The environment belongs to the process, so a value left set here would reach later tests.
    host_env_unset("HALYARD_ANISO");
    d3d12_sampler_cache_test_reset();
    d3d12_state_reset();
  }
};

TEST_F(D3d12Samplers, TheSamplerOfAKey) {
  // U is in the lowest byte of the address word, then V, then W, and mode 0 comes out as 1. For
  // example, 0x00030108 holds 8, 1 and 3, which become 5, 1 and 3.
  struct row {
    const char* name;
    // Null unsets the switch, and a linear filter with mips then expects 8. With the switch at 1
    // the unit's own field counts: 0x30 holds 3 in bits 4 to 6, which gives 6.
    const char* aniso;
    bound_texture_unit t;
    u32 filter, max_anisotropy, u, v, w;
    // The bias is the signed low 13 bits of the filter word in steps of 1/256: 0x180 is 384 / 256
    // = 1.5, and 0x1F00 is 7936 - 8192 = -256, so -1.0.
    f32 bias, max_lod;
  } rows[] = {
      {"point, wrap", nullptr, unit(0x00010101, 0x01010000), 0x00, 1, 1, 1, 1, 0, 0},
      {"mirror once on U, wrap on V", nullptr, unit(0x00030108, 0x01010000), 0x00, 1, 5, 1, 3, 0, 0},
      {"mirror, clamp, border", nullptr, unit(0x00040302, 0x01010000), 0x00, 1, 2, 3, 4, 0, 0},
      {"clamp (5), mirror once (6, 7)", nullptr, unit(0x00070605, 0x01010000), 0x00, 1, 3, 5, 5, 0, 0},
      {"linear without mips", nullptr, unit(0, 0x02020000), 0x14, 1, 1, 1, 1, 0, 0},
      {"linear mag, point min with mips", nullptr, unit(0, 0x02030000), 0x04, 1, 1, 1, 1, 0, FLT_MAX},
      {"trilinear raised to the anisotropy switch", nullptr, unit(0, 0x02060000), 0x55, 8, 1, 1, 1, 0, FLT_MAX},
      {"HALYARD_ANISO above 16", "40", unit(0, 0x02060000), 0x55, 16, 1, 1, 1, 0, FLT_MAX},
      {"HALYARD_ANISO 1 keeps the unit's own", "1", unit(0, 0x02060000, 0x30), 0x55, 6, 1, 1, 1, 0, FLT_MAX},
      {"HALYARD_ANISO 0 counts as 1", "0", unit(0, 0x02060000), 0x15, 1, 1, 1, 1, 0, FLT_MAX},
      {"anisotropy of a point sampler is 1", nullptr, unit(0, 0x01010000, 0x70), 0x00, 1, 1, 1, 1, 0, 0},
      {"linear min/mag mip point (4)", nullptr, unit(0, 0x02040000), 0x55, 8, 1, 1, 1, 0, FLT_MAX},
      {"positive LOD bias", nullptr, unit(0, 0x01010180), 0x00, 1, 1, 1, 1, 1.5f, 0},
      {"negative LOD bias", nullptr, unit(0, 0x01011F00), 0x00, 1, 1, 1, 1, -1.0f, 0},
      {"masked filter bits", nullptr, unit(0, 0x01010000 | 0xE000), 0x00, 1, 1, 1, 1, 0, 0},
  };
  for (const row& c : rows) {
    if (c.aniso) host_env_set("HALYARD_ANISO", c.aniso); else host_env_unset("HALYARD_ANISO");
    // The reset follows the change of environment, so that a row does not run on anything kept
    // from the row before it.
    d3d12_sampler_cache_test_reset();
    const d3d12_sampler_state s = d3d12_sampler_state_of(d3d12_sampler_key_of(c.t));
    SCOPED_TRACE(c.name);
    EXPECT_EQ(s.filter, c.filter);
    EXPECT_EQ(s.max_anisotropy, c.max_anisotropy);
    EXPECT_EQ((std::vector<u32>{s.address_u, s.address_v, s.address_w}), (std::vector<u32>{c.u, c.v, c.w}));
    EXPECT_EQ(s.mip_lod_bias, c.bias);
    EXPECT_EQ(s.min_lod, 0.0f);
    EXPECT_EQ(s.max_lod, c.max_lod);
    EXPECT_EQ(s.comparison, 1u);
  }
  // The colour word is alpha, red, green, blue from the top byte down, while the border array
  // starts with red: 0x80FF0000 gives red 1 and alpha 128 / 255.
  const d3d12_sampler_state b = d3d12_sampler_state_of(d3d12_sampler_key_of(unit(0, 0, 0, 0x80FF0000)));
  EXPECT_EQ((std::vector<f32>(b.border, b.border + 4)), (std::vector<f32>{1, 0, 0, 128 / 255.0f}));
  EXPECT_NEAR(b.border[3], 0.502f, 0.0005f);
}

TEST_F(D3d12Samplers, OneSamplerPerDistinctKey) {
  const bound_texture_unit a = unit(0x00010101, 0x02020000), b = unit(0x00030303, 0x02020000);
  EXPECT_EQ(d3d12_sampler_lookup(a, 0), 2u);
  EXPECT_EQ(d3d12_sampler_lookup(a, 5), 2u) << "one key, one sampler, whatever the unit";
  EXPECT_EQ(d3d12_sampler_lookup(b, 1), 3u);
  bound_texture_unit masked = a;
  masked.address_mode |= 0xF0000000;  // outside the key's mask
  // 0x8F leaves bits 4 to 6 alone, the ones that hold the anisotropy, so the key must stay equal
  // to a's.
  masked.control0 |= 0x8F;
  EXPECT_EQ(d3d12_sampler_lookup(masked, 0), 2u);
  // Four lookups, two creations. The size is asserted because the next lines read entry 1.
  ASSERT_EQ(d3d12_standin_samplers().size(), 2u);
  EXPECT_EQ(d3d12_standin_samplers()[1].slot, 3u);
  EXPECT_EQ(d3d12_standin_samplers()[1].state.address_u, 3u);
  EXPECT_EQ(g_d3d12.sampler_cursor, 4u);
}

TEST_F(D3d12Samplers, TheHeapFillsAndThenUnitsTakeTheirDefaults) {
  // Keys that differ in the border colour's high bits share index slots, so the scan
  // finds most of them.
  for (u32 i = 0; i < D3D12_SAMPLER_HEAP_SLOTS - 2; ++i) ASSERT_EQ(d3d12_sampler_lookup(unit(0, 0, 0, i << 4), 1), i + 2);
  EXPECT_EQ(g_d3d12.sampler_cursor, D3D12_SAMPLER_HEAP_SLOTS);
  const bound_texture_unit extra = unit(0, 0, 0, 0xFFFFFFF0);
  EXPECT_EQ(d3d12_sampler_lookup(extra, 0), 0u) << "the 2,049th key: unit 0's default";
  EXPECT_EQ(d3d12_sampler_lookup(extra, 3), 1u) << "the 2,049th key: another unit's default";
  // Key 77 was stored by the loop at 77 + 2 = 79, and a full heap must not stop the scan from
  // finding it.
  EXPECT_EQ(d3d12_sampler_lookup(unit(0, 0, 0, 77u << 4), 2), 79u) << "known keys still resolve";
  EXPECT_EQ(d3d12_standin_samplers().size(), D3D12_SAMPLER_HEAP_SLOTS - 2);
  // Without a heap even a stored key gets the default, here 1 because the unit is not 0.
  g_d3d12.sampler_heap = 0;
  EXPECT_EQ(d3d12_sampler_lookup(unit(0, 0, 0, 77u << 4), 2), 1u) << "no heap: the default";
}

}  // namespace
