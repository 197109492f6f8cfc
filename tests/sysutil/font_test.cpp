// The font libraries through guest memory: cellFont's metrics and layout against
// fontTools' reading of the DejaVu fonts (testdata/fonts/font_metrics.txt, written at
// build time by tools/fixtures/font_metrics.py), glyph images in the game's surface,
// the slot and renderer rules, paths kept inside the mount roots, damaged font files,
// and cellFontFT and cellFreeType.
#include <gtest/gtest.h>

#include "host/host.h"

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fs/fs.h"
#include "guest_kit.h"
#include "hle/hle.h"
#include "sysutil/font.h"

namespace {

// Drives the font handlers through guest memory and checks the numbers and pixels they leave
// there. The Font tests start from an initialised library with /font/ mapped to the test fonts;
// they open a font into a handle record, set its scale, then ask for layout, metrics or an image.
// Expected metrics come from rows of a generated text file, selected by their first word. Other
// tests cover the limits on slots and addresses, damaged fonts, the two sibling libraries, and
// finally the route through the call dispatcher. The addresses are fixed and shared, so a call may
// overwrite an earlier result.
constexpr u32 HANDLE = 0x00240000, HANDLE2 = 0x00240020, PATH = 0x00240100, OUT = 0x00240400,
              SURFACE = 0x00240500, TRANSFER = 0x00240600, TYPE = 0x00240700, FONT_MEM = 0x01000000,
              PIXELS = 0x00300000, STACK = 0x0FE80000;

// kit_read32 has already put the bytes in host order, so the bits are just copied into a float.
// memcpy does that without breaking the aliasing rules.
float read_float(u32 ea) {
  const u32 bits = kit_read32(ea);
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

std::vector<float> read_floats(u32 ea, u32 n) {
  std::vector<float> out;
  for (u32 i = 0; i < n; i++) out.push_back(read_float(ea + 4 * i));
  return out;
}

std::string font_dir() { return kit_test_data() + "/fonts"; }

// The oracle's lines, split into words.
std::vector<std::vector<std::string>> oracle(const char* kind) {
  // The file is opened and read again on each call, so tests share no parsed state.
  std::ifstream in(font_dir() + "/font_metrics.txt");
  // An ASSERT can't be used in a function that returns a value. A missing file therefore gives no
  // rows, and the callers' checks on the row count catch it.
  EXPECT_TRUE(in.good()) << font_dir();
  std::vector<std::vector<std::string>> rows;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::vector<std::string> row;
    for (std::string w; words >> w;) row.push_back(w);
    // The kind word stays in column 0, so the data a test wants starts at r[1]. Blank lines are
    // skipped.
    if (!row.empty() && row[0] == kind) rows.push_back(row);
  }
  return rows;
}

// Expects exactly one row of this kind and takes its last word as the code. With no row it records
// a failure and returns 0 instead of reading past the end.
u32 oracle_code(const char* kind) {
  const auto rows = oracle(kind);
  EXPECT_EQ(rows.size(), 1u) << kind;
  return rows.empty() ? 0 : static_cast<u32>(std::stoul(rows[0].back()));
}

class Font : public testing::Test {
 protected:
  void SetUp() override {
    kit_guest_space();
    font_test_reset();
    // Added after the reset. The handlers see guest paths under /font/, while the files lie in the
    // test data folder.
    cellfs_add_path_mapping("/font/", (font_dir() + "/").c_str());
    ASSERT_EQ(cellFontInit(), 0u);
  }
  void TearDown() override { font_test_reset(); }

  // Opens /font/NAME into the handle record; returns the call's answer.
  static u32 open(const std::string& name, u32 handle = HANDLE) {
    // The handler takes an address, so the path goes into guest memory first; each call here
    // overwrites the previous one at PATH.
    kit_write_string(PATH, ("/font/" + name).c_str());
    return cellFontOpenFontFile(handle, PATH);
  }
  // Writes the surface record as five words in this order: buffer address, bytes per row, bytes
  // per pixel, width, height. Nothing is checked, so tests can pass impossible sizes on purpose.
  static void surface(u32 buffer, u32 row_bytes, u32 pixel_bytes, u32 width, u32 height) {
    kit_write32(SURFACE, buffer);
    kit_write32(SURFACE + 4, row_bytes);
    kit_write32(SURFACE + 8, pixel_bytes);
    kit_write32(SURFACE + 12, width);
    kit_write32(SURFACE + 16, height);
  }
};

// A row holds the font name, the scale in x and y, then the three expected layout values from
// column 4 on.
TEST_F(Font, LayoutFollowsTheHheaTableAtEachScale) {
  const auto rows = oracle("layout");
  ASSERT_EQ(rows.size(), 4u);
  for (const auto& r : rows) {
    SCOPED_TRACE(r[1] + " " + r[2] + "x" + r[3]);
    ASSERT_EQ(open(r[1]), 0u);
    ASSERT_EQ(cellFontSetScalePixel(HANDLE, std::stof(r[2]), std::stof(r[3])), 0u);
    ASSERT_EQ(cellFontGetHorizontalLayout(HANDLE, OUT), 0u);
    const std::vector<float> got = read_floats(OUT, 3);
    for (u32 i = 0; i < 3; i++) EXPECT_FLOAT_EQ(got[i], std::stof(r[4 + i])) << i;
    ASSERT_EQ(cellFontCloseFont(HANDLE), 0u);
  }
}

TEST_F(Font, GlyphMetricsFollowHmtxAndTheGlyphBox) {
  const auto rows = oracle("metrics");
  // 'A', 'g' and a missing code point in both fonts, and a glyph past the long metrics
  // (the monospaced font's), at two scales.
  ASSERT_EQ(rows.size(), 14u);
  for (const auto& r : rows) {
    SCOPED_TRACE(r[1] + " " + r[2] + "x" + r[3] + " code " + r[4]);
    ASSERT_EQ(open(r[1]), 0u);
    ASSERT_EQ(cellFontSetScalePixel(HANDLE, std::stof(r[2]), std::stof(r[3])), 0u);
    const u32 code = static_cast<u32>(std::stoul(r[4]));
    ASSERT_EQ(cellFontGetRenderCharGlyphMetrics(HANDLE, code, OUT), 0u);
    const std::vector<float> got = read_floats(OUT, 8);
    // Columns 5 to 12 of the row hold the eight expected values in the order of the horizontal
    // record.
    for (u32 i = 0; i < 8; i++) EXPECT_FLOAT_EQ(got[i], std::stof(r[5 + i])) << i;
    // The vertical order: width, height, the vertical three, the horizontal three.
    ASSERT_EQ(cellFontGetRenderCharGlyphMetricsVertical(HANDLE, code, OUT), 0u);
    const std::vector<float> v = read_floats(OUT, 8);
    // Maps a place in the vertical record to its place in the horizontal one: v[2] must equal
    // got[5], and v[5] must equal got[2].
    const u32 order[8] = {0, 1, 5, 6, 7, 2, 3, 4};
    for (u32 i = 0; i < 8; i++) EXPECT_FLOAT_EQ(v[i], got[order[i]]) << i;
    // There are 14 rows but just eight font slots, so without this close the ninth open would be
    // refused.
    ASSERT_EQ(cellFontCloseFont(HANDLE), 0u);
  }
  EXPECT_NE(oracle_code("beyond"), 0u);
}

// Draws one letter on three surfaces and checks that each byte touched lies in the box given by
// the metrics. The second surface has four bytes per pixel and a fractional position, and the
// third starts left of the surface.
TEST_F(Font, RenderedCoverageLiesInsideTheReportedBox) {
  struct row {
    u32 row_bytes, pixel_bytes;
    float x, y;
  } rows[] = {{64, 1, 8, 40}, {256, 4, 3.75f, 33.5f}, {64, 1, -5, 10}};  // the last is cut at the edges
  for (const row& r : rows) {
    SCOPED_TRACE(r.pixel_bytes);
    // A fresh library per row frees the slot of the last round, so no close is needed.
    font_test_reset();
    ASSERT_EQ(cellFontInit(), 0u);
    ASSERT_EQ(open("DejaVuSans.ttf"), 0u);
    ASSERT_EQ(cellFontSetScalePixel(HANDLE, 32, 32), 0u);
    // 64 rows of 256 bytes, the largest surface here, so no coverage from an earlier round is left
    // behind.
    std::vector<u8> zeros(64 * 256, 0);
    kit_write_bytes(PIXELS, zeros.data(), static_cast<u32>(zeros.size()));
    surface(PIXELS, r.row_bytes, r.pixel_bytes, 64, 64);
    ASSERT_EQ(cellFontRenderCharGlyphImage(HANDLE, 'A', SURFACE, r.x, r.y, OUT, TRANSFER), 0u);
    const std::vector<float> m = read_floats(OUT, 8);
    EXPECT_EQ(kit_read32(TRANSFER), 0u);
    // The transfer record repeats the glyph's size as whole numbers: width at offsets 4 and 12,
    // height at 16.
    EXPECT_EQ(kit_read32(TRANSFER + 4), static_cast<u32>(m[0]));
    EXPECT_EQ(kit_read32(TRANSFER + 8), 1u);
    EXPECT_EQ(kit_read32(TRANSFER + 12), static_cast<u32>(m[0]));
    EXPECT_EQ(kit_read32(TRANSFER + 16), static_cast<u32>(m[1]));
    // The position names a point on the baseline, so the box starts m[2] to its right and m[3]
    // above it. For the third row the left edge is negative, and the loops below see just the part
    // on the surface.
    const int left = static_cast<int>(r.x + m[2]), top = static_cast<int>(r.y - m[3]);
    u32 covered = 0;
    for (u32 row_i = 0; row_i < 64; row_i++) {
      for (u32 col = 0; col < 64; col++) {
        for (u32 b = 0; b < r.pixel_bytes; b++) {
          const u8 v = kit_read8(PIXELS + row_i * r.row_bytes + col * r.pixel_bytes + b);
          if (v == 0) continue;
          // With four bytes per pixel, b runs from 0 to 3 and the last three bytes must stay 0.
          ASSERT_EQ(b, 0u) << "only the first byte of a pixel is written";
          covered++;
          EXPECT_GE(static_cast<int>(col), left);
          EXPECT_LT(static_cast<int>(col), left + static_cast<int>(m[0]));
          EXPECT_GE(static_cast<int>(row_i), top);
          EXPECT_LT(static_cast<int>(row_i), top + static_cast<int>(m[1]));
        }
      }
    }
    // Without this an entirely blank surface would pass, since the box checks run just for bytes
    // that are not 0.
    EXPECT_GT(covered, 20u);
  }
}

TEST_F(Font, CoverageNeverLandsPastTheTopOfTheGuestSpace) {
  ASSERT_EQ(open("DejaVuSans.ttf"), 0u);
  ASSERT_EQ(cellFontSetScalePixel(HANDLE, 32, 32), 0u);
  // Rows 0x10000000 apart from 0xF0000000 and columns 2 GiB apart: only row 0 and
  // column 0 stay inside; the sizes multiplied in 32 bits would wrap back into it.
  surface(0xF0000000u, 0x10000000u, 0x80000000u, 64, 64);
  // Row 1 would start at 0xF0000000 + 0x10000000 = 0x100000000, which is 0 in 32 bits, and column
  // 2 at 2 * 0x80000000 wraps the same way. The offsets need 64 bits for these to be seen as
  // outside.
  EXPECT_EQ(cellFontRenderCharGlyphImage(HANDLE, 'A', SURFACE, 0, 21, 0, TRANSFER), 0u);
  // Clipping leaves the reported width alone: it is still the glyph's 19.
  EXPECT_EQ(kit_read32(TRANSFER + 4), 19u);
  surface(0xFFFFFFF0u, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu);
  // These positions, and the NaN that 0.0f / 0.0f gives below, don't fit an integer. Converting
  // such a float is undefined in C++, so a range check has to come before the conversion.
  EXPECT_EQ(cellFontRenderCharGlyphImage(HANDLE, 'A', SURFACE, 1e30f, -1e30f, 0, TRANSFER), 0u);
  EXPECT_EQ(cellFontRenderCharGlyphImage(HANDLE, 'A', SURFACE, 0.0f / 0.0f, 3, 0, TRANSFER), 0u);
}

TEST_F(Font, WithoutAnImageTheTransferRecordTakesTheMetrics) {
  ASSERT_EQ(open("DejaVuSans.ttf"), 0u);
  ASSERT_EQ(cellFontSetScalePixel(HANDLE, 32, 32), 0u);
  struct row {
    u32 surface_addr, buffer, code;
    u32 w, h;
  } rows[] = {
      {0, 0, 'A', 19, 21},                        // no surface
      {SURFACE, 0, 'A', 19, 21},                  // no buffer
      {SURFACE, PIXELS, oracle_code("missing"), 0, 0},  // missing glyph
      {SURFACE, PIXELS, ' ', 0, 0},               // empty bitmap
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.code);
    surface(r.buffer, 64, 1, 64, 64);
    // A stale value, so that a width of 0 for the missing glyph and the space has to be written by
    // the call.
    kit_write32(TRANSFER + 4, 0xDEAD);
    ASSERT_EQ(cellFontRenderCharGlyphImage(HANDLE, r.code, r.surface_addr, 8, 40, 0, TRANSFER), 0u);
    EXPECT_EQ(kit_read32(TRANSFER + 4), r.w);
    EXPECT_EQ(kit_read32(TRANSFER + 8), 1u);
    EXPECT_EQ(kit_read32(TRANSFER + 16), r.h);
  }
}

TEST_F(Font, FontSetsAnswerMetricsInProportionToTheirScale) {
  // The type is read from guest memory through its address and is copied to the second word of the
  // handle record, as the check below shows.
  kit_write32(TYPE, 0x18);
  ASSERT_EQ(cellFontOpenFontset(0, TYPE, HANDLE), 0u);
  EXPECT_EQ(kit_read32(HANDLE + 4), 0x18u);
  ASSERT_EQ(cellFontSetScalePixel(HANDLE, 32, 32), 0u);
  EXPECT_FLOAT_EQ(read_float(HANDLE + 8), 32.0f);
  ASSERT_EQ(cellFontGetHorizontalLayout(HANDLE, OUT), 0u);
  // The expected layout is 0.8, 1.2 and 1.0 times the scale: 32 * 0.8 = 25.6 and 32 * 1.2 = 38.4.
  // A font set has no font file behind it, so these ratios stand in for real metrics.
  const std::vector<float> layout = read_floats(OUT, 3), expect_layout = {25.6f, 38.4f, 32.0f};
  for (u32 i = 0; i < 3; i++) EXPECT_FLOAT_EQ(layout[i], expect_layout[i]) << i;
  ASSERT_EQ(cellFontGetRenderCharGlyphMetrics(HANDLE, 'A', OUT), 0u);
  // Again fixed shares of 32: 0.6 gives 19.2, 0.8 gives 25.6 and 0.7 gives 22.4.
  const std::vector<float> m = read_floats(OUT, 8), expect = {19.2f, 25.6f, 0, 22.4f, 19.2f, 0, 0, 32};
  for (u32 i = 0; i < 8; i++) EXPECT_FLOAT_EQ(m[i], expect[i]) << i;
  ASSERT_EQ(cellFontRenderCharGlyphImage(HANDLE, 'A', SURFACE, 0, 0, 0, TRANSFER), 0u);
  // The transfer record cuts the fraction off instead of rounding: 19.2 becomes 19 and 25.6
  // becomes 25.
  EXPECT_EQ(kit_read32(TRANSFER + 4), 19u);
  EXPECT_EQ(kit_read32(TRANSFER + 16), 25u);
  EXPECT_EQ(cellFontOpenFontset(0, 0, HANDLE2), 0u);  // no type record: type 0
  EXPECT_EQ(kit_read32(HANDLE2 + 4), 0u);
}

TEST_F(Font, SlotsRenderersAndTheirRefusals) {
  // Records lie 16 bytes apart, so eight of them end at HANDLE + 0x80, below PATH. The first word
  // of each is its slot number, handed out from 0.
  for (u32 i = 0; i < 8; i++) {
    ASSERT_EQ(cellFontOpenFontset(0, 0, HANDLE + 16 * i), 0u);
    EXPECT_EQ(kit_read32(HANDLE + 16 * i), i);
  }
  EXPECT_EQ(cellFontOpenFontset(0, 0, OUT), FONT_ERROR_NO_SLOT);
  // Font files and font sets draw on the same eight slots, so a file is refused as well.
  EXPECT_EQ(open("DejaVuSans.ttf", OUT), FONT_ERROR_NO_SLOT);
  for (u32 i = 0; i < 4; i++) {
    ASSERT_EQ(cellFontCreateRenderer(0, OUT), 0u);
    EXPECT_EQ(kit_read32(OUT), i);
  }
  EXPECT_EQ(cellFontCreateRenderer(0, OUT), FONT_ERROR_NO_SLOT);
  EXPECT_EQ(cellFontCreateRenderer(0, 0), FONT_ERROR_INVALID);
  EXPECT_EQ(cellFontBindRenderer(HANDLE, 2), 0u);
  // The font still has renderer 2, so another needs an unbind first. The next line shows that a
  // renderer number out of range is reported even while the font is bound.
  EXPECT_EQ(cellFontBindRenderer(HANDLE, 3), FONT_ERROR_BOUND);
  EXPECT_EQ(cellFontBindRenderer(HANDLE, 4), FONT_ERROR_INVALID);
  EXPECT_EQ(cellFontUnbindRenderer(HANDLE), 0u);
  EXPECT_EQ(cellFontDestroyRenderer(3), 0u);
  EXPECT_EQ(cellFontBindRenderer(HANDLE, 3), FONT_ERROR_INVALID);  // a free renderer
  EXPECT_EQ(cellFontBindRenderer(HANDLE, 1), 0u);
  EXPECT_EQ(cellFontDestroyRenderer(4), FONT_ERROR_INVALID);
  // Handles naming a slot above 7 or a free one, and null addresses.
  kit_write32(OUT, 8);
  // OUT now reads as a handle record naming slot 8, one past the last.
  EXPECT_EQ(cellFontCloseFont(OUT), FONT_ERROR_INVALID);
  EXPECT_EQ(cellFontCloseFont(0), FONT_ERROR_INVALID);
  ASSERT_EQ(cellFontCloseFont(HANDLE + 16 * 5), 0u);
  // The record may still name slot 5, but the slot is free, so a second close is refused rather
  // than repeated.
  EXPECT_EQ(cellFontCloseFont(HANDLE + 16 * 5), FONT_ERROR_INVALID);
  EXPECT_EQ(cellFontSetScalePixel(HANDLE + 16 * 5, 1, 1), FONT_ERROR_INVALID);
  EXPECT_EQ(cellFontSetEffectWeight(HANDLE + 16 * 5, 1), FONT_ERROR_INVALID);
  EXPECT_EQ(cellFontGetHorizontalLayout(HANDLE, 0), FONT_ERROR_INVALID);
  EXPECT_EQ(cellFontGetRenderCharGlyphMetrics(HANDLE, 'A', 0), FONT_ERROR_INVALID);
  EXPECT_EQ(cellFontOpenFontFile(0, PATH), FONT_ERROR_INVALID);
  EXPECT_EQ(cellFontOpenFontFile(HANDLE, 0), FONT_ERROR_INVALID);
  // The freed slot is the next one used.
  ASSERT_EQ(open("DejaVuSans.ttf", OUT), 0u);
  // Slot 5 is the one free slot among the eight, so the new font must land in it.
  EXPECT_EQ(kit_read32(OUT), 5u);
}

TEST_F(Font, InitialisationIsCheckedByEveryCallButTheEffects) {
  EXPECT_EQ(cellFontInit(), FONT_ERROR_INITIALIZED);
  // Opened so that HANDLE names a real slot when End runs. The effect call at the end of the test
  // skips the initialisation check, so it answers with the invalid-handle error instead of the
  // uninitialised one.
  ASSERT_EQ(cellFontOpenFontset(0, 0, HANDLE), 0u);
  ASSERT_EQ(cellFontEnd(), 0u);
  EXPECT_EQ(cellFontEnd(), FONT_ERROR_UNINITIALIZED);
  EXPECT_EQ(open("DejaVuSans.ttf"), FONT_ERROR_UNINITIALIZED);
  EXPECT_EQ(cellFontOpenFontMemory(HANDLE, FONT_MEM, 16), FONT_ERROR_UNINITIALIZED);
  EXPECT_EQ(cellFontOpenFontset(0, 0, HANDLE), FONT_ERROR_UNINITIALIZED);
  EXPECT_EQ(cellFontCloseFont(HANDLE), FONT_ERROR_UNINITIALIZED);
  EXPECT_EQ(cellFontCreateRenderer(0, OUT), FONT_ERROR_UNINITIALIZED);
  EXPECT_EQ(cellFontDestroyRenderer(0), FONT_ERROR_UNINITIALIZED);
  EXPECT_EQ(cellFontBindRenderer(HANDLE, 0), FONT_ERROR_UNINITIALIZED);
  EXPECT_EQ(cellFontUnbindRenderer(HANDLE), FONT_ERROR_UNINITIALIZED);
  EXPECT_EQ(cellFontSetScalePixel(HANDLE, 1, 1), FONT_ERROR_UNINITIALIZED);
  EXPECT_EQ(cellFontGetHorizontalLayout(HANDLE, OUT), FONT_ERROR_UNINITIALIZED);
  EXPECT_EQ(cellFontGetRenderCharGlyphMetrics(HANDLE, 'A', OUT), FONT_ERROR_UNINITIALIZED);
  EXPECT_EQ(cellFontRenderCharGlyphImage(HANDLE, 'A', 0, 0, 0, 0, 0), FONT_ERROR_UNINITIALIZED);
  // End freed every slot: the effect calls find none.
  EXPECT_EQ(cellFontSetEffectSlant(HANDLE, 0.5f), FONT_ERROR_INVALID);
}

TEST_F(Font, FilePathsStayInsideTheMountRoots) {
  // Must outlive the list below, which keeps a pointer into this string.
  const std::string host_font = font_dir() + "/DejaVuSans.ttf";
  const char* refused[] = {
      "/font/absent.ttf",             // no such file
      host_font.c_str(),              // a host path as the game gave it
      "/font/../fonts/DejaVuSans.ttf",// up and out of the mount root
      "/dev_bdvd/../../../../../../../../etc/hostname",
      "DejaVuSans.ttf",               // relative to the host's working folder
  };
  for (const char* path : refused) {
    SCOPED_TRACE(path);
    kit_write_string(PATH, path);
    // Started and collected once per path, so that each path has to produce its own message;
    // Google Test allows one stdout capture at a time.
    testing::internal::CaptureStdout();
    EXPECT_EQ(cellFontOpenFontFile(HANDLE, PATH), FONT_ERROR_OPEN_FILE);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[cellFont] Cannot open font file: "), std::string::npos) << out;
  }
  // Every refusal left its slot free.
  ASSERT_EQ(open("DejaVuSans.ttf"), 0u);
  // Slot 0 is still the first free one after five refusals.
  EXPECT_EQ(kit_read32(HANDLE), 0u);
  // A newly opened font starts at scale 1.
  EXPECT_FLOAT_EQ(read_float(HANDLE + 12), 1.0f);
}

TEST_F(Font, MemoryFontsAreReadInPlaceAndTheirRangeChecked) {
  const std::vector<u8> bytes = kit_file_bytes(font_dir() + "/DejaVuSans.ttf");
  ASSERT_FALSE(bytes.empty());
  // The whole file goes into guest memory, since the open call receives an address and a size
  // rather than a path.
  kit_write_bytes(FONT_MEM, bytes.data(), static_cast<u32>(bytes.size()));
  ASSERT_EQ(cellFontOpenFontMemory(HANDLE, FONT_MEM, static_cast<u32>(bytes.size())), 0u);
  ASSERT_EQ(cellFontSetScalePixel(HANDLE, 32, 32), 0u);
  ASSERT_EQ(cellFontGetHorizontalLayout(HANDLE, OUT), 0u);
  // Relies on the oracle's first layout row being this font at 32 by 32; reordering that file
  // would break the check.
  EXPECT_FLOAT_EQ(read_float(OUT), std::stof(oracle("layout")[0][4]));
  // 0xFFFFF000 + 0x2000 is 0x100001000, which would wrap to 0x1000 if the end were computed in 32
  // bits.
  EXPECT_EQ(cellFontOpenFontMemory(HANDLE2, 0xFFFFF000u, 0x2000), FONT_ERROR_INVALID);  // passes 4 GiB
  EXPECT_EQ(cellFontOpenFontMemory(HANDLE2, FONT_MEM, 0), FONT_ERROR_INVALID);
  EXPECT_EQ(cellFontOpenFontMemory(HANDLE2, 0, 16), FONT_ERROR_INVALID);
  EXPECT_EQ(cellFontOpenFontMemory(0, FONT_MEM, 16), FONT_ERROR_INVALID);
  // The refusals took no slot; data stb_truetype refuses opens without an outline.
  kit_write32(PIXELS, 0x12345678);
  ASSERT_EQ(cellFontOpenFontMemory(HANDLE2, PIXELS, 64), 0u);
  // Slot 1 follows the first font directly, so the four refused opens above used none.
  EXPECT_EQ(kit_read32(HANDLE2), 1u);
  ASSERT_EQ(cellFontSetScalePixel(HANDLE2, 10, 10), 0u);
  ASSERT_EQ(cellFontGetHorizontalLayout(HANDLE2, OUT), 0u);
  // Without an outline the first layout value falls back to 0.8 times the scale: 0.8 * 10 = 8.
  EXPECT_FLOAT_EQ(read_float(OUT), 8.0f);
}

TEST_F(Font, DamagedFontFilesOpenWithoutOutlineOrSkipTheGlyph) {
  for (const char* name : {"bad_table_offset.ttf", "bad_loca.ttf", "bad_cmap.ttf", "bad_directory.ttf",
                           "truncated.ttf"}) {
    SCOPED_TRACE(name);
    testing::internal::CaptureStdout();
    // Opening still answers 0 for a damaged file; the refusal is visible just in the log line
    // checked below.
    ASSERT_EQ(open(name), 0u);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[cellFont] Font data refused ("), std::string::npos) << out;
    // Different scales in x and y tell which one the fallback uses: 16 is 0.8 * 20, while x would
    // give 8.
    ASSERT_EQ(cellFontSetScalePixel(HANDLE, 10, 20), 0u);
    ASSERT_EQ(cellFontGetHorizontalLayout(HANDLE, OUT), 0u);
    EXPECT_FLOAT_EQ(read_float(OUT), 16.0f);  // the fallback 0.8 * scale y
    surface(PIXELS, 64, 1, 64, 64);
    EXPECT_EQ(cellFontRenderCharGlyphImage(HANDLE, 'A', SURFACE, 8, 40, 0, TRANSFER), 0u);
    ASSERT_EQ(cellFontCloseFont(HANDLE), 0u);
  }
  // A composite glyph naming itself: the font keeps its outline, that glyph is not
  // rasterised (stb_truetype would recurse without end) and the surface stays blank.
  ASSERT_EQ(open("cyclic_composite.ttf"), 0u);
  ASSERT_EQ(cellFontSetScalePixel(HANDLE, 32, 32), 0u);
  // The surface is blanked first, so it can be compared byte for byte after the call.
  std::vector<u8> zeros(64 * 64, 0);
  kit_write_bytes(PIXELS, zeros.data(), static_cast<u32>(zeros.size()));
  surface(PIXELS, 64, 1, 64, 64);
  const u32 code = oracle_code("cyclic");
  ASSERT_EQ(cellFontRenderCharGlyphImage(HANDLE, code, SURFACE, 8, 40, OUT, TRANSFER), 0u);
  // The skipped glyph still reports its width, so the call looks like a normal success to the
  // game.
  EXPECT_EQ(kit_read32(TRANSFER + 4), static_cast<u32>(read_float(OUT)));
  std::vector<u8> after(zeros.size());
  kit_read_bytes(PIXELS, after.data(), static_cast<u32>(after.size()));
  EXPECT_EQ(after, zeros);
  ASSERT_EQ(cellFontRenderCharGlyphImage(HANDLE, 'A', SURFACE, 8, 40, 0, TRANSFER), 0u);
  EXPECT_EQ(kit_read32(TRANSFER + 4), 19u);  // other glyphs still render
}

// Takes the FontFT handlers through their whole life on their own state, without the Font fixture.
// Metrics are fixed shares of the size and glyph images are zero-filled blocks, so the expected
// numbers can be worked out by hand.
TEST(FontFT, FacesAnswerFixedRatioMetricsAndBlankBitmaps) {
  kit_guest_space();
  font_test_reset();
  constexpr u32 FACE = 0x00250000, BITMAP = 0x00250100, FILL = 0x00260000, M = 0x00250200;
  EXPECT_EQ(cellFontFTOpenFontMemory(0, FONT_MEM, 16, 0, FACE), FONTFT_ERROR_UNINITIALIZED);
  ASSERT_EQ(cellFontFTInit(0, M), 0u);
  EXPECT_EQ(kit_read32(M), 1u);
  // The null address goes unmentioned: being initialised already is the error reported.
  EXPECT_EQ(cellFontFTInit(0, 0), FONTFT_ERROR_INITIALIZED);
  // The test puts no font at this path, and the open is still expected to succeed.
  kit_write_string(PATH, "/dev_bdvd/font.ttf");
  ASSERT_EQ(cellFontFTOpenFontFile(0, PATH, 0, FACE), 0u);
  // The second word tells how the face was opened: 1 for a file here, 2 for memory near the end of
  // the test.
  EXPECT_EQ(kit_read32(FACE + 4), 1u);
  EXPECT_FLOAT_EQ(read_float(FACE + 8), 1.0f);
  struct row {
    float size;
    // The bitmap is half the size wide and 0.8 of it high, cut to whole pixels and at least 1:
    // size 16 gives 8 by 12 (from 12.8), while size 1 would give 0 by 0 and is raised to 1 by 1.
    // The NaN in the last row ends at that minimum too.
    u32 w, rows;
  } rows[] = {{16, 8, 12}, {1, 1, 1}, {0.0f / 0.0f, 1, 1}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.size);
    ASSERT_EQ(cellFontFTSetFontSize(FACE, r.size), 0u);
    std::vector<u8> marked(128, 0xAA);
    kit_write_bytes(FILL, marked.data(), 128);
    // The caller supplies the buffer address in the record's first word, and the call fills in the
    // rest.
    kit_write32(BITMAP, FILL);
    ASSERT_EQ(cellFontFTRenderGlyph(FACE, 0, BITMAP), 0u);
    EXPECT_EQ(kit_read32(BITMAP + 4), r.w);
    EXPECT_EQ(kit_read32(BITMAP + 8), r.rows);
    EXPECT_EQ(kit_read32(BITMAP + 12), r.w);
    EXPECT_EQ(read_float(BITMAP + 16), 0.0f);
    // At size 16 the first 8 * 12 = 96 bytes are cleared and the remaining 32 must keep their
    // mark.
    for (u32 i = 0; i < 128; i++) EXPECT_EQ(kit_read8(FILL + i), i < r.w * r.rows ? 0 : 0xAA) << i;
  }
  ASSERT_EQ(cellFontFTSetFontSize(FACE, 16), 0u);
  // Setting a size doesn't touch this word of the face record; it keeps the 1.0 it had after
  // opening.
  EXPECT_FLOAT_EQ(read_float(FACE + 8), 1.0f);
  ASSERT_EQ(cellFontFTGetFontMetrics(FACE, M), 0u);
  // Shares of 16: 0.8, -0.2, 1.2 and 0.6 give 12.8, -3.2, 19.2 and 9.6.
  const std::vector<float> fm = read_floats(M, 4), expect_fm = {12.8f, -3.2f, 19.2f, 9.6f};
  for (u32 i = 0; i < 4; i++) EXPECT_FLOAT_EQ(fm[i], expect_fm[i]) << i;
  ASSERT_EQ(cellFontFTGetGlyphMetrics(FACE, 0, M), 0u);
  const std::vector<float> gm = read_floats(M, 8), expect_gm = {8, 12.8f, 0, 12.8f, 9.6f, -4, 1.6f, 19.2f};
  for (u32 i = 0; i < 8; i++) EXPECT_FLOAT_EQ(gm[i], expect_gm[i]) << i;
  // A fill that would pass the top of the guest space is refused with nothing written.
  ASSERT_EQ(cellFontFTSetFontSize(FACE, 64), 0u);
  // Size 64 makes a bitmap of 32 by 51, or 1632 bytes, while just 256 remain from this address to
  // the top of the guest space.
  kit_write32(BITMAP, 0xFFFFFF00u);
  kit_write32(BITMAP + 4, 0xDEAD);
  EXPECT_EQ(cellFontFTRenderGlyph(FACE, 0, BITMAP), FONTFT_ERROR_INVALID);
  EXPECT_EQ(kit_read32(BITMAP + 4), 0xDEADu);
  // With a size this large the byte count fits no 32-bit number, so the ordinary address is no
  // help and the call is refused.
  ASSERT_EQ(cellFontFTSetFontSize(FACE, 1e30f), 0u);
  kit_write32(BITMAP, FILL);
  EXPECT_EQ(cellFontFTRenderGlyph(FACE, 0, BITMAP), FONTFT_ERROR_INVALID);
  // Glyph codes and kerning.
  ASSERT_EQ(cellFontFTGetCharGlyphCode(FACE, 0x3042, M), 0u);
  // The character code comes back unchanged as the glyph code.
  EXPECT_EQ(kit_read32(M), 0x3042u);
  EXPECT_EQ(cellFontFTGetCharGlyphCode(FACE, 1, 0), FONTFT_ERROR_INVALID);
  kit_write32(M, 7);
  ASSERT_EQ(cellFontFTGetKerning(FACE, 1, 2, M, 0), 0u);
  EXPECT_EQ(kit_read32(M), 0u);
  // Sixteen faces, then none; close clears the record and frees the slot.
  for (u32 i = 1; i < 16; i++) ASSERT_EQ(cellFontFTOpenFontMemory(0, FONT_MEM, 16, 0, FACE + 32 * i), 0u);
  EXPECT_EQ(cellFontFTOpenFontMemory(0, FONT_MEM, 16, 0, M), FONTFT_ERROR_NO_SLOT);
  ASSERT_EQ(cellFontFTCloseFont(FACE + 32 * 3), 0u);
  for (u32 i = 0; i < 7; i++) EXPECT_EQ(kit_read32(FACE + 32 * 3 + 4 * i), 0u);
  EXPECT_EQ(cellFontFTCloseFont(0), FONTFT_ERROR_INVALID);
  // M now reads as a face record naming slot 16, one past the last of the sixteen.
  kit_write32(M, 16);
  EXPECT_EQ(cellFontFTSetFontSize(M, 1), FONTFT_ERROR_INVALID);
  ASSERT_EQ(cellFontFTOpenFontMemory(0, FONT_MEM, 16, 0, M), 0u);
  // Slot 3 is the one closed above and the only free one.
  EXPECT_EQ(kit_read32(M), 3u);
  EXPECT_EQ(kit_read32(M + 4), 2u);
  ASSERT_EQ(cellFontFTEnd(), 0u);
  EXPECT_EQ(cellFontFTCloseFont(FACE), FONTFT_ERROR_UNINITIALIZED);
  // A second End succeeds, unlike cellFontEnd, which answers that the library is uninitialised.
  EXPECT_EQ(cellFontFTEnd(), 0u);
}

TEST(FreeType, VersionAndLibraryHandle) {
  kit_guest_space();
  font_test_reset();
  constexpr u32 V = 0x00250000;
  ASSERT_EQ(cellFreeTypeGetVersion(V), 0u);
  // The version is written as three words in a row: 2, 4 and 12.
  EXPECT_EQ(kit_read32(V), 2u);
  EXPECT_EQ(kit_read32(V + 4), 4u);
  EXPECT_EQ(kit_read32(V + 8), 12u);
  EXPECT_EQ(cellFreeTypeGetVersion(0), FREETYPE_ERROR_NULL);
  // The address is valid, so the missing initialisation is the one reason to refuse.
  EXPECT_EQ(cellFreeTypeGetLibrary(V), FREETYPE_ERROR_UNINITIALIZED);
  ASSERT_EQ(cellFreeTypeInit(0, V + 16), 0u);
  EXPECT_EQ(kit_read32(V + 16), 1u);
  EXPECT_EQ(cellFreeTypeInit(0, 0), FREETYPE_ERROR_INITIALIZED);
  ASSERT_EQ(cellFreeTypeGetLibrary(V + 20), 0u);
  EXPECT_EQ(kit_read32(V + 20), 1u);
  EXPECT_EQ(cellFreeTypeGetLibrary(0), FREETYPE_ERROR_NULL);
  EXPECT_EQ(cellFreeTypeEnd(), 0u);
  // End drops the handle, so asking for it fails as before Init, while the repeated End below
  // still succeeds.
  EXPECT_EQ(cellFreeTypeGetLibrary(V), FREETYPE_ERROR_UNINITIALIZED);
  EXPECT_EQ(cellFreeTypeEnd(), 0u);
}

// Matches by prefix: the 8 letters of cellFont also take in the cellFontFT calls.
bool font_library(const char* name) {
  return std::strncmp(name, "cellFont", 8) == 0 || std::strncmp(name, "cellFreeType", 12) == 0;
}

// Through the dispatcher as the game calls them: every row reaches a real handler, and
// the scale's floats come from f1 and f2.
TEST(FontRows, EveryCallReachesARealHandlerAndFloatsComeFromF1F2) {
  kit_guest_space();
  font_test_reset();
  ppu_hle_reset();
  ppu_hle_init();
  ppu_hle_register_stubs();
  constexpr u32 SCRATCH = 0x00270000;
  u32 rows = 0;
  // Both streams are captured because the handlers log while they run; stderr is searched
  // afterwards for the transitional handler's message.
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  for (u32 i = 0; i < ppu_hle_count(); i++) {
    const hle_main_row& row = ppu_hle_main_row(i);
    if (!font_library(row.name)) continue;
    rows++;
    EXPECT_NE(row.handler, hle_transitional) << row.name;
    // Cleared again before each call, so no row sees what an earlier one left in this stack slot.
    kit_write64(STACK + HLE_TOC_SLOT, 0);
    // The seven arguments point at separate places 0x100 apart, so a handler that takes one as an
    // address gets guest memory to work on. The answers are ignored, as this loop checks just
    // which handler is reached.
    ppu_context c = kit_stack_context(STACK, {SCRATCH, SCRATCH + 0x100, SCRATCH + 0x200, SCRATCH + 0x300,
                                              SCRATCH + 0x400, SCRATCH + 0x500, SCRATCH + 0x600});
    ppu_hle_call(row.nid, &c);
  }
  testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("transitional handler"), std::string::npos) << err;
  EXPECT_EQ(rows, 35u);  // cellFontSetFontOpenMode is the shared stub's
  // The loop also ran the init, open and end calls in table order, so the library is reset before
  // the calls whose results count.
  font_test_reset();
  kit_write64(STACK + HLE_TOC_SLOT, 0);
  ppu_context c = kit_stack_context(STACK, {});
  ppu_hle_call(ppu_hle_nid_from_name("cellFontInit"), &c);
  ASSERT_EQ(c.gpr[3], 0u);
  // The record's address is the third argument, so it goes in the third place of the list.
  c = kit_stack_context(STACK, {0, 0, HANDLE});
  ppu_hle_call(ppu_hle_nid_from_name("cellFontOpenFontset"), &c);
  ASSERT_EQ(c.gpr[3], 0u);
  c = kit_stack_context(STACK, {HANDLE});
  // The handle is the one integer argument, and the floats travel in their own registers. The two
  // scales differ, so swapping f1 and f2 would show in the record.
  c.fpr[1] = 20.5;
  c.fpr[2] = 48.0;
  ppu_hle_call(ppu_hle_nid_from_name("cellFontSetScalePixel"), &c);
  ASSERT_EQ(c.gpr[3], 0u);
  EXPECT_FLOAT_EQ(read_float(HANDLE + 8), 20.5f);
  EXPECT_FLOAT_EQ(read_float(HANDLE + 12), 48.0f);
  font_test_reset();
  // Drops the handler table registered here, so later tests in the same process don't inherit it.
  ppu_hle_reset();
}

}  // namespace
