// The RSX method state fed one method and data word at a time, as the walker does, with
// a recording back end: draws and their coalescing, the state pushes, immediate
// vertices, clears, releases, the transform program and constants, and every row of
// the method table against the field it names.
#include <cmath>
#include <cstring>
#include <functional>

#include "gcm/gcm_internal.h"
#include "gcm/rsx_method_internal.h"
#include "gcm_test_util.h"
#include "host/host.h"
#include "ppu/store_protocol.h"
#include "rsx_recorder.h"

namespace {

using calls = std::vector<std::string>;

// Feeds method and data pairs to the global g_rsx_state and judges them by the calls a recorder
// receives, by the fields of the record, or by guest memory. Each test starts from a reset record
// with the recorder attached, and TearDown detaches it before the fixture, and the recorder in it,
// goes away. Tests that need a switch set it first and then call rsx_method_test_reset, so that
// the new value is in force. Taking the recorded calls also empties the list, so each check sees
// what happened since the one before.
class RsxMethod : public GcmTest {
 protected:
  rsx_recorder rec;
  rsx_state& s = g_rsx_state;
  void SetUp() override {
    GcmTest::SetUp();
    rsx_method_test_reset();
    rsx_state_reset(&s);
    rsx_set_backend(&rec.ops);
  }
  void TearDown() override {
    rsx_set_backend(nullptr);
    rsx_method_test_reset();
    GcmTest::TearDown();
  }
  void m(u32 method, u32 data) { rsx_method(&s, method, data); }
  // Method data is a plain 32-bit word, so a float argument travels as its bit pattern and not as
  // a converted number.
  static u32 bits(f32 f) {
    u32 b;
    std::memcpy(&b, &f, 4);
    return b;
  }
  // A primitive whose state pushes are already taken.
  void begin(u32 prim = 5) {
    // A nonzero primitive opens it; the test closes it itself with m(0x1808, 0), which is also
    // what issues a draw still held.
    m(0x1808, prim);
    rec.take();
  }
};

TEST_F(RsxMethod, ResetGivesTheListedDefaults) {
  EXPECT_EQ(s.surface.colour_dma[0], 0xFEED0000u);
  EXPECT_EQ(s.surface.zeta_dma, 0xFEED0000u);
  EXPECT_EQ(s.surface.colour_target, 1u);
  EXPECT_EQ(s.viewport.width, 1280u);
  EXPECT_EQ(s.viewport.height, 720u);
  EXPECT_EQ(s.viewport.clip_max, 1.0f);
  EXPECT_EQ(s.scissor.width, 4096u);
  EXPECT_EQ(s.stencil.func, 0x207u);
  EXPECT_EQ(s.stencil.back_zpass, 0x1E00u);
  EXPECT_EQ(s.colour_mask.mask, 0x01010101u);
  EXPECT_EQ(s.alpha.func, 0x207u);
  EXPECT_EQ(s.shader.control, 0x40u);
  for (u32 a = 0; a < 16; a++) EXPECT_EQ(s.attrib[a][3], 1.0f) << a;
  // The seven flags are added up, so with each holding 0 or 1 a sum of 7 means that reset raised
  // them all and the first primitive pushes the whole state.
  EXPECT_EQ(s.dirty.render_target + s.dirty.viewport + s.dirty.blend + s.dirty.depth + s.dirty.stencil +
                s.dirty.textures + s.dirty.vertex_arrays,
            7u);
}

// Reset raises the group flags but marks no texture unit, so the first primitive pushes eight
// groups and binds nothing. Depth and stencil have a flag each but share one call.
TEST_F(RsxMethod, FirstBeginEndAfterResetPushesEightSlotsAndNoTexture) {
  m(0x1808, 5);
  EXPECT_EQ(rec.take(), (calls{"set_render_target", "viewport", "set_blend", "set_depth_stencil", "colour_mask",
                               "alpha_test", "set_shader", "set_vertex_attribs"}));
  // The first begin took the flags down as it pushed, so a second begin with no state write
  // between them must stay silent.
  m(0x1808, 0);
  m(0x1808, 5);  // nothing changed since
  EXPECT_TRUE(rec.take().empty());
  // Two begins and one end leave 2, so ending a primitive does not advance the serial.
  EXPECT_EQ(s.draw.serial, 2u);
}

// The writes are made out of unit order, 3 before 1, while the binds come out in ascending order
// after the state groups. The colour mask, shader and other untouched groups are not sent again.
TEST_F(RsxMethod, PushesOnlyChangedGroupsAndDirtyTextureUnitsInOrder) {
  begin();
  m(0x1808, 0);
  m(0x0310, 1);             // blend
  m(0x0A6C, 0x203);         // depth function
  m(0x1A00 + 32 * 3, 0x80001000);  // unit 3 offset (bit 31 cleared)
  // The control3 words lie apart from the 32-byte unit blocks, one word per unit from 0x1840.
  // Writing one is enough to mark its unit, which is then bound with the offset it already has,
  // here 0.
  m(0x1840 + 4 * 1, 0x100);         // unit 1 control3
  m(0x1808, 4);
  EXPECT_EQ(rec.take(), (calls{"set_blend", "set_depth_stencil", "bind_texture unit=1 offset=0x00000000",
                               "bind_texture unit=3 offset=0x00001000"}));
  // The push clears the unit's own mark; if it stayed up, the next begin would bind the unit
  // again.
  EXPECT_EQ(s.textures[3].dirty, 0u);
  m(0x0900, 0x1234);  // vertex texture units are never pushed
  m(0x1808, 0);
  m(0x1808, 4);
  EXPECT_TRUE(rec.take().empty());
  EXPECT_EQ(s.vertex_textures[0].offset, 0x1234u);
}

TEST_F(RsxMethod, WithoutBackEndNothingIsPushedAndFlagsStay) {
  // With no table there is nobody to tell, so the begin must keep the flags up. Clearing them here
  // would leave a back end attached later without the state set before it came.
  rsx_set_backend(nullptr);
  m(0x1808, 5);
  m(0x1814, 0x02000000);
  m(0x1808, 0);
  rsx_set_backend(&rec.ops);
  // Attaching a back end replays nothing by itself: neither the state nor the draw made while
  // there was none. The state waits for the next begin.
  EXPECT_TRUE(rec.take().empty());
  m(0x1808, 5);
  EXPECT_EQ(rec.take().size(), 8u);  // the flags stayed set until a table was there
}

// A data word holds the count less one in its top byte and the first vertex in the low 24 bits:
// 0x02000003 is 3 vertices from 3. It joins a held draw of 0 to 2 because it starts where that one
// ends, which makes one draw of 6.
TEST_F(RsxMethod, DrawArraysDecodesAndCoalesces) {
  struct row {
    const char* what;
    std::vector<u32> draws;  // DRAW_ARRAYS data words inside one primitive
    calls expected;
  } rows[] = {
      {"count from the top byte", {0xFF000000}, {"draw_arrays prim=5 first=0 count=256"}},
      {"contiguous merge", {0x02000000, 0x02000003}, {"draw_arrays prim=5 first=0 count=6"}},
      {"gap: two draws", {0x02000000, 0x02000004},
       {"draw_arrays prim=5 first=0 count=3", "draw_arrays prim=5 first=4 count=3"}},
      {"merged up to 0x100000", {}, {"draw_arrays prim=5 first=0 count=1048576", "draw_arrays prim=5 first=1048576 count=256"}},
  };
  // 4096 draws of 256 make exactly 0x100000 vertices, the most one merged draw may hold, so the
  // last of the 4097 starts a new draw at 1048576. The list is filled here because it is too long
  // to write out in the row.
  for (u32 i = 0; i < 4097; i++) rows[3].draws.push_back(0xFF000000 | (i * 256));  // 4097 contiguous draws of 256
  for (const row& r : rows) {
    begin();
    for (u32 d : r.draws) m(0x1814, d);
    // The end of the primitive issues whatever is still held; without it the last draw of each row
    // would be missing from the record.
    m(0x1808, 0);
    EXPECT_EQ(rec.take(), r.expected) << r.what;
  }
}

TEST_F(RsxMethod, PendingDrawIssuedByAnyOtherMethodAndByTableChange) {
  begin();
  m(0x1814, 0x02000000);
  // Nothing is recorded yet, because the draw is held back in case the next word continues it.
  EXPECT_TRUE(rec.calls.empty());
  // A held draw belongs to the state it was sent under, so a state write has to release it.
  m(0x0310, 1);  // any other method issues it
  EXPECT_EQ(rec.take(), (calls{"draw_arrays prim=5 first=0 count=3"}));
  // This continues the draw just issued, but that one is gone and can no longer grow, so a new
  // draw starts at 3.
  m(0x1814, 0x02000003);
  m(0x1824, 0x01000010);  // another kind: the arrays draw is issued, the indexed one waits
  EXPECT_EQ(rec.take(), (calls{"draw_arrays prim=5 first=3 count=3"}));
  rsx_recorder other;
  // Swapping the table while a draw is held must send it to the back end it was meant for:
  // 0x01000010 is 2 indices from 16, and it shows up in `rec`.
  rsx_set_backend(&other.ops);  // issued through the old table
  EXPECT_EQ(rec.take(), (calls{"draw_indexed prim=5 first=16 count=2"}));
  m(0x1808, 0);
  // The draw went out once, through the old table, so the end of the primitive has nothing left to
  // give the new one.
  EXPECT_TRUE(other.take().empty());
}

TEST_F(RsxMethod, DrawsOutsideBeginEndAndWithNoCoalesceGoAtOnce) {
  m(0x1814, 0x02000000);  // outside a primitive
  // Only the last call is looked at, so state pushes ahead of the draw do not matter here. The
  // primitive is 0 because none was begun.
  EXPECT_EQ(rec.take().back(), "draw_arrays prim=0 first=0 count=3");
  host_env_set("RSX_NO_COALESCE", "1");
  // The reset makes the switch just set take effect, and the recorder is put in place again after
  // it.
  rsx_method_test_reset();
  rsx_set_backend(&rec.ops);
  begin();
  m(0x1814, 0x02000000);
  m(0x1814, 0x02000003);
  // These two would merge into one draw of 6 with the switch off. Both are already recorded
  // although the primitive is still open.
  EXPECT_EQ(rec.take(), (calls{"draw_arrays prim=5 first=0 count=3", "draw_arrays prim=5 first=3 count=3"}));
  // TearDown resets the method state after this, so later tests run with merging on again.
  host_env_unset("RSX_NO_COALESCE");
}

// A vertex is emitted when the last component of attribute 0 is written, whichever form carries
// it; the other attributes only keep their value for the vertices that follow. Forms with fewer
// than four components fill the rest with y = 0, z = 0 and w = 1.
TEST_F(RsxMethod, ImmediateVerticesEmitOnAttributeZeroInsideAPrimitive) {
  const u32 one = bits(1.0f), two = bits(2.0f);
  m(0x1C00 + 12, one);  // w of attribute 0 outside a primitive: nothing
  begin(7);
  m(0x1C00 + 16 + 12, one);  // attribute 1's w: nothing
  m(0x1C00 + 0, two);        // attribute 0 x
  m(0x1C00 + 12, one);       // w: a vertex
  m(0x1500 + 8, one);        // 3F z: a vertex
  m(0x1880 + 4, one);        // 2F y: a vertex
  m(0x1E40, two);            // 1F: a vertex (x = 2, y = z = 0, w = 1)
  // The low half is x and the high half is y, both signed: 0x0003 gives 3 and 0xFFFF gives -1.
  m(0x1900, 0xFFFF0003);     // 2S: (3, -1, 0, 1)
  // The lowest byte is x, and each byte is divided by 255, so 0xFF becomes 1.
  m(0x1940, 0xFF0000FF);     // 4UB: (1, 0, 0, 1)
  m(0x1980, 0x00020001);     // 4S first word: no vertex
  m(0x1984, 0x00040003);     // second: a vertex (1, 2, 3, 4)
  m(0x0A80, 0x7FFF7FFF);     // scaled 4S first word
  // The scaled form divides by 32767: 0x7FFF gives 1 and 0x8001, which is -32767, gives -1.
  m(0x0A84, 0x80017FFF);     // second: (1, 1, 1, -1)
  m(0x1808, 0);
  // Eight vertices come from the eight completed writes to attribute 0 inside the primitive; the w
  // written before begin and the one for attribute 1 add none.
  ASSERT_EQ(rec.take(), (calls{"draw_immediate prim=7 count=8"}));
  const auto& v = rec.immediate.back();
  // A vertex is 64 floats, 16 attributes of 4 each, so vertex i begins at i * 64 with attribute 0.
  auto attr0 = [&](u32 i) { return std::vector<f32>(v.begin() + i * 64, v.begin() + i * 64 + 4); };
  EXPECT_EQ(attr0(0), (std::vector<f32>{2, 0, 0, 1}));
  EXPECT_EQ(attr0(3), (std::vector<f32>{2, 0, 0, 1}));
  EXPECT_EQ(attr0(4), (std::vector<f32>{3, -1, 0, 1}));
  EXPECT_EQ(attr0(5), (std::vector<f32>{1, 0, 0, 1}));
  EXPECT_EQ(attr0(6), (std::vector<f32>{1, 2, 3, 4}));
  EXPECT_EQ(attr0(7), (std::vector<f32>{1, 1, 1, -1}));
  // The index is vertex 1 (64), attribute 1 (4) and component w (3).
  EXPECT_EQ(v[64 + 4 + 3], 1.0f);  // attribute 1's w travels with each vertex
}

TEST_F(RsxMethod, TheVertexPast1024IsDropped) {
  begin(1);
  // Each write is a whole vertex whose x is its number, so the buffer shows which ones were kept.
  for (u32 i = 0; i < 1025; i++) m(0x1E40, bits(static_cast<f32>(i)));
  m(0x1808, 0);
  EXPECT_EQ(rec.take(), (calls{"draw_immediate prim=1 count=1024"}));
  // The last place still holds vertex 1023, so the extra one was dropped and did not overwrite it.
  EXPECT_EQ(rec.immediate.back()[1023 * 64], 1023.0f);
  begin(1);
  m(0x1808, 0);  // the buffer was emptied: no vertices, no call
  EXPECT_TRUE(rec.take().empty());
}

// With format 0x21 depth is the low 16 bits over 65535, so 0x8000 gives 0.500008. With 0x41 it is
// the top 24 bits over 0xFFFFFF, so 0x800000 gives 0.500000. Stencil is the low byte in both: 0x42
// is 66.
TEST_F(RsxMethod, ClearSurfaceConvertsDepthByFormat) {
  struct row {
    u32 format, zstencil, mask;
    const char* expected;
  } rows[] = {
      {0x21, 0x0000FFFF, 0xF3, "clear mask=0xF3 colour=0x11223344 depth=1.000000 stencil=255"},
      {0x21, 0x00008000, 0x01, "clear mask=0x1 colour=0x11223344 depth=0.500008 stencil=0"},
      {0x41, 0xFFFFFF00, 0x03, "clear mask=0x3 colour=0x11223344 depth=1.000000 stencil=0"},
      {0x41, 0x80000042, 0x02, "clear mask=0x2 colour=0x11223344 depth=0.500000 stencil=66"},
  };
  // The colour is written once and holds for all four clears, as a clear does not use it up.
  m(0x1D90, 0x11223344);
  for (const row& r : rows) {
    m(0x0208, r.format);
    m(0x1D8C, r.zstencil);
    // This write performs the clear with the values stored so far, so format, depth and stencil
    // have to come before it. The single recorded call also shows that a clear pushes no state
    // groups.
    m(0x1D94, r.mask);
    EXPECT_EQ(rec.take(), (calls{r.expected})) << std::hex << r.format << " " << r.zstencil;
  }
}

// Method 0x1D70 swaps bytes 0 and 2 of its data, turning AABBCCDD into AADDCCBB, while 0x1D74
// stores the word as it is. Both write at the offset last given to 0x1D6C.
TEST_F(RsxMethod, SemaphoreReleasesSwapRedAndBlueAndReachLabelsOrMainMemory) {
  m(0x1D6C, 0x10);
  m(0x1D70, 0xAABBCCDD);
  EXPECT_EQ(kit_read32(gcm_driver_area_base + 0x10), 0xAADDCCBBu);
  m(0x1D74, 0xAABBCCDD);
  EXPECT_EQ(kit_read32(gcm_driver_area_base + 0x10), 0xAABBCCDDu);
  // Main memory through the IO map, with the line wake on the stored word's line.
  ASSERT_EQ(cellGcmInit(GCM_MIN_COMMAND_SIZE, 0x100000, GT_IO), 0u);
  // Static, so that the hook below can write it without capturing anything.
  static u32 woken;
  woken = 0;
  host_env_set("HALYARD_RSX_RELEASE_LINE_WAKE", "1");
  rsx_method_test_reset();
  // The hook is set after the reset, which puts the wake switch into force.
  g_rsx_hooks.release_line_wake = [](u32 line) { woken = line; };
  // This handle turns releases from the label area to main memory, where the offset goes through
  // the IO map.
  m(0x01A4, 0xFEED0001);
  m(0x1D6C, 0x000000C4);
  m(0x1D70, 0x01020304);
  EXPECT_EQ(kit_read32(GT_IO + 0xC4), 0x01040302u);
  // Lines are 128 bytes, so the word at offset 0xC4 lies in the line that starts at 0x80.
  EXPECT_EQ(woken, GT_IO + 0x80);
  m(0x1D6C, 0x0FF00000);  // an unmapped IO offset writes nothing
  // Cleared so that a wake left from the release above cannot be taken for a new one.
  woken = 0;
  m(0x1D74, 5);
  EXPECT_EQ(woken, 0u);
  host_env_unset("HALYARD_RSX_RELEASE_LINE_WAKE");
}

// A notify writes a 64-byte record in the area mapped at IO address 0x0F100000: a 64-bit time
// first, then a word at byte 8 that is set to 0.
TEST_F(RsxMethod, NotifyWritesTheSlotRecordOnlyForTheNotifyHandle) {
  ASSERT_EQ(cellGcmInit(GCM_MIN_COMMAND_SIZE, 0x100000, GT_IO), 0u);
  ASSERT_EQ(cellGcmMapEaIoAddress(0x31000000, 0x0F100000, 0x100000), 0u);
  // Slot 2 gets a nonzero marker, because the notify writes 0 there and untouched memory could
  // look the same.
  kit_write32(0x31000000 + 64 * 2 + 8, 0xDEAD);
  m(0x0180, 0x66604200);  // not the handle family
  m(0x0104, 0);
  EXPECT_EQ(kit_read32(0x31000000 + 64 * 2 + 8), 0xDEADu);
  // The slot is the complement of the handle's low three bits: 5 is 101, its complement 010, so
  // slot 2, 128 bytes in.
  m(0x0180, 0x66604208 | 5);  // slot ~5 & 7 = 2
  m(0x0104, 0);
  EXPECT_EQ(kit_read32(0x31000000 + 64 * 2 + 8), 0u);
  const u64 ns = kit_read64(0x31000000 + 64 * 2);
  EXPECT_GT(ns, 0u);
  EXPECT_EQ(ns % 1000000, 0u);  // millisecond steps
}

// Slots are four words and the buffer holds 1024 of them. Loading slot 1023 leaves room for four
// words; the other four must neither be stored nor wrap round to slot 0.
TEST_F(RsxMethod, TransformProgramStoresUpToTheBufferEnd) {
  m(0x1E9C, 1023);
  for (u32 i = 0; i < 8; i++) m(0x0B80 + 4 * (i % 32), 0x100 + i);
  EXPECT_EQ(s.program.words[1023 * 4 + 3], 0x103u);
  EXPECT_EQ(s.program.words[0], 0u);  // the four dropped words went nowhere
  // Position and length count bytes: 4096 words are 16384, and dropped words do not move them past
  // the end.
  EXPECT_EQ(s.program.position, 16384u);
  EXPECT_EQ(s.program.length, 16384u);
  EXPECT_EQ(s.program.changed, 1u);
  // Taken down by hand so that the next checks show which writes raise it again: a different word
  // or start value does, an equal one does not.
  s.program.changed = 0;
  m(0x1E9C, 0);
  m(0x0B80, 0);  // the same word again: nothing changed
  EXPECT_EQ(s.program.changed, 0u);
  m(0x1EA0, 0);
  EXPECT_EQ(s.program.changed, 0u);
  m(0x1EA0, 7);
  EXPECT_EQ(s.program.changed, 1u);
  // In 32 bits this slot times 16 bytes wraps to 0, so a bounds check made after the
  // multiplication would let the word land in slot 0.
  m(0x1E9C, 0x40000000);  // a slot far past the buffer stores nothing anywhere
  m(0x0B80, 0xBAD);
  EXPECT_NE(s.program.words[0], 0xBADu);
}

// Twelve words from slot 510 cover slots 510 to 512. The last four are dropped, and the dirty
// range ends at 511 so that a reader of it stays within the table.
TEST_F(RsxMethod, ConstantsTakeLoadSlotAndDirtyRangeAndDropPast511) {
  m(0x1EFC, 510);
  for (u32 i = 0; i < 12; i++) m(0x1F00 + 4 * i, 0x3F800000 + i);  // slots 510, 511, 512 (dropped)
  EXPECT_EQ(s.constants.values[510][0], 0x3F800000u);
  EXPECT_EQ(s.constants.values[511][3], 0x3F800007u);
  EXPECT_EQ(s.constants.dirty.lowest, 510u);
  EXPECT_EQ(s.constants.dirty.highest, 511u);
  EXPECT_EQ(s.constants.dirty.valid, 1u);
  s.constants.dirty.valid = 0;  // the renderer clears it
  m(0x1EFC, 3);
  m(0x1F04, 9);
  // With valid down, the next write starts a new range at 3 to 3; widening the old one would have
  // given 3 to 511.
  EXPECT_EQ(s.constants.dirty.lowest, 3u);
  EXPECT_EQ(s.constants.dirty.highest, 3u);
  EXPECT_EQ(s.constants.values[3][1], 9u);
}

// A result of 1 means that the whole run was stored, and 0 leaves it to the caller to feed word by
// word. The words are big-endian, as in guest memory, hence be_store32.
TEST_F(RsxMethod, PrefilterTakesProgramAndConstantRunsWhole) {
  std::vector<u32> be(33);
  for (u32 i = 0; i < 33; i++) be_store32(&be[i], 0xA0 + i);
  // Slot 2 is word 8 of the program, which is where the run must begin.
  m(0x1E9C, 2);
  EXPECT_EQ(rsx_method_prefilter(&s, 0x0B80, be.data(), 32), 1);
  EXPECT_EQ(s.program.words[8], 0xA0u);
  EXPECT_EQ(s.program.words[8 + 31], 0xA0u + 31);
  EXPECT_EQ(rsx_method_prefilter(&s, 0x0B84, be.data(), 32), 0);  // passes 0x0C00
  be_store32(&be[0], 20);  // the load word of a run from 0x1EFC
  // One load word and eight constants: be[1] to be[4] fill slot 20 and be[5] to be[8] fill slot
  // 21.
  EXPECT_EQ(rsx_method_prefilter(&s, 0x1EFC, be.data(), 9), 1);
  EXPECT_EQ(s.shader.constant_load, 20u);
  EXPECT_EQ(s.constants.values[20][0], 0xA1u);
  EXPECT_EQ(s.constants.values[21][3], 0xA8u);
  // A run may start inside the window: 0x1F08 is component 2 of the slot still loaded, 20, and
  // receives be[0], which is 20 as well.
  EXPECT_EQ(rsx_method_prefilter(&s, 0x1F08, be.data(), 2), 1);  // from index 2
  EXPECT_EQ(s.constants.values[20][2], 20u);
  EXPECT_EQ(rsx_method_prefilter(&s, 0x0310, be.data(), 1), 0);
  // An empty run is refused even at a method whose runs are taken.
  EXPECT_EQ(rsx_method_prefilter(&s, 0x0B80, be.data(), 0), 0);
  begin();
  m(0x1814, 0x02000000);
  rsx_method_prefilter(&s, 0x0310, be.data(), 1);  // issues the pending draw even when refused
  EXPECT_EQ(rec.take(), (calls{"draw_arrays prim=5 first=0 count=3"}));
}

TEST_F(RsxMethod, ReferenceAndSharedValuesAndUnknownMethods) {
  m(0x0050, 0x1234);
  EXPECT_EQ(rsx_reference_value(), 0x1234u);
  rsx_method(&g_rsx_scratch_state, 0x1D6C, 0x40);  // shared by both records
  EXPECT_EQ(rsx_semaphore_offset(), 0x40u);
  // The whole record is copied, so the comparison below catches a refused method that changes even
  // one byte of it.
  const rsx_state before = s;
  EXPECT_EQ(rsx_method(&s, 0x0100, 1), -1);
  EXPECT_EQ(rsx_method(&s, 0x2000, 1), -1);
  EXPECT_EQ(std::memcmp(&before, &s, sizeof s), 0);
  // A method can be accepted with 0 without a field to check, unlike the unknown ones above, which
  // return -1.
  EXPECT_EQ(rsx_method(&s, 0x1FD8, 1), 0);
}

// Every row of the method table against the field a reader of the record expects.
TEST_F(RsxMethod, EveryTableRowStoresItsField) {
  using get = std::function<u32(const rsx_state&)>;
  struct row {
    u32 method;
    get field;
    int dirty;  // rsx_dirty_id expected
    char kind;  // 'v' value, 'b' flag, 'l' low half (high half checked by `field2`), 'f' f32
    get field2;
  };
// G reads a field as an integer, and GF returns the raw bits of a float so that it can be compared
// exactly with the data word.
#define G(expr) [](const rsx_state& s) { return static_cast<u32>(expr); }
#define GF(expr) [](const rsx_state& s) { u32 b; std::memcpy(&b, &(expr), 4); return b; }
  const row rows[] = {
      {0x018C, G(s.surface.colour_dma[1]), RSX_DIRTY_RENDER_TARGET, 'v', nullptr},
      {0x0194, G(s.surface.colour_dma[0]), RSX_DIRTY_RENDER_TARGET, 'v', nullptr},
      {0x0198, G(s.surface.zeta_dma), RSX_DIRTY_RENDER_TARGET, 'v', nullptr},
      {0x01B4, G(s.surface.colour_dma[2]), RSX_DIRTY_RENDER_TARGET, 'v', nullptr},
      {0x01B8, G(s.surface.colour_dma[3]), RSX_DIRTY_RENDER_TARGET, 'v', nullptr},
      {0x0200, G(s.surface.clip_x), RSX_DIRTY_RENDER_TARGET, 'l', G(s.surface.clip_width)},
      {0x0204, G(s.surface.clip_y), RSX_DIRTY_RENDER_TARGET, 'l', G(s.surface.clip_height)},
      {0x0208, G(s.surface.format), RSX_DIRTY_RENDER_TARGET, 'v', nullptr},
      {0x020C, G(s.surface.colour_pitch[0]), RSX_DIRTY_NONE, 'v', nullptr},
      {0x0210, G(s.surface.colour_offset[0]), RSX_DIRTY_RENDER_TARGET, 'v', nullptr},
      {0x0214, G(s.surface.zeta_offset), RSX_DIRTY_RENDER_TARGET, 'v', nullptr},
      {0x0218, G(s.surface.colour_offset[1]), RSX_DIRTY_RENDER_TARGET, 'v', nullptr},
      {0x021C, G(s.surface.colour_pitch[1]), RSX_DIRTY_NONE, 'v', nullptr},
      {0x0220, G(s.surface.colour_target), RSX_DIRTY_RENDER_TARGET, 'v', nullptr},
      {0x022C, G(s.surface.zeta_pitch), RSX_DIRTY_NONE, 'v', nullptr},
      {0x0280, G(s.surface.colour_pitch[2]), RSX_DIRTY_NONE, 'v', nullptr},
      {0x0284, G(s.surface.colour_pitch[3]), RSX_DIRTY_NONE, 'v', nullptr},
      {0x0288, G(s.surface.colour_offset[2]), RSX_DIRTY_RENDER_TARGET, 'v', nullptr},
      {0x028C, G(s.surface.colour_offset[3]), RSX_DIRTY_RENDER_TARGET, 'v', nullptr},
      {0x0304, G(s.alpha.enable), RSX_DIRTY_ALPHA, 'b', nullptr},
      {0x0308, G(s.alpha.func), RSX_DIRTY_ALPHA, 'v', nullptr},
      {0x030C, G(s.alpha.ref), RSX_DIRTY_ALPHA, 'v', nullptr},
      {0x0310, G(s.blend.enable), RSX_DIRTY_BLEND, 'b', nullptr},
      {0x0314, G(s.blend.sfactor), RSX_DIRTY_BLEND, 'v', nullptr},
      {0x0318, G(s.blend.dfactor), RSX_DIRTY_BLEND, 'v', nullptr},
      {0x031C, G(s.blend.colour), RSX_DIRTY_BLEND, 'v', nullptr},
      {0x0320, G(s.blend.equation), RSX_DIRTY_BLEND, 'v', nullptr},
      {0x0324, G(s.colour_mask.mask), RSX_DIRTY_COLOUR_MASK, 'v', nullptr},
      {0x0328, G(s.stencil.test_enable), RSX_DIRTY_STENCIL, 'b', nullptr},
      {0x032C, G(s.stencil.write_mask), RSX_DIRTY_STENCIL, 'v', nullptr},
      {0x0330, G(s.stencil.func), RSX_DIRTY_STENCIL, 'v', nullptr},
      {0x0334, G(s.stencil.ref), RSX_DIRTY_STENCIL, 'v', nullptr},
      {0x0338, G(s.stencil.func_mask), RSX_DIRTY_STENCIL, 'v', nullptr},
      {0x033C, G(s.stencil.fail), RSX_DIRTY_STENCIL, 'v', nullptr},
      {0x0340, G(s.stencil.zfail), RSX_DIRTY_STENCIL, 'v', nullptr},
      {0x0344, G(s.stencil.zpass), RSX_DIRTY_STENCIL, 'v', nullptr},
      {0x0348, G(s.stencil.two_sided), RSX_DIRTY_STENCIL, 'b', nullptr},
      {0x034C, G(s.stencil.back_write_mask), RSX_DIRTY_STENCIL, 'v', nullptr},
      {0x0350, G(s.stencil.back_func), RSX_DIRTY_STENCIL, 'v', nullptr},
      {0x0354, G(s.stencil.back_ref), RSX_DIRTY_STENCIL, 'v', nullptr},
      {0x0358, G(s.stencil.back_func_mask), RSX_DIRTY_STENCIL, 'v', nullptr},
      {0x035C, G(s.stencil.back_fail), RSX_DIRTY_STENCIL, 'v', nullptr},
      {0x0360, G(s.stencil.back_zfail), RSX_DIRTY_STENCIL, 'v', nullptr},
      {0x0364, G(s.stencil.back_zpass), RSX_DIRTY_STENCIL, 'v', nullptr},
      {0x037C, G(s.blend.colour2), RSX_DIRTY_BLEND, 'v', nullptr},
      {0x0394, GF(s.viewport.clip_min), RSX_DIRTY_NONE, 'v', nullptr},
      {0x0398, GF(s.viewport.clip_max), RSX_DIRTY_NONE, 'v', nullptr},
      {0x08C0, G(s.scissor.x), RSX_DIRTY_NONE, 'l', G(s.scissor.width)},
      {0x08C4, G(s.scissor.y), RSX_DIRTY_NONE, 'l', G(s.scissor.height)},
      {0x0A00, G(s.viewport.x), RSX_DIRTY_VIEWPORT, 'l', G(s.viewport.width)},
      {0x0A04, G(s.viewport.y), RSX_DIRTY_VIEWPORT, 'l', G(s.viewport.height)},
      {0x0A20, GF(s.viewport_offset[0]), RSX_DIRTY_NONE, 'v', nullptr},
      {0x0A2C, GF(s.viewport_offset[3]), RSX_DIRTY_NONE, 'v', nullptr},
      {0x0A30, GF(s.viewport_scale[0]), RSX_DIRTY_NONE, 'v', nullptr},
      {0x0A3C, GF(s.viewport_scale[3]), RSX_DIRTY_NONE, 'v', nullptr},
      {0x0A60, G(s.polygon_offset.point_enable), RSX_DIRTY_NONE, 'b', nullptr},
      {0x0A64, G(s.polygon_offset.line_enable), RSX_DIRTY_NONE, 'b', nullptr},
      {0x0A68, G(s.polygon_offset.fill_enable), RSX_DIRTY_NONE, 'b', nullptr},
      {0x0A6C, G(s.depth.func), RSX_DIRTY_DEPTH, 'v', nullptr},
      {0x0A70, G(s.depth.write_mask), RSX_DIRTY_DEPTH, 'b', nullptr},
      {0x0A74, G(s.depth.test_enable), RSX_DIRTY_DEPTH, 'b', nullptr},
      {0x0A78, GF(s.polygon_offset.scale_factor), RSX_DIRTY_NONE, 'f', nullptr},
      {0x0A7C, GF(s.polygon_offset.bias), RSX_DIRTY_NONE, 'f', nullptr},
      {0x1738, G(s.vertex_data.base_offset), RSX_DIRTY_VERTEX_ARRAYS, 'v', nullptr},
      {0x173C, G(s.vertex_data.base_index), RSX_DIRTY_VERTEX_ARRAYS, 'v', nullptr},
      {0x181C, G(s.draw.index_address), RSX_DIRTY_NONE, 'v', nullptr},
      {0x1820, G(s.draw.index_dma), RSX_DIRTY_NONE, 'v', nullptr},
      {0x1830, G(s.cull.face), RSX_DIRTY_NONE, 'v', nullptr},
      {0x1834, G(s.cull.front_face), RSX_DIRTY_NONE, 'v', nullptr},
      {0x183C, G(s.cull.enable), RSX_DIRTY_NONE, 'b', nullptr},
      {0x1D60, G(s.shader.control), RSX_DIRTY_SHADER, 'v', nullptr},
      {0x1D78, G(s.depth.zmin_max_control), RSX_DIRTY_DEPTH, 'v', nullptr},
      {0x1D88, G(s.shader.window), RSX_DIRTY_NONE, 'v', nullptr},
      {0x1D8C, G(s.clear.zstencil), RSX_DIRTY_NONE, 'v', nullptr},
      {0x1D90, G(s.clear.colour), RSX_DIRTY_NONE, 'v', nullptr},
      {0x1DAC, G(s.vertex_data.restart_enable), RSX_DIRTY_NONE, 'b', nullptr},
      {0x1DB0, G(s.vertex_data.restart_index), RSX_DIRTY_NONE, 'v', nullptr},
      {0x1EFC, G(s.shader.constant_load), RSX_DIRTY_NONE, 'v', nullptr},
      {0x1FC0, G(s.vertex_data.frequency_divider), RSX_DIRTY_NONE, 'v', nullptr},
      {0x1FEC, G(s.shader.packer), RSX_DIRTY_SHADER, 'v', nullptr},
      {0x1FF0, G(s.shader.input_mask), RSX_DIRTY_NONE, 'v', nullptr},
      {0x1FF4, G(s.shader.output_mask), RSX_DIRTY_NONE, 'v', nullptr},
      {0x1FF8, G(s.shader.branch_bits), RSX_DIRTY_NONE, 'v', nullptr},
  };
#undef G
#undef GF
  // Handler rows, each checked by a field it owns.
  struct handled {
    // Data that a handler takes apart is checked piece by piece. 0x00031423 holds frequency 3,
    // stride 0x14, size 2 and type 3; packed again with the enabled flag it gives 0x00140231. The
    // fragment offset loses its low two bits, and program slot 3 becomes byte 48.
    u32 method, data;
    get field;
    u32 expected;
  } handlers[] = {
      {0x08E4, 0x12345677, [](const rsx_state& s) { return s.shader.fragment_offset; }, 0x12345674},
      {0x1A00 + 32 * 15 + 4 * 7, 0xB0, [](const rsx_state& s) { return s.textures[15].border_colour; }, 0xB0},
      {0x1A04, 0x5, [](const rsx_state& s) { return s.textures[0].format; }, 0x5},
      {0x1A14, 0x6, [](const rsx_state& s) { return s.textures[0].filter; }, 0x6},
      {0x187C, 0x77, [](const rsx_state& s) { return s.textures[15].control3; }, 0x77},
      {0x0900 + 32 * 3 + 16, 0x99, [](const rsx_state& s) { return s.vertex_textures[3].control3; }, 0x99},
      {0x0900 + 20, 0x98, [](const rsx_state& s) { return s.vertex_textures[0].filter; }, 0x98},
      {0x16BC, 0x80001000, [](const rsx_state& s) { return s.arrays[15].offset; }, 0x80001000},
      {0x1744, 0x00031423, [](const rsx_state& s) { return s.arrays[1].stride << 16 | s.arrays[1].size << 8 | s.arrays[1].type << 4 | s.arrays[1].enabled; }, 0x00140231},
      {0x1744, 0x00031423, [](const rsx_state& s) { return s.arrays[1].frequency; }, 3},
      {0x1E9C, 3, [](const rsx_state& s) { return s.program.position; }, 48},
  };

  // Its two halves differ, so a swapped pair shows up, and as a float it is a finite number, so
  // the rows that turn a NaN into 0 keep it unchanged.
  const u32 value = 0x8765ABCD;
  for (const row& r : rows) {
    rsx_state_reset(&s);
    // Reset raises dirty flags, and they are lowered here so that only the one raised by the
    // method under test is found. Three of them live in their own groups outside s.dirty.
    s.dirty = {};
    s.colour_mask.dirty = s.alpha.dirty = s.shader.dirty = 0;
    const rsx_state before = s;
    ASSERT_EQ(rsx_method(&s, r.method, value), 0) << std::hex << r.method;
    u32 expect = value;
    // A flag row stores 1 for any nonzero data, not the data itself.
    if (r.kind == 'b') expect = 1;
    if (r.kind == 'l') expect = value & 0xFFFF;
    EXPECT_EQ(r.field(s), expect) << std::hex << r.method;
    if (r.kind == 'l') {
      EXPECT_EQ(r.field2(s), value >> 16) << std::hex << r.method;
    }
    // Gives 0 when no flag is up, the id when exactly one is, and 99 when there are more, so a row
    // that marks a second group fails too.
    const u32 dirty_now = [&] {
      u32 id = 0;
      for (u32 d = 1; d < RSX_DIRTY_IDS; d++) {
        u32 w;
        std::memcpy(&w, reinterpret_cast<const u8*>(&s) + k_rsx_dirty_offset[d], 4);
        if (w) id = id == 0 ? d : 99;
      }
      return id;
    }();
    EXPECT_EQ(dirty_now, static_cast<u32>(r.dirty)) << std::hex << r.method;
    if (r.kind == 'b') {
      // A flag must also go back to 0, which a row that only ever sets it would miss.
      rsx_method(&s, r.method, 0);
      EXPECT_EQ(r.field(s), 0u) << std::hex << r.method;
    }
    if (r.kind == 'f') {
      rsx_method(&s, r.method, 0x7FC00000);  // a NaN is stored as 0
      EXPECT_EQ(r.field(s), 0u) << std::hex << r.method;
    }
    // Nothing but the field, its pair and the dirty flag changed.
    s.dirty = before.dirty;
    // Flags are put back to their earlier values so that they do not count as differences below.
    s.colour_mask.dirty = s.alpha.dirty = s.shader.dirty = 0;
    u32 differing = 0;
    const u8* a = reinterpret_cast<const u8*>(&before);
    const u8* b = reinterpret_cast<const u8*>(&s);
    for (u32 i = 0; i < sizeof s; i += 4) differing += std::memcmp(a + i, b + i, 4) != 0;
    // A pair of halves may change two words and other rows one. It is an upper limit because a
    // field can end up equal to its reset value, as after the zero or NaN write.
    EXPECT_LE(differing, r.kind == 'l' ? 2u : 1u) << std::hex << r.method;
  }
  for (const handled& h : handlers) {
    rsx_state_reset(&s);
    ASSERT_EQ(rsx_method(&s, h.method, h.data), 0) << std::hex << h.method;
    EXPECT_EQ(h.field(s), h.expected) << std::hex << h.method;
  }
  // Every field row of the table is in the list above: a new row needs its line here.
  for (u32 i = 0; i < k_rsx_method_row_count; i++) {
    const rsx_method_row& t = k_rsx_method_rows[i];
    // Handler rows have their own list above and ignored rows store no field, so neither is looked
    // for in `rows`.
    if (t.kind == RSX_ROW_HANDLER || t.kind == RSX_ROW_IGNORE) continue;
    bool listed = false;
    // A table row is matched by its first method alone.
    for (const row& r : rows) listed = listed || r.method == t.first;
    EXPECT_TRUE(listed) << t.name;
  }
}

// Each family answers -1 for a method outside it and leaves the record alone, as the untouched
// blend flag shows. 0x1A00 belongs to the ordinary texture units, so both vertex families refuse
// it.
TEST_F(RsxMethod, SurfaceFamilyTakesOnlySurfaceMethods) {
  EXPECT_EQ(rsx_surface_method(&s, 0x0210, 0x100), 0);
  EXPECT_EQ(s.surface.colour_offset[0], 0x100u);
  EXPECT_EQ(rsx_surface_method(&s, 0x0310, 1), -1);
  EXPECT_EQ(s.blend.enable, 0u);
  EXPECT_EQ(rsx_texture_method(&s, 0x0310, 1), -1);
  EXPECT_EQ(rsx_vertex_texture_method(&s, 0x1A00, 1), -1);
  EXPECT_EQ(rsx_vertex_array_method(&s, 0x1A00, 1), -1);
}

}  // namespace
