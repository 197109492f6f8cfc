// The diagnostic switches of the fragment-program pipeline build: the edits of a
// translated text's colour-0 output (FP_ONE, FP_KILL, FP_SHOW, FP_IDCOLOR, FP_TEX,
// FP_FORCE) and FP_PICK's copy, each only for the program it names; and what a miss
// reports (HASHDBG every 200th build, PSOMISSDBG the differing key fields, CUBEKEYDBG
// each new program and cube-mask pair up to 64).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../shaders/fp_builder.h"
#include "d3d12/d3d12_constants.h"
#include "d3d12/d3d12_fp_pipeline.h"
#include "d3d12/d3d12_fp_pipeline_diag.h"
#include "d3d12/d3d12_shader_services.h"
#include "d3d12/d3d12_standin_device.h"
#include "d3d12/d3d12_state.h"
#include "gcm/gcm.h"
#include "guest_kit.h"
#include "host/host.h"
#include "shaders/rsx_fp.h"
#include "shaders/rsx_shader_cache.h"
#include "shaders/rsx_vp_cache.h"

namespace {

// Tests the diagnostic switches of the fragment-program pipeline, which are set through
// environment variables and followed by a reset of the diagnostics. The Diag tests pass shader
// text straight to d3d12_fp_text_diagnostics and compare the edited text and the printed lines.
// The MissDiag tests put a real program in guest memory and build pipelines from draw records, or
// call the miss report directly, then count the lines. Both name the program by k_word, its
// address with bit 0 set, and the last test checks that texture state reaches the pipeline key and
// the shader text.
constexpr u32 k_program = 0x320000, k_word = k_program | 1;
// TearDown unsets every name listed here. A switch used by a test but left out would stay set for
// the tests after it.
const char* const k_switches[] = {"FP_ONE", "FP_KILL",  "FP_SHOW",  "FP_IDCOLOR", "FP_TEX",     "FP_TEX_UV",
                                  "FP_TEX_FP", "FP_FORCE", "FP_PICK", "HASHDBG",    "PSOMISSDBG", "CUBEKEYDBG"};

// r0 = TEX(unit 0, tc0) x col0, as the demo's "vpquad" draws it.
std::vector<u8> textured_program() {
  fpb::program p;
  // The sample goes to r0 and the next instruction multiplies r0 by the colour, so the output
  // depends on both inputs and ends in r[0], which the edits look for.
  p.add(fpb::op(fpb::TEX).to(0).src0(fpb::in()).input_attr(fpb::TC0).tex(0));
  p.add(fpb::op(fpb::MUL).to(0).src0(fpb::r(0)).src1(fpb::in()).input_attr(fpb::COL0));
  return p.end();
}

// The translator's text of that program (one target).
std::string translated() {
  const std::vector<u8> program = textured_program();
  std::vector<u8> padded(program);
  // The program is padded with zeros to 0x100 bytes, and the translator is given the padded size
  // rather than the program's own length.
  padded.resize(0x100, 0);
  std::string text(0x10000, '\0');
  u32 constants = 0;
  const int n = rsx_fp_translate(padded.data(), static_cast<u32>(padded.size()), 0x40, 0, nullptr, nullptr, nullptr,
                                 text.data(), static_cast<u32>(text.size()), &constants);
  EXPECT_GE(n, 1);
  // The buffer is far larger than the text, so it is cut at the terminator; otherwise the
  // comparisons and finds would run over trailing zeros.
  text.resize(std::strlen(text.c_str()));
  return text;
}

// A text of two targets, in the translator's form.
const char k_two_targets[] =
    "float4 main(PSInput input) : SV_TARGET {\n"
    "    float4 r[48];\n"
    "    PSOutput _out;\n"
    "    float4 _o0 = r[0];\n    _out.t0 = (_o0 == _o0) ? _o0 : (float4)0;\n"
    "    float4 _o1 = r[2];\n    _out.t1 = (_o1 == _o1) ? _o1 : (float4)0;\n"
    "    return _out;\n}\n";

// Keeps switches from leaking between tests: each change to the environment is followed by a reset
// of the diagnostics, both here and in set.
struct Diag : ::testing::Test {
  void TearDown() override {
    for (const char* v : k_switches) host_env_unset(v);
    d3d12_fp_diag_test_reset();
  }
  // The reset comes after the write, so nothing kept from an earlier setting carries over into the
  // next edit.
  static void set(const char* name, const char* value) {
    host_env_set(name, value);
    d3d12_fp_diag_test_reset();
  }
  // The text after the edits, with what they printed.
  static std::string edited(std::string text, u32 word, std::string* log, u32 room = 0x10000) {
    // The edit works in place, so the string is first grown to the whole room. The zero fill keeps
    // the text terminated, with at least one zero even when the room is no larger than the text.
    text.resize(room > text.size() ? room : text.size() + 1, '\0');
    ::testing::internal::CaptureStdout();
    // The last argument is the instruction count; FP_PICK prints it as "2 instrs".
    d3d12_fp_text_diagnostics(text.data(), room, word, 2);
    *log = ::testing::internal::GetCapturedStdout();
    // An edit can lengthen the text, so its end is found again from the terminator.
    text.resize(std::strlen(text.c_str()));
    return text;
  }
};

TEST_F(Diag, TheEditsOfTheOutputAndWhomTheyReach) {
  const std::string text = translated();
  // The edits work by replacing this line. If the translator changed its form, the cases below
  // would fail for a reason unrelated to the switches, so the test stops here.
  ASSERT_NE(text.find("    float4 _o = r[0];"), std::string::npos) << text;
  struct row {
    const char* what;
    // The switches of the case. Program words are read as hexadecimal with or without the 0x
    // prefix: both 0x320001 and 320001 reach k_word.
    std::vector<std::pair<const char*, const char*>> env;
    // The word passed to the edit. FP_IDCOLOR derives its colour from it: 0x300001 gives the bytes
    // 174, 236, 140, which are printed as they are and written to the shader divided by 255, as
    // 0.682, 0.925, 0.549.
    u32 word;
    const char* output;  // the line that must be in the text ("" = the text unchanged)
    const char* log;     // what must be printed ("" = nothing)
  } rows[] = {
      {"FP_ONE, its program", {{"FP_ONE", "0x320001"}}, k_word, "    float4 _o = float4(1.0, 1.0, 1.0, 1.0);", ""},
      {"FP_ONE, another program", {{"FP_ONE", "320005"}}, k_word, "", ""},
      {"FP_KILL", {{"FP_KILL", "320001"}}, k_word, "    discard; float4 _o = r[0];", "[FPKILL] fp=0x320001 discards\n"},
      {"FP_KILL, another program", {{"FP_KILL", "0x1"}}, k_word, "", ""},
      {"FP_SHOW", {{"FP_SHOW", "input.col0"}}, k_word, "    float4 _o = float4((input.col0).xyz, 1.0);",
       "[FPSHOW] fp=0x320001 output replaced with input.col0\n"},
      {"FP_SHOW, FP_TEX_FP names another",
       {{"FP_SHOW", "input.col0"}, {"FP_TEX_FP", "0x330001"}}, k_word, "", ""},
      {"FP_SHOW, FP_TEX_FP names it", {{"FP_SHOW", "r[1]"}, {"FP_TEX_FP", "320001"}}, k_word,
       "    float4 _o = float4((r[1]).xyz, 1.0);", "[FPSHOW] fp=0x320001 output replaced with r[1]\n"},
      // python3: h = w * 0x9E3779B1; h ^= h >> 13; h *= 0x5BD1E995; h ^= h >> 15 (32-bit).
      {"FP_IDCOLOR", {{"FP_IDCOLOR", "1"}}, 0x300001, "    float4 _o = float4(0.682,0.925,0.549,1.0);",
       "[FPID] fp=0x300001 -> rgb(174,236,140)\n"},
      {"FP_IDCOLOR, another word", {{"FP_IDCOLOR", "1"}}, 0x01020001, "    float4 _o = float4(0.710,0.694,0.922,1.0);",
       "[FPID] fp=0x1020001 -> rgb(181,177,235)\n"},
      {"FP_TEX unit 2", {{"FP_TEX", "2"}}, k_word, "    float4 _o = rsx_tex[2].Sample(rsx_samp[2], input.tc0.xy);",
       "[FP_TEX] program 0x320001 rewritten to sample unit 2\n"},
      {"FP_TEX unit 7 is unit 0, FP_TEX_UV the centre", {{"FP_TEX", "7"}, {"FP_TEX_UV", "1"}}, k_word,
       "    float4 _o = rsx_tex[0].Sample(rsx_samp[0], float2(0.5, 0.5));",
       "[FP_TEX] program 0x320001 rewritten to sample unit 0\n"},
      {"FP_TEX, FP_TEX_FP names another", {{"FP_TEX", "1"}, {"FP_TEX_FP", "0x10"}}, k_word, "", ""},
      {"FP_FORCE", {{"FP_FORCE", "1"}}, k_word, "    float4 _o = float4(1.0, 0.0, 1.0, 1.0);", ""},
  };
  for (const row& c : rows) {
    for (const auto& [name, value] : c.env) host_env_set(name, value);
    // Must follow the loop that sets the switches, so that the case runs with its own values.
    d3d12_fp_diag_test_reset();
    std::string log;
    const std::string out = edited(text, c.word, &log);
    if (c.output[0] == 0) {
      EXPECT_EQ(out, text) << c.what;
    } else {
      EXPECT_NE(out.find(c.output), std::string::npos) << c.what << "\n" << out;
      // The four leading spaces matter: FP_KILL keeps the assignment but puts "discard; " before
      // it, so the original line with its indent is still gone.
      EXPECT_EQ(out.find("    float4 _o = r[0];"), std::string::npos) << c.what;
      // The return line must survive each edit. Its test of _o against itself fails for NaN, which
      // then becomes 0.
      EXPECT_NE(out.find("    return (_o == _o) ? _o : (float4)0;\n}\n"), std::string::npos) << c.what;
    }
    EXPECT_EQ(log, c.log) << c.what;
    // TearDown runs once after the whole table, so each row has to clear its own switches or they
    // would add to the next row's.
    for (const char* v : k_switches) host_env_unset(v);
  }
}

TEST_F(Diag, TwoTargetsAndTooLittleRoom) {
  set("FP_KILL", "0x320001");
  std::string log;
  std::string out = edited(k_two_targets, k_word, &log);
  // With two targets the discard goes before the declaration of _out, ahead of the first colour
  // assignment, which itself stays as it was.
  EXPECT_NE(out.find("    discard; PSOutput _out;\n    float4 _o0 = r[0];"), std::string::npos) << out;
  set("FP_ONE", "0x320001");
  out = edited(k_two_targets, k_word, &log);
  EXPECT_NE(out.find("    float4 _o0 = float4(1.0, 1.0, 1.0, 1.0);\n"), std::string::npos) << out;
  EXPECT_NE(out.find("    float4 _o1 = r[2];\n"), std::string::npos) << "only colour 0 is edited";

  // An edit whose result does not fit is left out, and says nothing.
  set("FP_TEX", "1");
  const std::string text = translated();
  // Eight spare bytes are too few: the sample expression for unit 1 has 44 characters where r[0]
  // has 4, so the text would grow by 40.
  out = edited(text, k_word, &log, static_cast<u32>(text.size() + 8));
  EXPECT_EQ(out, text);
  EXPECT_EQ(log, "");
  out = edited("float4 main() : SV_TARGET { return 0; }\n", k_word, &log);
  EXPECT_EQ(log, "") << "a text without the output assignment is left alone";
}

TEST_F(Diag, PickWritesItsProgramOnce) {
  // A file left by an earlier run would defeat the check below that another program writes
  // nothing.
  host_file_remove("duck_fp.hlsl");
  set("FP_PICK", "0x320001");
  std::string log;
  // FP_PICK names k_word, so this text of program 0x330001 is neither written nor reported.
  edited("text of another\n", 0x330001, &log);
  EXPECT_EQ(log, "");
  EXPECT_FALSE(host_path_exists("duck_fp.hlsl"));
  edited("first text\n", k_word, &log);
  EXPECT_EQ(log, "[DUCKFP] wrote duck_fp.hlsl (fp=0x00320001, 2 instrs)\n");
  // The same program comes again with other text. The write has been done once, so nothing is
  // printed and the file keeps the first text, as the bytes below show.
  edited("second text\n", k_word, &log);
  EXPECT_EQ(log, "");
  const std::vector<u8> bytes = kit_file_bytes("duck_fp.hlsl");
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "/* fp_addr=0x00320001, 2 instrs */first text\n");
  host_file_remove("duck_fp.hlsl");
}

struct MissDiag : Diag {
  void SetUp() override {
    kit_guest_space();
    // Set before the cache is initialised, so pipelines are built anew and do not come from files
    // of an earlier run.
    host_env_set("RSX_NO_SHADER_DISK_CACHE", "1");
    rsx_shader_cache_init();
    d3d12_standin_install({});
    d3d12_state_reset();
    d3d12_constants_test_reset();
    d3d12_fp_pipeline_test_reset();
    rsx_vp_cache_test_reset();
    d3d12_shader_services_install();
    g_d3d12.device = 1;
    g_d3d12.vp_root = 2;
    g_d3d12.scale = {1, 1};
    g_d3d12_device->create_blob(16, &g_rsx_vp_pipelines.vertex_shader);
    const std::vector<u8> p = textured_program();
    // Placed at k_program in location 1, where the records' fp_program leads the build to read it.
    kit_write_bytes(cellGcmResolveLocated(1, k_program), p.data(), static_cast<u32>(p.size()));
  }
  void TearDown() override {
    // The override replaces the base method, so the switches are unset by this explicit call. The
    // disk-cache switch is not in k_switches and needs its own line.
    Diag::TearDown();
    host_env_unset("RSX_NO_SHADER_DISK_CACHE");
    // Wipes the program's memory, since guest memory is shared with other tests.
    const std::vector<u8> zeros(0x100, 0);
    kit_write_bytes(cellGcmResolveLocated(1, k_program), zeros.data(), static_cast<u32>(zeros.size()));
    g_rsx_vp_pipelines = {};
    rsx_vp_cache_test_reset();
    d3d12_fp_pipeline_test_reset();
    d3d12_constants_test_reset();
    d3d12_state_reset();
  }
  // A minimal record for the guest-shader path. Tests vary blend_key to get distinct pipeline keys
  // from one program; bit 0 enables blending, so even values leave it off.
  static rsx_draw_record record(u32 blend_key) {
    rsx_draw_record r{};
    r.guest_shaders = 1;
    r.fp_program = k_word;
    r.shader_control = 0x40;
    r.vs_slot = -1;
    r.colour_write_mask = 0xF;
    r.blend_key = blend_key;
    return r;
  }
  static std::string built(const std::vector<rsx_draw_record>& records) {
    ::testing::internal::CaptureStdout();
    // Each record is copied because the build writes the pipeline into it, and the list is const.
    for (rsx_draw_record r : records) d3d12_fp_pipeline_for_record(r);
    return ::testing::internal::GetCapturedStdout();
  }
  static u32 lines_with(const std::string& log, const std::string& head) {
    u32 n = 0;
    // Restarts one character past each match, so every occurrence of the head is counted.
    for (size_t at = log.find(head); at != std::string::npos; at = log.find(head, at + 1)) ++n;
    return n;
  }
};

TEST_F(MissDiag, HashdbgReportsEveryTwoHundredthBuildOfAProgram) {
  set("HASHDBG", "1");
  std::vector<rsx_draw_record> records;
  for (u32 i = 0; i < 401; ++i) records.push_back(record(i << 1));  // blend disabled, each key new
  records.push_back(record(0));                                    // a hit builds nothing
  const std::string log = built(records);
  // The 401 distinct keys pass the marks 200 and 400 and stop short of 600, which gives two
  // reports.
  EXPECT_EQ(lines_with(log, "[HASHDBG]"), 2u) << log;
  EXPECT_NE(log.find("[HASHDBG] fp=0x320001 has produced 200 distinct compiles\n"), std::string::npos);
  EXPECT_NE(log.find("[HASHDBG] fp=0x320001 has produced 400 distinct compiles\n"), std::string::npos);
  set("HASHDBG", "0");
  EXPECT_EQ(lines_with(built({record(1000 << 1)}), "[HASHDBG]"), 0u);
}

TEST_F(MissDiag, PsomissdbgNamesTheFieldsThatDiffer) {
  set("PSOMISSDBG", "1");
  rsx_draw_record first = record(0), blend = record(1), targets = record(0);
  // An offset in the first extra slot raises the target count from one to two, which the report
  // calls nrt.
  targets.mrt_offsets[0] = 0x100000;  // two targets
  std::string log = built({first});
  EXPECT_EQ(log.find("[PSOMISS]"), std::string::npos) << "no entry of the program yet";
  log = built({blend, targets});
  // Both records differ from the first entry in one field each. If targets were compared with the
  // blend entry instead, its line would name blend as well.
  EXPECT_NE(log.find("[PSOMISS] fp=0x320001 differs: blend\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[PSOMISS] fp=0x320001 differs: nrt\n"), std::string::npos) << "compared with the first entry";
  std::vector<rsx_draw_record> many;
  // Starts at 2 so the keys 4, 6 and so on differ from the 0 and 1 already built. These 28 misses
  // are more than the reports left, so the cap is what ends the output.
  for (u32 i = 2; i < 30; ++i) many.push_back(record(i << 1));
  log = built(many);
  // The two lines printed for blend and targets count against the same limit, hence the
  // subtraction.
  EXPECT_EQ(lines_with(log, "[PSOMISS]"), D3D12_FP_PSOMISS_REPORTS - 2) << "twelve lines in all";
}

TEST_F(MissDiag, CubekeydbgListsEachNewPairUpToSixtyFour) {
  set("CUBEKEYDBG", "1");
  // Calls the report directly with a changing cube mask, so no pipeline has to be built for the 70
  // pairs.
  fp_pipeline_key key{};
  ::testing::internal::CaptureStdout();
  // The second round repeats the same pairs and must add no lines.
  for (u32 round = 0; round < 2; ++round)
    for (u32 mask = 0; mask < 70; ++mask) {
      key.cube_mask = mask;
      // Masks 0 to 2 go with program 0x10 and the rest with 0x20, so mask 3 is the fourth pair
      // overall: the count runs across programs.
      d3d12_fp_miss_diagnostics(key, mask < 3 ? 0x10 : 0x20);
    }
  const std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(lines_with(log, "[CUBEKEY]"), D3D12_FP_CUBEKEY_PAIRS);
  EXPECT_NE(log.find("[CUBEKEY] fp=0x10 cube_mask=0x0 (distinct pairs=1)\n"), std::string::npos);
  EXPECT_NE(log.find("[CUBEKEY] fp=0x20 cube_mask=0x3 (distinct pairs=4)\n"), std::string::npos);
  // Mask 0x3F is 63, the 64th pair and the last one listed; masks 64 to 69 find the table full.
  EXPECT_NE(log.find("[CUBEKEY] fp=0x20 cube_mask=0x3F (distinct pairs=64)\n"), std::string::npos);
}

}  // namespace

namespace {

// The gamma and sign-expand bytes of a unit reach the pipeline key and the translation:
// a texture read with gamma, or with biased-signed expansion, builds a pipeline of its own
// from another text.
TEST_F(MissDiag, TextureGammaAndSignExpandMakeTheirOwnPipelines) {
  // Builds a record that differs between calls in the address mode alone, so any difference in
  // pipeline or text comes from the gamma or sign-expand bits. The bits 0x00030303 are common to
  // all of them.
  auto textured = [](u32 address_mode) {
    rsx_draw_record r = record(0);
    bound_texture_unit& t = r.textures[0];
    t.valid = 1;
    t.format = 0x85;
    t.width = t.height = 64;
    t.remap = 0xAAE4;
    t.address_mode = address_mode | 0x00030303;
    return r;
  };
  std::vector<std::string> texts;
  std::vector<d3d12_handle> pipelines;
  // In order: neither feature, gamma on, signed expansion on. The checks after the loop rely on
  // this order and compare entries 1 and 2 with the plain entry 0.
  for (u32 address_mode : {0u, 0xFu << 20, 0x1000u}) {
    rsx_draw_record r = textured(address_mode);
    const size_t before = d3d12_standin_sources().size();
    d3d12_fp_pipeline_for_record(r);
    ASSERT_NE(r.pso, 0u) << std::hex << address_mode;
    // Exactly one new source per record shows that the key was new, and makes back() below the
    // text of this very build.
    ASSERT_EQ(d3d12_standin_sources().size(), before + 1) << "a new build";
    texts.push_back(d3d12_standin_sources().back().text);
    pipelines.push_back(r.pso);
  }
  EXPECT_NE(pipelines[1], pipelines[0]);
  EXPECT_NE(pipelines[2], pipelines[0]);
  EXPECT_NE(texts[1], texts[0]) << "the gamma read is in the text";
  EXPECT_NE(texts[2], texts[0]) << "the signed expansion is in the text";
}

}  // namespace
