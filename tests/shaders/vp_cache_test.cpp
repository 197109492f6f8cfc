// Per-draw vertex shaders with the instrumented compiler: the memo (a hit computes no
// hash), the branch key, start slots, the attribute mask, the fetch variant, eviction,
// a forced 32-bit hash collision, compile failures and the pipeline pair.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "guest_kit.h"
#include "host/host.h"
#include "shaders/rsx_vp_cache.h"
#include "test_compiler.h"
#include "vp_builder.h"

using namespace vpb;

namespace {

// The callbacks that SetUp installs read and write these globals, so a test steers the fake
// renderer by assigning them. SetUp restores them before each test, except g_next_pipeline, which
// keeps counting so that no two pipelines in a run share a handle.
u64 g_frame = 1;
bool g_gpu_fetch = false;
bool g_root_signature = false;
std::vector<std::string> g_pipelines;  // names of the pipelines created
// A nonzero value makes the creation of "vpps" fail with that code; "vppsc" still succeeds.
u32 g_pipeline_result = 0;
u64 g_next_pipeline = 100;
std::vector<u64> g_released_pipelines;

// The name is recorded before the result is decided, so g_pipelines lists failed attempts too. On
// failure *pipeline is left unwritten and no handle is used up.
u32 create_pipeline(const rsx_vp_pipeline_desc& d, u64* pipeline) {
  g_pipelines.push_back(d.name);
  if (g_pipeline_result != 0 && std::strcmp(d.name, "vpps") == 0) return g_pipeline_result;
  *pipeline = g_next_pipeline++;
  return 0;
}

// A program of one MOV to o[0] from constant `constant` and v[input], then the end.
program mov_program(u32 constant, u32 input = 0) {
  // Both arguments end up in the instruction words, so each pair of values in range gives
  // different program bytes and therefore a cache entry of its own.
  program p;
  p.add(insn().vec(VADD).out(O_POS).constant(constant).input(input).src0(c()).src2(in()));
  return p.finish();
}

// Instruction 1 tests branch bit 0 with sense 0: when the bit is set it falls through to the COL0
// write, when clear it jumps to instruction 3 and skips that write.
program brb_program() {
  program p;
  p.add(insn().vec(VMOV).out(O_POS).input(0).src0(in()));
  p.add(insn().flow(SBRB).target(3).bool_bit(0, 0));
  p.add(insn().vec(VMOV).out(O_COL0).constant(1).src0(c()));
  p.add(insn().vec(VMOV).out(O_COL1).constant(2).src0(c()));
  return p.finish();
}

class VpCache : public ::testing::Test {
 protected:
  // The environment switch is set before the shader cache is reinitialised, and the renderer
  // callbacks are in place before the vertex program cache is reset, so no test starts with
  // entries or hooks of the one before.
  void SetUp() override {
    state = std::make_unique<rsx_state>();
    rsx_state_reset(state.get());
    host_env_set("RSX_NO_SHADER_DISK_CACHE", "1");  // the disk cache has tests of its own
    compiler = &test_compiler_install();
    rsx_shader_cache_test_reinit();
    g_frame = 1;
    g_gpu_fetch = false;
    g_root_signature = false;
    g_pipelines.clear();
    g_pipeline_result = 0;
    g_released_pipelines.clear();
    // Clearing the whole struct also drops the optional hooks, current_state and debug_messages,
    // which single tests install.
    g_rsx_vp_renderer = {};
    g_rsx_vp_renderer.frame_number = [] { return g_frame; };
    g_rsx_vp_renderer.gpu_fetch_enabled = [] { return g_gpu_fetch; };
    g_rsx_vp_renderer.vp_root_signature = [] { return g_root_signature; };
    g_rsx_vp_renderer.create_pipeline = create_pipeline;
    g_rsx_vp_renderer.release_pipeline = [](u64 p) { g_released_pipelines.push_back(p); };
    rsx_vp_cache_test_reset();
  }
  // The cache has to be emptied before the live blobs are counted, since its entries still hold
  // shaders until then. The second round of resets comes after the switches are unset, so the next
  // test does not inherit their effect.
  void TearDown() override {
    rsx_vp_cache_test_reset();
    EXPECT_EQ(test_compiler_live_blobs(), 0) << "every shader of the cache was released";
    g_rsx_vp_renderer = {};
    g_rsx_shader_compiler = nullptr;
    for (const char* s : {"RSX_NO_SHADER_DISK_CACHE", "VTX_ALL_ATTRS", "VP_START_OFF", "VP_W_ONE", "VP_BYPASS"})
      host_env_unset(s);
    rsx_shader_cache_test_reinit();
    rsx_vp_cache_test_reset();
  }
  // Loads a program as the method state would: words, length, the changed flag.
  void load(const program& p, u32 start_slot = 0) {
    // Words beyond the new program keep what an earlier load wrote; only the length set below
    // marks where the program stops.
    std::memcpy(state->program.words, p.words.data(), p.words.size() * 4);
    state->program.length = p.bytes();
    // This flag makes the next draw hash the program again; a successful draw sets it back to 0.
    state->program.changed = 1;
    state->shader.program_start = start_slot;
  }
  // The reset follows the change of the environment and empties the cache, so the next draw fills
  // slot 0 again and compiles even a program seen before.
  void set_switch(const char* name) {
    host_env_set(name, "1");
    rsx_vp_cache_test_reset();
  }
  std::unique_ptr<rsx_state> state;
  // Borrowed from test_compiler_install, which returns a reference; the fixture never frees it.
  test_compiler_control* compiler = nullptr;
};

}  // namespace

TEST_F(VpCache, ADrawWithAnUnchangedProgramReturnsFromTheMemoWithoutHashing) {
  load(mov_program(5));
  EXPECT_EQ(rsx_vp_shader_for_draw(state.get()), 0);
  EXPECT_EQ(g_rsx_vp_hashes, 1u);
  EXPECT_EQ(state->program.changed, 0u);
  // Moving to a new frame shows that a memo hit, though it skips the hash, still updates
  // last_used. Eviction depends on that: otherwise a program drawn in every frame would look old.
  g_frame = 2;
  EXPECT_EQ(rsx_vp_shader_for_draw(state.get()), 0);
  EXPECT_EQ(rsx_vp_shader_for_draw(state.get()), 0);
  EXPECT_EQ(g_rsx_vp_hashes, 1u);
  EXPECT_EQ(g_rsx_vs_cache[0].last_used, 2u);
  EXPECT_EQ(compiler->compiles, 1u);
  // Program memory written again (same bytes): hashed once more, found in the cache.
  state->program.changed = 1;
  EXPECT_EQ(rsx_vp_shader_for_draw(state.get()), 0);
  EXPECT_EQ(g_rsx_vp_hashes, 2u);
  EXPECT_EQ(compiler->compiles, 1u);
  EXPECT_EQ(g_rsx_vs_cache_count, 1u);
}

TEST_F(VpCache, BoolBranchProgramsAreKeyedOnTheBranchBits) {
  load(brb_program());
  state->shader.branch_bits = 0x1;
  EXPECT_EQ(rsx_vp_shader_for_draw(state.get()), 0);
  // Nothing is loaded here, so the changed flag is still 0 and the memo itself has to notice the
  // new bits. Value 0x2 leaves bit 0 clear, so BRB now jumps where 0x1 fell through.
  state->shader.branch_bits = 0x2;
  EXPECT_EQ(rsx_vp_shader_for_draw(state.get()), 1);
  EXPECT_EQ(g_rsx_vs_cache[0].branch_key, 0x1u);
  EXPECT_EQ(g_rsx_vs_cache[1].branch_key, 0x2u);
  // The program words are the same for both entries, so the branch key must be part of the stored
  // hash.
  EXPECT_NE(g_rsx_vs_cache[0].hash, g_rsx_vs_cache[1].hash);
  state->shader.branch_bits = 0x1;
  EXPECT_EQ(rsx_vp_shader_for_draw(state.get()), 0);
  // Without BRB or CLB the key is 0 and the bits do not matter.
  load(mov_program(9));
  for (u32 bits : {0u, 1u, 0x80u}) {
    state->shader.branch_bits = bits;
    EXPECT_EQ(rsx_vp_shader_for_draw(state.get()), 2) << bits;
  }
  EXPECT_EQ(g_rsx_vs_cache[2].branch_key, 0u);
  EXPECT_EQ(g_rsx_vs_cache_count, 3u);
}

TEST_F(VpCache, StartSlotsPickTheProgramAndOnePastTheLengthIsSlotZero) {
  // Builds two instructions of 16 bytes each, both able to start a program. Starting at slot 1
  // leaves 32 - 16 = 16 bytes, starting at slot 0 all 32.
  program two = mov_program(1);
  two.words.back() &= ~1u;  // no end: instruction 1 follows
  program second = mov_program(2);
  two.words.insert(two.words.end(), second.words.begin(), second.words.end());
  load(two, 1);
  EXPECT_EQ(rsx_vp_shader_for_draw(state.get()), 0);
  EXPECT_EQ(g_rsx_vs_cache[0].program_bytes, 16u);  // only instruction 1
  // Only the start slot changes, not the changed flag, so the memo has to compare the slot as
  // well.
  state->shader.program_start = 0;
  EXPECT_EQ(rsx_vp_shader_for_draw(state.get()), 1);
  EXPECT_EQ(g_rsx_vs_cache[1].program_bytes, 32u);
  state->shader.program_start = 2;  // byte 32: not below the length
  EXPECT_EQ(rsx_vp_shader_for_draw(state.get()), 1);
  set_switch("VP_START_OFF");
  // With the switch on, start slot 1 is ignored and the entry covers both instructions.
  load(two, 1);
  EXPECT_EQ(rsx_vp_shader_for_draw(state.get()), 0);
  EXPECT_EQ(g_rsx_vs_cache[0].program_bytes, 32u);
}

TEST_F(VpCache, AProgramShorterThanOneInstructionLeavesTheMemoAlone) {
  load(mov_program(1));
  // One byte less than an instruction. The draw gives up before hashing and leaves the changed
  // flag set, so the program is still treated as new once its length is valid.
  state->program.length = 15;
  EXPECT_EQ(rsx_vp_shader_for_draw(state.get()), -1);
  EXPECT_EQ(state->program.changed, 1u);
  EXPECT_EQ(g_rsx_vp_hashes, 0u);
  EXPECT_EQ(rsx_vp_shader_for_draw(nullptr), -1);
}

TEST_F(VpCache, TheAttributeMaskAndTheLowConstants) {
  struct row {
    const char* name;
    program p;
    const char* switch_name;
    // Bit n of the mask stands for attribute v[n], so reading v0 and v3 gives 1 + 8 = 0x9. The
    // value low is the expected uses_low_constants: constant 2 counts, constants 4 and 7 do not.
    u32 mask, low;
  };
  program reads_two;
  reads_two.add(insn().vec(VMOV).out(O_POS).input(0).src0(in()));
  reads_two.add(insn().vec(VMUL).out(O_COL0).input(3).constant(2).src0(c()).src1(in()));
  reads_two.finish();
  program not_simple = reads_two;
  // Bits 22 to 26 of word 1 hold the vector opcode. Only instruction 0 is altered, so the mask
  // falls back to all 16 attributes while constant 2 in instruction 1 is still found.
  not_simple.words[1] = (not_simple.words[1] & ~(31u << 22)) | (24u << 22);  // vector opcode 24 in instruction 0
  program reads_none;
  // A program without attribute reads gets the full mask 0xFFFF, not 0.
  reads_none.add(insn().vec(VMOV).out(O_POS).constant(7).src0(c()));
  reads_none.finish();
  const row rows[] = {
      {"reads v0 and v3", reads_two, nullptr, 0x9, 1},
      {"VTX_ALL_ATTRS", reads_two, "VTX_ALL_ATTRS", 0xFFFF, 1},
      {"VP_BYPASS", reads_two, "VP_BYPASS", 0xFFFF, 1},
      {"not simple", not_simple, nullptr, 0xFFFF, 1},
      {"reads no attribute", reads_none, nullptr, 0xFFFF, 0},
      {"constant 4 is not low", mov_program(4), nullptr, 0x1, 0},
  };
  for (const row& w : rows) {
    if (w.switch_name) host_env_set(w.switch_name, "1");
    rsx_vp_cache_test_reset();
    load(w.p);
    // A failed ASSERT leaves the loop before the switch is unset; TearDown unsets both switches
    // used in this table.
    ASSERT_EQ(rsx_vp_shader_for_draw(state.get()), 0) << w.name;
    EXPECT_EQ(g_rsx_vs_cache[0].attribute_mask, w.mask) << w.name;
    EXPECT_EQ(g_rsx_vs_cache[0].uses_low_constants, w.low) << w.name;
    if (w.switch_name) host_env_unset(w.switch_name);
  }
}

TEST_F(VpCache, TheFetchVariantIsBuiltOnlyWhenTheRendererFetchesOnTheGpu) {
  load(mov_program(1));
  EXPECT_EQ(rsx_vp_shader_for_draw(state.get()), 0);
  EXPECT_EQ(g_rsx_vs_cache[0].fetch_shader, 0u);
  EXPECT_EQ(compiler->names, std::vector<std::string>{"guest_vp2"});
  g_gpu_fetch = true;
  // A different program is needed to get a new entry, which is then built with the flag on; the
  // plain shader is compiled first and the fetch variant last.
  load(mov_program(2));
  EXPECT_EQ(rsx_vp_shader_for_draw(state.get()), 1);
  EXPECT_NE(g_rsx_vs_cache[1].fetch_shader, 0u);
  EXPECT_EQ(compiler->names.back(), "guest_vp_gf");
  // A failing fetch variant leaves the entry usable with its plain shader.
  compiler->fail_name = "guest_vp_gf";
  load(mov_program(3));
  testing::internal::CaptureStderr();
  EXPECT_EQ(rsx_vp_shader_for_draw(state.get()), 2);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(g_rsx_vs_cache[2].vertex_shader, 0u);
  EXPECT_EQ(g_rsx_vs_cache[2].fetch_shader, 0u);
  EXPECT_NE(err.find("[VP-GF] VS compile FAIL (hash=0x"), std::string::npos) << err;
  EXPECT_NE(err.find("): test compiler: #error"), std::string::npos) << err;
}

TEST_F(VpCache, ACompileFailureGivesNoSlot) {
  compiler->fail_name = "guest_vp2";
  load(mov_program(1));
  testing::internal::CaptureStderr();
  EXPECT_EQ(rsx_vp_shader_for_draw(state.get()), -1);
  const std::string err = testing::internal::GetCapturedStderr();
  // The message takes 48 characters with its newline, plus the terminator, so 64 bytes are enough.
  char line[64];
  std::snprintf(line, sizeof line, "[VP] per-draw VS compile FAIL (hash=0x%08X)\n",
                rsx_vp_program_hash32(reinterpret_cast<const u8*>(state->program.words), 16));
  EXPECT_NE(err.find(line), std::string::npos) << err;
  EXPECT_EQ(g_rsx_vs_cache_count, 0u);
}

TEST_F(VpCache, ProgramsOfOneHashStayApart) {
  // Two one-instruction programs whose FNV-1a 32 hashes are equal (found by search).
  program a, b;
  // The words are given directly, not through the builder. Bit 0 of the last word is set, which
  // ends each program after its single instruction.
  a.words = {0x3FDBCB83u, 0x5DAE85CCu, 0, 0x1F7Du};
  b.words = {0x2A0C59B4u, 0x34E209A6u, 0, 0x1F7Du};
  // Without this check the test would still pass if the hashes differed, and would prove nothing
  // about collisions.
  ASSERT_EQ(rsx_vp_program_hash32(reinterpret_cast<const u8*>(a.words.data()), 16),
            rsx_vp_program_hash32(reinterpret_cast<const u8*>(b.words.data()), 16));
  load(a);
  EXPECT_EQ(rsx_vp_shader_for_draw(state.get()), 0);
  load(b);
  // A lookup by hash alone would return slot 0 here and draw with the wrong shader, so the program
  // bytes have to be compared too.
  EXPECT_EQ(rsx_vp_shader_for_draw(state.get()), 1);
  EXPECT_EQ(g_rsx_vs_cache[0].hash, g_rsx_vs_cache[1].hash);
  EXPECT_EQ(compiler->compiles, 2u);
  load(a);
  EXPECT_EQ(rsx_vp_shader_for_draw(state.get()), 0);
}

TEST_F(VpCache, AFullCacheEvictsTheLeastRecentlyUsedEntry) {
  // 2,048 programs in frame 1.
  for (u32 i = 0; i < RSX_VS_CACHE_ENTRIES; ++i) {
    // The low ten bits of i choose the constant and the rest the attribute, so all programs
    // differ: i = 1500 gives constant 476 and attribute 1.
    load(mov_program(i & 1023, i >> 10));
    ASSERT_EQ(rsx_vp_shader_for_draw(state.get()), static_cast<i32>(i));
  }
  // All used in the current frame: the next new program takes slot 0.
  load(mov_program(5, 7));
  const rsx_blob old = g_rsx_vs_cache[0].vertex_shader;
  EXPECT_EQ(rsx_vp_shader_for_draw(state.get()), 0);
  EXPECT_NE(g_rsx_vs_cache[0].vertex_shader, old);
  EXPECT_EQ(g_rsx_vs_cache_count, RSX_VS_CACHE_ENTRIES);
  // In a later frame the oldest entry not used in it goes, the lowest slot on ties.
  g_frame = 9;
  // The ages are written directly: most slots 6, slots 300 and 700 both 3, slot 10 the current
  // frame 9. The lowest age is 3 and the tie goes to slot 300.
  for (u32 i = 0; i < RSX_VS_CACHE_ENTRIES; ++i) g_rsx_vs_cache[i].last_used = 6;
  g_rsx_vs_cache[700].last_used = 3;
  g_rsx_vs_cache[300].last_used = 3;
  g_rsx_vs_cache[10].last_used = 9;
  load(mov_program(6, 7));
  EXPECT_EQ(rsx_vp_shader_for_draw(state.get()), 300);
  // The memo did not keep the evicted slot: slot 300's old program is a miss again.
  load(mov_program(300 & 1023, 300 >> 10));
  const u32 before = compiler->compiles;
  EXPECT_EQ(rsx_vp_shader_for_draw(state.get()), 700);
  EXPECT_EQ(compiler->compiles, before + 1);
}

TEST_F(VpCache, ThePipelinePairIsBuiltOnceFromTheFirstDraw) {
  // The other setup leaves this false, which keeps pipeline building out of tests that count
  // compiles.
  g_root_signature = true;
  load(mov_program(1));
  testing::internal::CaptureStderr();
  EXPECT_EQ(rsx_vp_shader_for_draw(state.get()), 0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(g_rsx_vp_pipelines.ready);
  EXPECT_NE(g_rsx_vp_pipelines.vertex_shader, 0u);
  EXPECT_EQ(g_rsx_vp_pipelines.generation, 1u);
  EXPECT_EQ(g_rsx_vp_pipelines.program_length, 16u);
  EXPECT_EQ(g_pipelines, (std::vector<std::string>{"vpps", "vppsc"}));
  // One compile for the draw's own shader, then three for the pair: a shared vertex shader and one
  // shader for each pipeline.
  EXPECT_EQ(compiler->names, (std::vector<std::string>{"guest_vp2", "vp", "vpps", "vppsc"}));
  EXPECT_EQ(rsx_shader_cache_counters().compiles, 1);  // only the per-draw shader goes through the cache
  EXPECT_NE(err.find("[VP] colour pipeline ready\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[VP] pipeline ready (1 instrs)\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[VP] per-draw VS cached (hash=0x"), std::string::npos) << err;
  load(mov_program(2));
  EXPECT_EQ(rsx_vp_shader_for_draw(state.get()), 1);
  EXPECT_EQ(g_pipelines.size(), 2u);  // ready: not built again
  // The replay asks again: a new vertex shader and pair, the old pair released.
  g_rsx_vp_renderer.current_state = [] { return static_cast<const rsx_state*>(nullptr); };
  rsx_vp_pipelines_init();  // no current state: nothing
  EXPECT_EQ(g_rsx_vp_pipelines.generation, 1u);
  // The callback lambda captures nothing, but it can name a static variable. TearDown clears the
  // callback before the state it points to is destroyed.
  static const rsx_state* current;
  current = state.get();
  g_rsx_vp_renderer.current_state = [] { return current; };
  rsx_vp_pipelines_init();
  EXPECT_EQ(g_rsx_vp_pipelines.generation, 2u);
  EXPECT_EQ(g_released_pipelines.size(), 2u);
}

TEST_F(VpCache, AFailedPipelineReportsTheDevicesMessages) {
  g_root_signature = true;
  g_pipeline_result = 0x80070057;
  g_rsx_vp_renderer.debug_messages = [](void (*each)(const char*)) {
    each("first message");
    each("second message");
  };
  load(mov_program(1));
  testing::internal::CaptureStderr();
  // The draw still gets its slot: the per-draw shader does not depend on the pipeline pair.
  EXPECT_EQ(rsx_vp_shader_for_draw(state.get()), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(g_rsx_vp_pipelines.ready);
  EXPECT_NE(err.find("[VP] PSO creation FAIL (0x80070057)\n[VP][DBG] first message\n[VP][DBG] second message\n"),
            std::string::npos)
      << err;
  // Without root signature "VP" nothing is attempted.
  g_root_signature = false;
  g_pipelines.clear();
  load(mov_program(2));
  EXPECT_EQ(rsx_vp_shader_for_draw(state.get()), 1);
  EXPECT_TRUE(g_pipelines.empty());
}

TEST_F(VpCache, DiagnosticTextEditsKeepTheLength) {
  program p;
  p.add(insn().vec(VMOV, "w").out(O_POS).input(0).src0(in()));
  p.finish();
  load(p);
  ASSERT_EQ(rsx_vp_shader_for_draw(state.get()), 0);
  const std::string plain = compiler->last_source;
  ASSERT_NE(plain.find("        o[0].w = _v.w;\n"), std::string::npos) << plain;
  for (const char* name : {"VP_W_ONE", "VP_BYPASS"}) {
    // Resetting the cache is what makes the same program compile again, so last_source holds the
    // edited text.
    set_switch(name);
    load(p);
    ASSERT_EQ(rsx_vp_shader_for_draw(state.get()), 0) << name;
    const std::string edited = compiler->last_source;
    EXPECT_EQ(edited.size(), plain.size()) << name;
    if (std::strcmp(name, "VP_W_ONE") == 0) {
      // The replacement "1.0; " has a trailing space to match the five characters of "_v.w;".
      EXPECT_NE(edited.find("        o[0].w = 1.0; \n"), std::string::npos) << edited;
    } else {
      const std::string line = "Out.pos = float4(v[0].xy * 0.5, 0.5, 1.0);";
      // The original line has 75 characters and the replacement 42, so 33 spaces of padding are
      // expected. The subtraction is unsigned and relies on the replacement being the shorter one.
      const size_t plain_line = std::strlen("Out.pos = float4(_p.xyz * vp_posscale.xyz + _p.w * vp_posoffset.xyz, _p.w);");
      EXPECT_NE(edited.find("    " + line + std::string(plain_line - line.size(), ' ') + "\n"), std::string::npos) << edited;
    }
    host_env_unset(name);
  }
}
