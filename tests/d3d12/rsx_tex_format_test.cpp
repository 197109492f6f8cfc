// RSX texture formats: the class, bytes and host format of every base format; level
// layouts (linear pitch, tight rows, swizzle only for powers of two, 4x4 blocks); mip
// chains and cube-face sizes; level conversion (block rows, linear rows, the 32-bit fast
// path, Morton reads); texel conversion against tools/fixtures/tex_texels.py,
// which computes each host texel from the same guest bytes; remap decode, component
// mapping (TEX_REMAP_ID, REMAPDBG), and the gamma and biased-signed masks.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "d3d12/rsx_tex_format.h"
#include "guest_kit.h"
#include "host/host.h"

namespace {

// Tables of guest formats, sizes and bytes are run through the texture functions and compared with
// values worked out by hand or by a script. A layout comes first: rsx_tex_format_class or
// rsx_tex_layout_tight fills it from the format and size, and the converters then read sizes,
// pitch and swizzling from it. The remap and RGBA-order functions also depend on environment
// switches that are read once, so those tests call rsx_tex_format_test_reset after changing one.
// Fixture lines carry their bytes as hex text, two digits a byte; an odd last digit is dropped.
std::vector<u8> hex_bytes(const std::string& hex) {
  std::vector<u8> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<u8>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

TEST(RsxTexFormat, EveryBaseFormatsClassBytesAndHostFormat) {
  struct row {
    // `source` and `host` are bytes per texel and are 0 for the block-compressed formats 0x86 to
    // 0x88. `dxgi` is the DXGI_FORMAT number, for example 28 for R8G8B8A8_UNORM and 71 for
    // BC1_UNORM.
    u32 format, cls, source, host, dxgi;
  } rows[] = {
      {0x81, 0, 1, 1, 61},  {0x82, 2, 2, 4, 28},  {0x83, 2, 2, 4, 28},  {0x84, 2, 2, 4, 28},   {0x85, 2, 4, 4, 28},
      {0x86, 3, 0, 0, 71},  {0x87, 4, 0, 0, 74},  {0x88, 5, 0, 0, 77},  {0x89, 0, 1, 1, 61},   {0x8A, 0, 1, 1, 61},
      {0x8B, 1, 2, 2, 49},  {0x8C, 1, 2, 2, 49},  {0x8D, 1, 2, 2, 49},  {0x8E, 0, 1, 1, 61},   {0x8F, 0, 1, 1, 61},
      {0x90, 10, 4, 4, 41}, {0x91, 0, 1, 1, 61},  {0x92, 6, 2, 2, 56},  {0x93, 0, 1, 1, 61},   {0x94, 6, 2, 2, 56},
      {0x95, 7, 4, 4, 35},  {0x96, 0, 1, 1, 61},  {0x97, 2, 2, 4, 28},  {0x98, 0, 1, 1, 61},   {0x99, 0, 1, 1, 61},
      {0x9A, 9, 8, 8, 10},  {0x9B, 11, 16, 16, 2}, {0x9C, 10, 4, 4, 41}, {0x9D, 2, 2, 4, 28},  {0x9E, 2, 4, 4, 28},
      {0x9F, 8, 4, 4, 34},
      // Bits 5 and 6 are not part of the base format; a byte without bit 7 is 8-bit.
      {0xA5, 2, 4, 4, 28},  {0xE5, 2, 4, 4, 28},  {0xC6, 3, 0, 0, 71},  {0x05, 0, 1, 1, 61},   {0x00, 0, 1, 1, 61},
  };
  for (const row& r : rows) {
    rsx_tex_layout l;
    rsx_tex_format_class(r.format, 8, 8, 0, &l);
    EXPECT_EQ(l.format_class, r.cls) << std::hex << r.format;
    // The mask 0x9F clears bits 5 and 6, so 0xA5 and 0xE5 both give 0x85.
    EXPECT_EQ(l.base_format, r.format & 0x9F) << std::hex << r.format;
    EXPECT_EQ(l.source_bytes, r.source) << std::hex << r.format;
    EXPECT_EQ(l.host_bytes, r.host) << std::hex << r.format;
    rsx_tex_layout tight;
    rsx_tex_layout_tight(r.format, 4, 4, &tight);
    EXPECT_EQ(rsx_tex_class_format(tight.format_class), r.dxgi) << std::hex << r.format;
  }
  // The highest class in the table is 11; a class beyond it falls back to the 8-bit format.
  EXPECT_EQ(rsx_tex_class_format(12), 61u);
  rsx_tex_format_class(0x85, 8, 8, 0, nullptr);  // a null output does nothing
}

TEST(RsxTexFormat, LevelLayouts) {
  // Bit 5 marks a linear texture: 0xA5 is 0x85 with it set. A linear level uses the larger of the
  // given pitch and its tight row, so 100 texels of 4 bytes take 400 bytes with pitch 200 and 512
  // with pitch 512. Without the bit the pitch is ignored, even for 64x48, which can't be swizzled.
  // Compressed sizes round up to whole blocks: 6 texels make 2 blocks.
  struct row {
    const char* what;
    u32 format, width, height, pitch;
    u32 swizzled, compressed, source_pitch, rows, source_size, host_row_bytes;
  } rows[] = {
      {"linear 0x85, 100 wide, pitch 512", 0xA5, 100, 10, 512, 0, 0, 512, 10, 5120, 400},
      {"the same, tight", 0xA5, 100, 10, 0, 0, 0, 400, 10, 4000, 400},
      {"a linear pitch below the tight rows", 0xA5, 100, 10, 200, 0, 0, 400, 10, 4000, 400},
      {"swizzled 64x64 ignores the pitch", 0x85, 64, 64, 512, 1, 0, 256, 64, 16384, 256},
      {"64x48 is not swizzled though not marked linear", 0x85, 64, 48, 512, 0, 0, 256, 48, 12288, 256},
      {"16-bit to 32-bit host texels", 0x82, 16, 2, 0, 1, 0, 32, 2, 64, 64},
      {"6x6 DXT1: two block rows of 16 bytes", 0x86, 6, 6, 999, 0, 1, 16, 2, 32, 16},
      {"8x8 DXT5", 0x88, 8, 8, 0, 0, 1, 32, 2, 64, 32},
  };
  for (const row& r : rows) {
    rsx_tex_layout l;
    rsx_tex_format_class(r.format, r.width, r.height, r.pitch, &l);
    EXPECT_EQ(l.swizzled, r.swizzled) << r.what;
    EXPECT_EQ(l.compressed, r.compressed) << r.what;
    EXPECT_EQ(l.source_pitch, r.source_pitch) << r.what;
    EXPECT_EQ(l.rows, r.rows) << r.what;
    EXPECT_EQ(l.source_size, r.source_size) << r.what;
    EXPECT_EQ(l.host_row_bytes, r.host_row_bytes) << r.what;
    // DXT1 blocks take 8 bytes, the other compressed format in the table 16.
    EXPECT_EQ(l.block_bytes, r.compressed ? (r.format == 0x86 ? 8u : 16u) : 0u) << r.what;
  }
  // A size beyond 32 bits reads as the largest, not as a small wrapped one.
  rsx_tex_layout huge;
  // 65536 * 65536 * 16 is 2^36, whose low 32 bits are all zero; a wrapped size would look like an
  // empty level.
  rsx_tex_format_class(0x9B, 65536, 65536, 0, &huge);
  EXPECT_EQ(huge.source_size, 0xFFFFFFFFu);
}

TEST(RsxTexFormat, MipChainsAndCubeFaces) {
  // rsx_tex_mip_levels writes one entry per level it returns, so the array must have room for the
  // largest chain.
  rsx_tex_level levels[RSX_TEX_MAX_LEVELS];
  EXPECT_EQ(rsx_tex_mip_levels(0x85, 1, 1, 9, 0, levels), 1u) << "a 1x1 texture has one level";
  // A zero side or a null output gives no levels, whereas a mip count of 0 still gives one.
  EXPECT_EQ(rsx_tex_mip_levels(0x85, 0, 8, 4, 0, levels), 0u);
  EXPECT_EQ(rsx_tex_mip_levels(0x85, 8, 8, 4, 0, nullptr), 0u);
  EXPECT_EQ(rsx_tex_mip_levels(0x85, 8, 8, 0, 0, levels), 1u) << "mip count 0 counts as 1";
  ASSERT_EQ(rsx_tex_mip_levels(0x81, 256, 1, 20, 0, levels), 9u);
  for (u32 i = 0; i < 9; ++i) {
    EXPECT_EQ(levels[i].width, 256u >> i);
    EXPECT_EQ(levels[i].height, 1u);
    // With one byte per texel and height 1, level i starts at the sum of the widths before it: 0,
    // 256, 384, 448 and so on.
    EXPECT_EQ(levels[i].source_offset, 512u - (512u >> i)) << "levels follow each other without alignment";
  }
  EXPECT_EQ(rsx_tex_mip_levels(0x85, 4096, 4096, 20, 0, levels), 13u) << "4096 down to 1";
  EXPECT_EQ(rsx_tex_mip_levels(0x85, 8192, 8192, 20, 0, levels), 14u);
  EXPECT_EQ(levels[13].width, 1u);
  // A full chain would need 15 levels, so the cap stops it at 16384 >> 13 = 2 texels.
  EXPECT_EQ(rsx_tex_mip_levels(0x85, 16384, 16384, 20, 0, levels), 14u) << "at most 14 levels";
  EXPECT_EQ(levels[13].width, 2u);
  EXPECT_EQ(rsx_tex_mip_levels(0x85, 64, 64, 3, 0, levels), 3u) << "the mip count limits the chain";

  // Level 0 keeps the linear pitch, later levels have tight rows.
  ASSERT_EQ(rsx_tex_mip_levels(0xA5, 100, 50, 3, 512, levels), 3u);
  EXPECT_EQ(levels[0].layout.source_pitch, 512u);
  EXPECT_EQ(levels[1].width, 50u);
  EXPECT_EQ(levels[1].height, 25u);
  EXPECT_EQ(levels[1].source_offset, 512u * 50);
  EXPECT_EQ(levels[1].layout.source_pitch, 200u);
  // Level 0 takes 512 * 50 = 25600 bytes and level 1 takes 200 * 25 = 5000, so level 2 starts at
  // 30600.
  EXPECT_EQ(levels[2].source_offset, 512u * 50 + 200 * 25);

  // A face is the sum of its levels, rounded up to 128 bytes once at the end. Seven levels of
  // 64x64 come to 21844 bytes and so 21888; rounding each level separately would give 22144.
  struct face {
    const char* what;
    u32 format, width, height, mips, pitch, bytes;
  } faces[] = {
      {"6x6 DXT1, one level: 32 bytes rounded up", 0x86, 6, 6, 1, 0, 128},
      {"64x64 A8R8G8B8, one level", 0x85, 64, 64, 1, 0, 16384},
      {"64x64 A8R8G8B8, seven levels", 0x85, 64, 64, 7, 0, 128 * ((16384 + 4096 + 1024 + 256 + 64 + 16 + 4 + 127) / 128)},
      {"3x3 8-bit, two levels: 10 bytes", 0x81, 3, 3, 2, 0, 128},
      {"linear, pitch wider than the rows", 0xA5, 100, 2, 1, 512, 1024},
      {"four 32-bit floats", 0x9B, 8, 8, 1, 0, 1024},
      {"an empty face", 0x85, 0, 64, 1, 0, 0},
  };
  for (const face& f : faces) EXPECT_EQ(rsx_tex_cube_face_size(f.format, f.width, f.height, f.mips, f.pitch), f.bytes) << f.what;
}

// Each fixture line holds the format, the guest bytes, the expected host bytes and the RGBA-order
// flag.
TEST(RsxTexFormat, TexelsAsThePythonReferenceConvertsThem) {
  std::ifstream in(kit_test_data() + "/tex_texels.txt");
  ASSERT_TRUE(in) << "missing " << kit_test_data() << "/tex_texels.txt";
  std::string line;
  u32 cases = 0;
  std::vector<u32> formats;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string format_hex, source_hex, host_hex;
    int rgba = 0;
    ASSERT_TRUE(words >> format_hex >> source_hex >> host_hex >> rgba) << line;
    const u32 format = static_cast<u32>(std::stoul(format_hex, nullptr, 16));
    const std::vector<u8> source = hex_bytes(source_hex), want = hex_bytes(host_hex);
    rsx_tex_layout l;
    rsx_tex_layout_tight(format, 4, 4, &l);
    ASSERT_EQ(l.source_bytes, source.size()) << line;
    ASSERT_EQ(l.host_bytes, want.size()) << line;
    // Sixteen bytes hold the largest host texel, the four floats of 0x9B.
    u8 got[16];
    // The filler makes a byte that the conversion leaves unwritten show up as a mismatch.
    std::memset(got, 0xCD, sizeof got);
    rsx_tex_convert_texel(l, source.data(), got, rgba != 0);
    EXPECT_EQ(std::vector<u8>(got, got + want.size()), want) << line;
    ++cases;
    // Compares with the previous line's format alone, so the final count of 17 is right only while
    // the fixture keeps lines of one format together.
    if (formats.empty() || formats.back() != format) formats.push_back(format);
  }
  EXPECT_GE(cases, 200u);
  EXPECT_EQ(formats.size(), 17u) << "every converting format and the swaps";

  // Truncating widening: e5(31) = 255, e5(16) = 131, e6(32) = 129.
  rsx_tex_layout l;
  rsx_tex_layout_tight(0x84, 4, 4, &l);
  // Guest texels are big-endian: 0x8410 is 10000 100000 10000 in binary. 16 * 255 / 31 is 131.6
  // and 32 * 255 / 63 is 129.5; rounding up would give 132 and 130 where 131 and 129 are expected.
  const u8 r5g6b5[2] = {0x84, 0x10};  // R 16, G 32, B 16
  u8 out[4];
  rsx_tex_convert_texel(l, r5g6b5, out, false);
  EXPECT_EQ(std::vector<u8>(out, out + 4), (std::vector<u8>{131, 129, 131, 255}));
  rsx_tex_layout_tight(0x9D, 4, 4, &l);
  // 0x7FFF has its top bit clear, yet alpha must still come out as 255.
  const u8 white[2] = {0x7F, 0xFF};
  rsx_tex_convert_texel(l, white, out, false);
  EXPECT_EQ(std::vector<u8>(out, out + 4), (std::vector<u8>{255, 255, 255, 255})) << "0x9D's alpha is always one";
}

TEST(RsxTexFormat, LevelConversion) {
  // The source pitch is part of the layout, while the destination pitch is passed separately and
  // may be wider than a row.
  struct row {
    const char* what;
    u32 format, width, height, pitch;
    std::vector<u8> source;
    u32 destination_pitch;
    std::vector<u8> host;  // the destination after the conversion (0xEE: untouched)
    bool rgba;
  } rows[] = {
      {"8x8 DXT1: two block rows copied, the gap untouched", 0x86, 8, 8, 0,
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36},
       20,
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 0xEE, 0xEE, 0xEE, 0xEE,
        21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 0xEE, 0xEE, 0xEE, 0xEE},
       false},
      {"linear 8-bit rows, pitch 4", 0xA1, 3, 2, 4, {1, 2, 3, 9, 4, 5, 6, 9}, 3, {1, 2, 3, 4, 5, 6}, false},
      {"linear A8R8G8B8 to R, G, B, A", 0xA5, 2, 1, 0, {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80}, 8,
       {0x20, 0x30, 0x40, 0x10, 0x60, 0x70, 0x80, 0x50}, false},
      {"linear A8R8G8B8 already in RGBA order", 0xA5, 2, 1, 0, {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80}, 8,
       {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80}, true},
      {"linear D8R8G8B8: alpha one", 0xBE, 1, 1, 0, {0x10, 0x20, 0x30, 0x40}, 4, {0x20, 0x30, 0x40, 0xFF}, false},
      {"linear D8R8G8B8 in RGBA order: alpha one", 0xBE, 1, 1, 0, {0x10, 0x20, 0x30, 0x40}, 4, {0x10, 0x20, 0x30, 0xFF}, true},
      // Swizzled 2x2 A4R4G4B4: texels (0,0), (1,0), (0,1), (1,1) in memory order.
      {"swizzled 16-bit texels in Morton order", 0x83, 2, 2, 0, {0xF1, 0x23, 0xF4, 0x56, 0xF7, 0x89, 0xFA, 0xBC}, 8,
       {0x11, 0x22, 0x33, 0xFF, 0x44, 0x55, 0x66, 0xFF, 0x77, 0x88, 0x99, 0xFF, 0xAA, 0xBB, 0xCC, 0xFF}, false},
  };
  for (const row& r : rows) {
    rsx_tex_layout l;
    rsx_tex_format_class(r.format, r.width, r.height, r.pitch, &l);
    // Filled with 0xEE so that writes into the gap between rows are noticed.
    std::vector<u8> host(r.host.size(), 0xEE);
    rsx_tex_convert(host.data(), r.destination_pitch, r.source.data(), r.width, r.height, l, r.rgba);
    EXPECT_EQ(host, r.host) << r.what;
  }
  // A swizzled 4x4 A8R8G8B8 reads texel (x, y) at its Morton index; a 4x3 one is linear.
  std::vector<u8> source(64);
  // In A8R8G8B8 the alpha byte comes first in guest memory and last in the host texel, so host
  // byte 3 tells which source texel was read. This needs 4x4 texels, because in a 2x2 texture
  // Morton order and row order are the same.
  for (u32 i = 0; i < 16; ++i) source[4 * i] = static_cast<u8>(i);  // alpha = memory index
  rsx_tex_layout l;
  rsx_tex_format_class(0x85, 4, 4, 0, &l);
  std::vector<u8> host(64, 0);
  rsx_tex_convert(host.data(), 16, source.data(), 4, 4, l, false);
  // The index interleaves the bits of x and y, with x lowest: x = 3, y = 1 gives binary 0111,
  // which is 7.
  const u32 morton[4][4] = {{0, 1, 4, 5}, {2, 3, 6, 7}, {8, 9, 12, 13}, {10, 11, 14, 15}};  // [y][x]
  for (u32 y = 0; y < 4; ++y)
    for (u32 x = 0; x < 4; ++x) EXPECT_EQ(host[y * 16 + x * 4 + 3], morton[y][x]) << x << "," << y;
  rsx_tex_format_class(0x85, 4, 3, 0, &l);
  rsx_tex_convert(host.data(), 16, source.data(), 4, 3, l, false);
  for (u32 i = 0; i < 12; ++i) EXPECT_EQ(host[4 * i + 3], i) << "a side that is no power of two reads linearly";
  // Nothing is written without a size or a buffer.
  std::vector<u8> untouched(16, 0xEE);
  rsx_tex_convert(untouched.data(), 16, source.data(), 0, 4, l, false);
  rsx_tex_convert(untouched.data(), 16, nullptr, 4, 4, l, false);
  EXPECT_EQ(untouched, std::vector<u8>(16, 0xEE));
}

// The variables are unset before the reset, so that the values read next are the defaults and
// later tests don't inherit a forced mapping.
struct RemapSwitches : ::testing::Test {
  void TearDown() override {
    host_env_unset("TEX_REMAP_ID");
    host_env_unset("REMAPDBG");
    host_env_unset("TEX_RGBA");
    rsx_tex_format_test_reset();
  }
};

TEST_F(RemapSwitches, RemapDecodeAndComponentMapping) {
  rsx_tex_format_test_reset();
  struct row {
    const char* what;
    u32 remap, format;
    // Values 0 to 3 pick host R, G, B or A, 4 is constant zero and 5 constant one. The mapping
    // takes the same values in the order R, G, B, A with three bits each and bit 12 set: 0 + (1 <<
    // 3) + (2 << 6) + (3 << 9) + 0x1000 = 0x1688.
    u32 selectors[4];  // A, R, G, B
    u32 mapping;
  } rows[] = {
      {"remap 0 is the identity for 0x85", 0, 0x85, {3, 0, 1, 2}, 0x1688},
      {"the identity word", 0xAAE4, 0xA5, {3, 0, 1, 2}, 0x1688},
      {"0x81: R, G, B from R, A one", 0, 0x81, {5, 0, 0, 0}, rsx_tex_encode_mapping(0, 0, 0, 5)},
      {"operation 1 everywhere: four ones", 0x55E4, 0x85, {5, 5, 5, 5}, 0x1B6D},
      {"operation 0 everywhere: four zeros", 0x00E4, 0x85, {4, 4, 4, 4}, rsx_tex_encode_mapping(4, 4, 4, 4)},
      {"swapped R and B", 0xAA6C, 0x85, {3, 2, 1, 0}, rsx_tex_encode_mapping(2, 1, 0, 3)},
      {"0x8B's table", 0xAAE4, 0x8B, {1, 0, 1, 0}, rsx_tex_encode_mapping(0, 1, 0, 1)},
      {"0x9F's table", 0xAAE4, 0x9F, {0, 1, 0, 1}, rsx_tex_encode_mapping(1, 0, 1, 0)},
      {"a depth format reads its one component", 0xAAE4, 0x92, {0, 0, 0, 0}, 0x1000},
      {"0x94 like 0x81", 0xAAE4, 0x94, {5, 0, 0, 0}, rsx_tex_encode_mapping(0, 0, 0, 5)},
      // 0x95: the low byte 0xE4 becomes 0x66 (0x56 with high bits), 0x44 0x55, 0x4E 0x99
      // (0xA9), 0xEE 0xAA.
      {"0x95, 0xE4 as 0x66", 0xAAE4, 0x95, {1, 0, 1, 0}, rsx_tex_encode_mapping(0, 1, 0, 1)},
      {"0x95, 0xE4 as 0x56 with high bits", 0x1AAE4, 0x95, {1, 0, 0, 0}, rsx_tex_encode_mapping(0, 0, 0, 1)},
      {"0x98, 0x44 as 0x55", 0xAA44, 0x98, {0, 0, 0, 0}, rsx_tex_encode_mapping(0, 0, 0, 0)},
      {"0x99, 0x4E as 0x99", 0xAA4E, 0x99, {0, 1, 0, 1}, rsx_tex_encode_mapping(1, 0, 1, 0)},
      {"0x95, 0xEE as 0xAA", 0xAAEE, 0x95, {1, 1, 1, 1}, rsx_tex_encode_mapping(1, 1, 1, 1)},
  };
  for (const row& r : rows) {
    u32 s[4];
    // The remap word has two bits per output, lowest for A, then R, G, B: the low byte names the
    // guest channel and the next byte the operation, where 2 takes that channel. In 0xAA6C the low
    // byte is 01 10 11 00, so A stays, R reads guest B, G stays and B reads guest R.
    rsx_tex_remap_decode(r.remap, r.format, s);
    EXPECT_EQ(std::vector<u32>(s, s + 4), std::vector<u32>(r.selectors, r.selectors + 4)) << r.what;
    EXPECT_EQ(d3d12_tex_component_mapping(r.remap, r.format), r.mapping) << r.what;
  }
  // Identity, then R, G, B, A reading components 1, 2, 3, 0, then R and B swapped.
  const u32 forced[3] = {0x1688, 0x10D1, 0x160A};
  for (u32 id = 1; id <= 3; ++id) {
    host_env_set("TEX_REMAP_ID", std::to_string(id).c_str());
    rsx_tex_format_test_reset();
    // This remap and format would otherwise give constant ones, so a match proves that the switch
    // overrides both.
    EXPECT_EQ(d3d12_tex_component_mapping(0x55E4, 0x81), forced[id - 1]) << id;
  }
}

TEST_F(RemapSwitches, RemapdbgLogsEachPairOnceAndTexRgbaIsRead) {
  host_env_set("REMAPDBG", "1");
  rsx_tex_format_test_reset();
  ::testing::internal::CaptureStderr();
  // A pair is the base format with the low 16 bits of the remap word, so the next call adds no
  // line, and the one with 0xA5 is logged as 0x85.
  d3d12_tex_component_mapping(0, 0x81);
  d3d12_tex_component_mapping(0x10000, 0x81);  // the same low 16 bits
  d3d12_tex_component_mapping(0xAA6C, 0xA5);
  // Forty more distinct pairs push the total past the report limit, which the line count below
  // checks.
  for (u32 i = 0; i < 40; ++i) d3d12_tex_component_mapping(0xAA00 | i, 0x85);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[REMAP] basef=0x81 c1=0x0000 -> destR=0 destG=0 destB=0 destA=5\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[REMAP] basef=0x85 c1=0xAA6C -> destR=2 destG=1 destB=0 destA=3\n"), std::string::npos) << log;
  u32 lines = 0;
  for (char c : log) lines += c == '\n';
  EXPECT_EQ(lines, RSX_TEX_REMAP_REPORTS);

  EXPECT_EQ(rsx_tex_rgba_order(), 0);
  // Set without a reset, so the earlier answer must stand until the reset below.
  host_env_set("TEX_RGBA", "1");
  EXPECT_EQ(rsx_tex_rgba_order(), 0) << "read once";
  rsx_tex_format_test_reset();
  EXPECT_EQ(rsx_tex_rgba_order(), 1);
}

TEST(RsxTexFormat, GammaAndSignedMasks) {
  // The gamma bits are bits 20 to 23 of the address word, and the expand bit is bit 12 of the same
  // word.
  constexpr u32 k_gamma_all = 0xF << 20, k_signed_on = 0x1000;
  // Per-channel signed bits in the filter word, named after the guest channel, before any remap.
  constexpr u32 k_signed_a = 1u << 28, k_signed_r = 1u << 29, k_signed_b = 1u << 31;
  struct row {
    const char* what;
    // In both result masks bit 0 is R, bit 1 G, bit 2 B and bit 3 A, after the remap. A signed
    // guest R therefore clears bit 0 (0xE), but with R and B swapped it clears bit 2 (0xB). Remap
    // 0x5AE4 makes G and B constant: the signed mask drops to 0x9 while the gamma mask keeps 0xF.
    // Format 0x94 has a constant alpha, hence 0x10 + 0x7.
    u32 format, remap, filter, address, gamma, sign;
  } rows[] = {
      {"all channels, none signed", 0x85, 0, 0, k_gamma_all | k_signed_on, 0xF, 0xF},
      {"no gamma bits, no expand bit", 0x85, 0, 0, 0, 0, 0},
      {"gamma R and B only", 0x85, 0, 0, 0x5 << 20, 0x5, 0},
      {"signed guest R: no gamma, no expand on R", 0x85, 0, k_signed_r, k_gamma_all | k_signed_on, 0xE, 0xE},
      {"signed guest A and B", 0x85, 0, k_signed_a | k_signed_b, k_gamma_all | k_signed_on, 0x3, 0x3},
      {"the remap moves guest R to B", 0x85, 0xAA6C, k_signed_r, k_gamma_all | k_signed_on, 0xB, 0xB},
      {"constant channels take no part", 0x85, 0x5AE4, 0, k_gamma_all | k_signed_on, 0xF, 0x9},
      {"depth: no gamma, but expand", 0x90, 0, 0, k_gamma_all | k_signed_on, 0, 0xF},
      {"0x94: expand and 0x10", 0x94, 0, 0, k_gamma_all | k_signed_on, 0, 0x17},
      {"0x95: expand and 0x10", 0x95, 0, 0, k_signed_on, 0, 0x1F},
      {"a float format has neither", 0x9F, 0, 0, k_gamma_all | k_signed_on, 0, 0},
      {"an unknown byte has neither", 0x05, 0, 0, k_gamma_all | k_signed_on, 0, 0},
  };
  for (const row& r : rows) {
    EXPECT_EQ(rsx_tex_gamma_mask(r.format, r.remap, r.filter, r.address), r.gamma) << r.what;
    EXPECT_EQ(rsx_tex_signed_mask(r.format, r.remap, r.filter, r.address), r.sign) << r.what;
  }
}

}  // namespace
