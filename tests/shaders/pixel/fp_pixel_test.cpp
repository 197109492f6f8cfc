// What translated fragment programs compute: each fixture is translated, drawn as a
// full-screen triangle with a pass-through vertex text on the software Vulkan driver,
// and every pixel is compared with what a python3 evaluator of the microcode computes
// (tools/shaders/fp_eval.py), within 1/255. The patches are drawn the same way.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>

#include "../fp_builder.h"
#include "../fp_test_util.h"
#include "host/host.h"
#include "pixel_harness.h"

using namespace fpb;

namespace {

// Draws translated programs on an 8 by 8 target and compares them pixel by pixel with an
// independent evaluation of the same microcode. A case supplies a program and its textures;
// fp_translate turns the program into text, draw_text renders it, and evaluate writes program,
// textures and inputs as JSON for the Python script and parses its answer. Both sides take their
// inputs from k_inputs, once at the triangle's corners and once at the pixel centres, so the two
// calculations have to stay in step. Further tests check the comparison itself, the text patches,
// the byte target and the raw vertex fetch.
constexpr u32 k_size = 8;

// Input attribute n of a fragment program travels in ATTRn: colour 0 is index 1 and comes from a1,
// texture coordinate 0 is index 4 and comes from a4. The position takes a0.
const char k_vertex_text[] =
    "struct VSInput {\n"
    "    float4 a0 : ATTR0; float4 a1 : ATTR1; float4 a2 : ATTR2; float4 a3 : ATTR3;\n"
    "    float4 a4 : ATTR4; float4 a5 : ATTR5; float4 a6 : ATTR6; float4 a7 : ATTR7;\n"
    "    float4 a8 : ATTR8; float4 a9 : ATTR9; float4 a10 : ATTR10; float4 a11 : ATTR11;\n"
    "};\n"
    "struct VSOutput {\n"
    "    float4 position : SV_POSITION; float4 col0 : COLOR0; float4 col1 : COLOR1;\n"
    "    float4 fog : FOG;\n"
    "    float4 tc0:TEXCOORD0; float4 tc1:TEXCOORD1; float4 tc2:TEXCOORD2; float4 tc3:TEXCOORD3;\n"
    "    float4 tc4:TEXCOORD4; float4 tc5:TEXCOORD5; float4 tc6:TEXCOORD6; float4 tc7:TEXCOORD7;\n"
    "};\n"
    "VSOutput main(VSInput i) {\n"
    "    VSOutput o;\n"
    "    o.position = i.a0; o.col0 = i.a1; o.col1 = i.a2; o.fog = i.a3;\n"
    "    o.tc0 = i.a4; o.tc1 = i.a5; o.tc2 = i.a6; o.tc3 = i.a7;\n"
    "    o.tc4 = i.a8; o.tc5 = i.a9; o.tc6 = i.a10; o.tc7 = i.a11;\n"
    "    return o;\n"
    "}\n";

// Inputs as functions of the normalised device position: value = a + (x+1) dx + (y+1) dy.
struct linear_input {
  u32 index;  // input attribute index (1 col0, 2 col1, 4 tc0, 5 tc1)
  // a is the value at device position (-1, -1), and dx and dy are the change per device unit. With
  // a = 0 and dx = 0.5, tc0.x runs from 0 at the left edge to 1 at the right.
  float a[4], dx[4], dy[4];
};
const linear_input k_inputs[] = {
    {COL0, {0.2f, 0.4f, 0.6f, 0.8f}, {0, 0, 0, 0}, {0, 0, 0, 0}},
    {COL1, {0.9f, 0.1f, 0.5f, 0.3f}, {0, 0, 0, 0}, {0, 0, 0, 0}},
    {TC0, {0, 0, -0.3f, 0.8f}, {0.5f, 0, 0.25f, 0}, {0, 0.5f, 0, 0}},
    {TC0 + 1, {-0.5f, 0.25f, 0.5f, 2.0f}, {0, 0, -0.5f, 0}, {0.5f, 0, 0, 0}},
};

std::vector<float> fullscreen_vertices() {
  // This triangle covers the whole target. Interpolating a linear function between its values at
  // the corners gives the same function at each pixel, which is why input_values can use the
  // formula directly. At the corner with x = 3, tc0.x is 4 * 0.5 = 2.
  const float corners[3][2] = {{-1, -1}, {3, -1}, {-1, 3}};
  // Fifteen attributes of four floats per vertex. The position is not among them, so index 1
  // starts at float 0 and tc0, index 4, at float 12; attributes without an entry in k_inputs stay
  // 0.
  std::vector<std::vector<float>> attrs(3, std::vector<float>(60, 0.0f));
  for (u32 v = 0; v < 3; ++v)
    for (const linear_input& in : k_inputs)
      for (u32 c = 0; c < 4; ++c)
        attrs[v][(in.index - 1) * 4 + c] = in.a[c] + (corners[v][0] + 1) * in.dx[c] + (corners[v][1] + 1) * in.dy[c];
  return pixel_fullscreen_triangle(attrs);
}

// The program is a function so that listing the cases for their number and names builds no
// microcode. A texture's place in the vector is its unit, and an entry of width 0 leaves that unit
// empty.
struct pixel_case {
  const char* name;
  std::function<std::vector<u8>()> program;
  std::vector<pixel_texture> textures;
};

// The four channels follow different slopes, so swapped channels, rows or columns change the
// colour. The last texel, x = 3 and y = 1, is (240, 220, 75, 218), so no value overflows a byte.
pixel_texture small_texture(bool linear) {
  pixel_texture t;
  t.width = 4;
  t.height = 2;
  t.linear = linear;
  for (u32 y = 0; y < 2; ++y)
    for (u32 x = 0; x < 4; ++x) {
      t.rgba.push_back(u8(x * 80));
      t.rgba.push_back(u8(y * 200 + 20));
      t.rgba.push_back(u8(255 - x * 60));
      t.rgba.push_back(u8(128 + x * 30));
    }
  return t;
}

// Arithmetic over the interpolated tc0, a constant and tc1.
std::vector<u8> arith(u32 opcode) {
  program p;
  // An instruction names a single input attribute, so tc1 is first moved to r1 for the next
  // instruction to read beside tc0.
  p.add(op(MOV).to(1).input_attr(TC0 + 1).src0(in()));
  p.add(op(opcode).to(0).input_attr(TC0).src0(in()).src1(c()).src2(r(1)).constant(0.75f, -0.5f, 0.25f, 1.5f));
  return p.end();
}

// The position in this list is the test parameter, so every call must give the same order. Names
// become test names and JSON file names and therefore have to be unique and made of letters,
// digits and underscores.
std::vector<pixel_case> cases() {
  std::vector<pixel_case> v;
  v.push_back({"constant", [] {
                 program p;
                 p.add(op(MOV).to(0).src0(c()).constant(0.25f, 0.5f, 0.75f, 1));
                 return p.end();
               }, {}});
  static const std::pair<u32, const char*> ops[] = {
      {MUL, "mul"}, {ADD, "add"}, {MAD, "mad"}, {DP3, "dp3"}, {DP4, "dp4"}, {DP2, "dp2"}, {DST, "dst"},
      {MIN, "min"}, {MAX, "max"}, {SLT, "slt"}, {SGE, "sge"}, {SLE, "sle"}, {SGT, "sgt"}, {SNE, "sne"},
      {SEQ, "seq"}, {FRC, "frc"}, {FLR, "flr"}, {RSQ, "rsq"}, {EX2, "ex2"}, {LG2, "lg2"}, {LRP, "lrp"},
      {STR, "str"}, {SFL, "sfl"}, {DIV, "div"}, {RCP, "rcp"},
  };
  for (const auto& [opcode, name] : ops) {
    // A plain copy, since C++17 does not let a lambda capture a structured binding.
    u32 code = opcode;
    if (code == RCP || code == RSQ) {  // a divisor that is never 0: the constant's x
      v.push_back({name, [code] {
                     program p;
                     // At the pixel centres tc0.x lies between 0.0625 and 0.9375, so r2.x lies
                     // between 0.5625 and 1.4375, well away from 0.
                     p.add(op(ADD).to(2).input_attr(TC0).src0(in().swizzle("x")).src1(c()).constant(0.5f, 0, 0, 0));
                     p.add(op(code).to(0).src0(r(2)));
                     return p.end();
                   }, {}});
    } else {
      v.push_back({name, [code] { return arith(code); }, {}});
    }
  }
  // The rest over tc0 remapped to about 0.5-1.0 per component.
  static const std::pair<u32, const char*> more[] = {
      {COS, "cos"}, {SIN, "sin"}, {POW, "pow"}, {LIT, "lit"}, {LIF, "lif"}, {NRM, "nrm"}, {RFL, "rfl"},
      {DP2A, "dp2a"}, {DIVSQ, "divsq"},
  };
  for (const auto& [opcode, name] : more) {
    u32 code = opcode;
    v.push_back({name, [code] {
                   program p;
                   // An instruction carries one constant, so both constant operands read the same
                   // four values and the result is tc0 * 0.5 + 0.5.
                   p.add(op(MAD).to(2).input_attr(TC0).src0(in()).src1(c()).src2(c()).constant(0.5f, 0.5f, 0.5f, 0.5f));
                   // Moves y and w apart from the others: w is 0.8 * 0.5 + 0.5 + 0.3 = 1.2 at
                   // every pixel.
                   p.add(op(ADD).to(2).src0(r(2)).src1(c()).constant(0.0f, -0.1f, 0.0f, 0.3f));
                   p.add(op(MOV).to(1).input_attr(TC0 + 1).src0(in()));
                   p.add(op(code).to(0).src0(r(2)).src1(r(1)).src2(c()).constant(0.3f, 0.6f, 0.9f, 1.2f));
                   return p.end();
                 }, {}});
  }
  static const std::pair<u32, u32> packs[] = {{PK4UB, UP4UB}, {PK4B, UP4B}, {PK2US, UP2US}, {PK2H, UP2H}, {PKG, UPG}};
  static const char* const pack_names[] = {"pk4ub_up4ub", "pk4b_up4b", "pk2us_up2us", "pk2h_up2h", "pkg_upg"};
  for (u32 i = 0; i < 5; ++i) {
    u32 pk = packs[i].first, up = packs[i].second;
    v.push_back({pack_names[i], [pk, up] {
                   program p;
                   p.add(op(MAD).to(2).input_attr(TC0).src0(in()).src1(c()).src2(c()).constant(0.5f, 0.5f, 0.5f, 0.5f));
                   // Packed words stay normal floats (the top byte from w = 0.6): no bit
                   // pattern meets NaN quieting or denormal flushing on its way.
                   p.add(op(ADD).to(2).src0(r(2)).src1(c()).constant(0.01f, 0.02f, 0.03f, -0.3f));
                   // The packed word fills a single component. The unpack instruction then spreads
                   // it over r0, so an error in either half of the pair shows up in the colour.
                   p.add(op(pk).to(1, "x").src0(r(2)));
                   p.add(op(up).to(0).src0(r(1)));
                   return p.end();
                 }, {}});
  }
  v.push_back({"ddx_ddy", [] {
                 program p;
                 // tc0.x covers 0 to 1 over eight pixels, so its derivative is 0.125 per pixel.
                 // The evaluator gets the same from the neighbour inputs that pixel_inputs writes.
                 p.add(op(DDX).to(0, "xy").input_attr(TC0).src0(in()));
                 p.add(op(DDY).to(1).input_attr(TC0).src0(in().swizzle("yxzw")));
                 p.add(op(MUL).to(0, "zw").src0(r(1)).src1(c()).constant(1, 1, 4, 4));
                 return p.end();
               }, {}});
  v.push_back({"txp_txl_txb", [] {
                 program p;
                 p.add(op(TXP).to(0).tex(0).input_attr(TC0).src0(in()));
                 p.add(op(TXL).to(1).tex(0).input_attr(TC0).src0(in().swizzle("yxzw")).src1(c()).constant(0, 0, 0, 0));
                 // r5 is never written and so holds the zeros of the translated text's prologue:
                 // the bias is 0 and does not move the fetch to another level.
                 p.add(op(TXB).to(2).tex(0).input_attr(TC0 + 1).src0(in().swizzle("wxyz")).src1(r(5)));
                 p.add(op(MAD).to(0).src0(r(1)).src1(c()).src2(r(0)).constant(0.5f, 0.5f, 0.5f, 0.5f));
                 // Only w takes the third fetch, so all three fetches reach the output without
                 // another register.
                 p.add(op(ADD).to(0, "w").src0(r(0)).src1(r(2)));
                 return p.end();
               }, {small_texture(false)}});
  v.push_back({"modifiers", [] {
                 program p;
                 // Reversed and negated, tc1 gives r1.x = -2 at every pixel. The saturated add
                 // below, |tc0.x| - 2, is therefore negative and has to clamp to 0.
                 p.add(op(MOV).to(1).input_attr(TC0 + 1).src0(in().swizzle("wzyx").negate()));
                 insn sat = op(ADD).to(0, "xz").input_attr(TC0).src0(in().absolute()).src1(r(1));
                 sat.sat = true;
                 sat.scale = 1;  // * 2
                 p.add(sat);
                 // Writes the two components the saturated add left out, so each half of r0 tests
                 // its own set of modifiers.
                 insn half = op(MUL).to(0, "yw").src0(r(1).absolute().clamped(3)).src1(c()).constant(1, 3, 1, 5);
                 half.scale = 5;  // / 2
                 p.add(half);
                 return p.end();
               }, {}});
  v.push_back({"colour_inputs", [] {
                 program p;
                 p.add(op(MAD).to(0).input_attr(COL0).src0(in().swizzle("zyxw")).src1(c()).src2(r(0)).constant(0.5f, 1, 1, 1));
                 // The first instruction leaves (0.3, 0.4, 0.2, 0.8) in r0, as its addend is still
                 // zero. Here x becomes 0.9 - 0.3 = 0.6 and y becomes 0.1 - 0.4 = -0.3, which the
                 // float target keeps as a negative number.
                 p.add(op(ADD).to(0, "xy").input_attr(COL1).src0(in()).src1(r(0).negate()));
                 return p.end();
               }, {}});
  v.push_back({"tex_point", [] {
                 program p;
                 p.add(op(TEX).to(0).tex(0).input_attr(TC0).src0(in()));
                 return p.end();
               }, {small_texture(false)}});
  v.push_back({"tex_linear", [] {
                 program p;
                 // Unit 2 is used so that a mix-up of unit numbers shows; the two empty textures
                 // in front put the real one at index 2.
                 p.add(op(TEX).to(0).tex(2).input_attr(TC0).src0(in()));
                 return p.end();
               }, {pixel_texture{}, pixel_texture{}, small_texture(true)}});
  v.push_back({"if_else_on_condition", [] {
                 program p;
                 // Writes only the condition register: cc0.x and cc0.y are tc0 minus 0.5, so their
                 // signs split the target into halves each way.
                 p.add(op(ADD).cc_only(0).input_attr(TC0).src0(in()).src1(c()).constant(-0.5f, -0.5f, 0, 0));
                 u32 at = p.begin_if(EXEC_GT, "x");
                 p.add(op(MOV).to(0).src0(c()).constant(1, 0, 0, 1));
                 p.else_here(at);
                 p.add(op(MOV).to(0).src0(c()).constant(0, 0, 1, 1));
                 p.end_here(at);
                 // Runs after the branches and overwrites only y where tc0.y is below 0.5. The
                 // bottom right pixel takes the first branch and ends as (1, 0.0625, 0, 1).
                 p.add(op(MOV).to(0, "y").input_attr(TC0).src0(in().swizzle("y")).exec_if(EXEC_LT, "yyyy"));
                 return p.end();
               }, {}});
  v.push_back({"loop_with_break", [] {
                 program p;
                 p.add(op(MOV).to(1).input_attr(TC0).src0(in()));
                 u32 at = p.begin_loop(0, 6, 1);
                 // r0.x grows by 0.125 each round until it exceeds tc0.x. In column 2, where tc0.x
                 // is 0.3125, the values 0.125, 0.25 and 0.375 lead to a break in round three; in
                 // column 7 the limit is 0.9375, and the six rounds end at 0.75 without a break.
                 p.add(op(ADD).to(0).src0(r(0)).src1(c()).constant(0.125f, 0.0625f, 0.1f, 0.05f));
                 p.add(op(SGT).cc_only(0).src0(r(0)).src1(r(1)));  // cc0 = r0 > tc0
                 p.flow(FLOW_BREAK, EXEC_GT, "x");
                 p.end_loop(at);
                 // Placed behind the loop so that alpha is 1 whichever way the loop was left.
                 p.add(op(MOV).to(0, "w").src0(c()).constant(1, 1, 1, 1));
                 return p.end();
               }, {}});
  v.push_back({"kil", [] {
                 program p;
                 // cc1 holds tc0.x - 0.4 and tc0.y - 0.6, and the KIL tests their signs. Remaining
                 // pixels show their own coordinates, while discarded ones come back from the
                 // evaluator as null and keep the clear colour.
                 p.add(op(ADD).cc_only(1).input_attr(TC0).src0(in()).src1(c()).constant(-0.4f, -0.6f, 0, 0));
                 p.add(op(KIL).exec_if(EXEC_LT, "xyxy", 1));
                 p.add(op(MOV).to(0).input_attr(TC0).src0(in()));
                 return p.end();
               }, {}});
  return v;
}

#ifndef VELMORA_PYTHON3
// With an empty path the program tests fail at their first assertion and are not silently left
// out.
#define VELMORA_PYTHON3 ""
#endif

std::string hex(const std::vector<u8>& bytes) {
  std::string s;
  // Two digits and the terminating zero.
  char b[3];
  for (u8 x : bytes) {
    std::snprintf(b, sizeof b, "%02x", x);
    s += b;
  }
  return s;
}

// Input values of every input at the centre of pixel (px, py); row 0 is the top.
void input_values(float px, float py, std::ostringstream& json) {
  // Pixel centres in device coordinates, with y flipped because rows count downward: pixel (0, 0)
  // is at (-0.875, 0.875). A neighbour may have px = 8, which lies outside the target at 1.125,
  // but the linear formula still holds there.
  float x = (px + 0.5f) / k_size * 2 - 1, y = 1 - (py + 0.5f) / k_size * 2;
  json << "{";
  for (size_t i = 0; i < sizeof k_inputs / sizeof k_inputs[0]; ++i) {
    const linear_input& in = k_inputs[i];
    json << (i ? ", " : "") << "\"" << in.index << "\": [";
    for (u32 c = 0; c < 4; ++c) json << (c ? ", " : "") << in.a[c] + (x + 1) * in.dx[c] + (y + 1) * in.dy[c];
    json << "]";
  }
  json << "}";
}
// The pixel's inputs, and those of its right and lower neighbours (derivatives).
void pixel_inputs(u32 px, u32 py, std::ostringstream& json) {
  json << "{\"inputs\": ";
  input_values(float(px), float(py), json);
  json << ", \"right\": ";
  input_values(float(px + 1), float(py), json);
  json << ", \"below\": ";
  input_values(float(px), float(py + 1), json);
  json << "}";
}

// The evaluator's colour of every pixel (empty on failure; NaN marks a discard).
std::vector<float> evaluate(const std::vector<u8>& program, const std::vector<pixel_texture>& textures,
                            const std::string& dir, const std::string& name) {
  std::ostringstream json;
  // Nine significant digits are enough to write a float and read the identical value back.
  json.precision(9);
  json << "{\"program\": \"" << hex(program) << "\", \"textures\": {";
  bool first = true;
  for (size_t u = 0; u < textures.size(); ++u) {
    // Empty units are left out, so the comma depends on whether an entry has been written and not
    // on u.
    if (!textures[u].width) continue;
    json << (first ? "" : ", ") << "\"" << u << "\": {\"w\": " << textures[u].width << ", \"h\": " << textures[u].height
         << ", \"linear\": " << (textures[u].linear ? "true" : "false") << ", \"rgba\": [";
    for (size_t i = 0; i < textures[u].rgba.size(); ++i) json << (i ? "," : "") << int(textures[u].rgba[i]);
    json << "]}";
    first = false;
  }
  json << "}, \"pixels\": [";
  for (u32 py = 0; py < k_size; ++py)
    for (u32 px = 0; px < k_size; ++px) {
      // Pixels go out row by row from the top, the order in which expect_pixels walks the drawn
      // values.
      if (px || py) json << ", ";
      pixel_inputs(px, py, json);
    }
  json << "]}";
  std::string path = dir + "/" + name + ".json";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the script opens it.
  std::ofstream(path) << json.str();
  // Errors are sent to the same pipe, so that the script's own message can be shown when it fails.
  FILE* pipe = popen((std::string(VELMORA_PYTHON3) + " '" VELMORA_FP_EVAL "' '" + path + "' 2>&1").c_str(), "r");
  // An empty list never passes for a result, because expect_pixels first checks the number of
  // values.
  if (!pipe) return {};
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  if (pclose(pipe) != 0) {
    ADD_FAILURE() << "fp_eval.py: " << out;
    return {};
  }
  // A flat parse of the JSON list: numbers, and null for a discarded pixel.
  std::vector<float> values;
  // Brackets, commas and blanks are skipped, so the nesting of the list doesn't matter. A
  // discarded pixel is one null and becomes four NaNs, which keeps four values per pixel: [[0.5,
  // 0, 0, 1], null] gives eight.
  for (size_t i = 0; i < out.size();) {
    if (out.compare(i, 4, "null") == 0) {
      for (u32 c = 0; c < 4; ++c) values.push_back(NAN);
      i += 4;
    } else if (std::isdigit(static_cast<unsigned char>(out[i])) || out[i] == '-') {
      char* end;
      values.push_back(std::strtof(out.c_str() + i, &end));
      // strtof reports where the number stopped, and the scan goes on from there so that no digit
      // is read twice.
      i = static_cast<size_t>(end - out.c_str());
    } else {
      ++i;
    }
  }
  return values;
}

std::string work_dir() {
  const char* base = host_env_get("VELMORA_TEST_DATA");
  std::string dir = std::string(base ? base : "/tmp") + "/shaders/pixels";
  // With -p an existing directory is no error, so every test can call this again.
  std::string cmd = "mkdir -p '" + dir + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  return dir;
}

// The constant block of a translated program: its inline constants, then fp_alpha.
std::vector<float> ps_constants(const std::vector<u8>& program, const float alpha[4]) {
  static rsx_fp_constant_table table;
  int n = rsx_fp_scan_constants(program.data(), static_cast<u32>(program.size()), &table);
  std::vector<float> b1;
  for (int i = 0; i < n; ++i) b1.insert(b1.end(), table.values[i], table.values[i] + 4);
  // A program without constants still has one unused element in its buffer. Without these four
  // zeros fp_alpha would land in that element's place; with two constants it starts at float 8.
  if (n == 0) b1.resize(4, 0.0f);  // fp_constants[1]
  b1.insert(b1.end(), alpha, alpha + 4);
  return b1;
}

pixel_result draw_text(const std::string& text, const std::vector<u8>& program, const std::vector<pixel_texture>& textures,
                       const float alpha[4]) {
  pixel_draw d;
  d.vertex_hlsl = k_vertex_text;
  d.pixel_hlsl = text;
  // A float target keeps values below 0 and above 1, so they can be compared with the evaluator's
  // unclamped results.
  d.float_target = true;
  d.width = d.height = k_size;
  d.vertices = fullscreen_vertices();
  d.b1 = ps_constants(program, alpha);
  d.textures = textures;
  return pixel_harness_draw(d);
}

// The fp_alpha values for draws without an alpha test. In the alpha test's own draws the first
// value is the reference.
const float k_no_alpha[4] = {0, 0, 0, 1};

// Compares drawn pixels with expected ones (NaN: discarded, so the clear colour 0).
void expect_pixels(const pixel_result& drawn, const std::vector<float>& expected, const char* what) {
  // Stops here on a wrong size, since the loop below uses the same index for both lists.
  ASSERT_EQ(expected.size(), size_t(k_size) * k_size * 4) << what;
  u32 bad = 0;
  for (u32 i = 0; i < expected.size(); ++i) {
    float want = std::isnan(expected[i]) ? 0.0f : expected[i];
    // The absolute limit of 1/255 applies up to about 3.9. Beyond that the relative one takes
    // over, so a value of 10 may be off by 0.01.
    float tolerance = std::max(1.0f / 255, 1e-3f * std::fabs(want));
    // bad counts every mismatch, but only the first eight are printed, so a completely wrong image
    // doesn't flood the log.
    if (std::fabs(drawn.rgba[i] - want) > tolerance && bad++ < 8)
      ADD_FAILURE() << what << ": pixel (" << (i / 4) % k_size << ", " << (i / 4) / k_size << ") component " << i % 4
                    << ": drawn " << drawn.rgba[i] << ", evaluator " << want;
  }
  EXPECT_EQ(bad, 0u) << what;
}

class FpPixels : public ::testing::TestWithParam<size_t> {};

}  // namespace

TEST_P(FpPixels, TranslationComputesWhatTheProgramSays) {
  ASSERT_STRNE(VELMORA_PYTHON3, "") << "python3 was not found at configure time";
  const pixel_case c = cases()[GetParam()];
  std::vector<u8> program = c.program();
  // The default options keep the constants in the buffer, which is where ps_constants puts them
  // for the draw.
  fp_result t = fp_translate(program);
  ASSERT_GE(t.instructions, 1);
  pixel_result drawn = draw_text(t.text, program, c.textures, k_no_alpha);
  ASSERT_TRUE(drawn.ok) << drawn.error << "\n" << t.text;
  std::vector<float> expected = evaluate(program, c.textures, work_dir(), c.name);
  expect_pixels(drawn, expected, c.name);
}

// cases() already runs while the tests are being registered, once for the range and again for each
// name.
INSTANTIATE_TEST_SUITE_P(Programs, FpPixels, ::testing::Range<size_t>(0, cases().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) { return std::string(cases()[info.param].name); });

// Proves that the comparison can fail. Exchanging x and y changes both components at the 56 pixels
// off the diagonal, 112 of 256 values, so more than 32 is a cautious limit.
TEST(FpPixelChecks, AWrongSwizzleShowsAsAFailure) {
  auto make = [](const char* swizzle) {
    program p;
    p.add(op(MUL).to(0).input_attr(TC0).src0(in().swizzle(swizzle)).src1(c()).constant(1, 0.5f, 2, 1));
    return p.end();
  };
  std::vector<u8> drawn_program = make("xyzw"), evaluated_program = make("yxzw");
  fp_result t = fp_translate(drawn_program);
  pixel_result drawn = draw_text(t.text, drawn_program, {}, k_no_alpha);
  ASSERT_TRUE(drawn.ok) << drawn.error;
  std::vector<float> expected = evaluate(evaluated_program, {}, work_dir(), "wrong_swizzle");
  ASSERT_EQ(expected.size(), drawn.rgba.size());
  u32 differ = 0;
  for (size_t i = 0; i < expected.size(); ++i) differ += std::fabs(expected[i] - drawn.rgba[i]) > 1.0f / 255;
  EXPECT_GT(differ, 32u);
}

TEST(FpPixelChecks, PairingBySemanticIsChecked) {
  pixel_draw d;
  // Both structures hold the same semantics, but COLOR0 and TEXCOORD0 come in opposite order. The
  // harness must refuse the pair and name the semantic instead of drawing with the inputs
  // exchanged.
  d.vertex_hlsl = "struct O { float4 p : SV_POSITION; float4 b : TEXCOORD0; float4 a : COLOR0; };\n"
                  "O main(float4 p : ATTR0) { O o; o.p = p; o.a = p; o.b = p; return o; }\n";
  d.pixel_hlsl = "struct I { float4 p : SV_POSITION; float4 a : COLOR0; float4 b : TEXCOORD0; };\n"
                 "float4 main(I i) : SV_TARGET { return i.a + i.b; }\n";
  d.vertices = fullscreen_vertices();
  pixel_result r = pixel_harness_draw(d);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find("COLOR0"), std::string::npos) << r.error;
}

TEST(FpPixelChecks, AlphaTestKeepsExactlyThePassingPixels) {
  program p;
  p.add(op(MOV).to(0).input_attr(TC0).src0(in().swizzle("xyzx")));  // alpha = tc0.x, across the target
  std::vector<u8> program = p.end();
  fp_result t = fp_translate(program);
  // Alpha takes the values 0.0625, 0.1875 and so on up to 0.9375 across the columns. With 0.5 as
  // the reference, four columns lie below and four above it, so less and greater keep 32 pixels
  // each.
  const float alpha[4] = {0.5f, 0, 0, 1};
  pixel_result plain = draw_text(t.text, program, {}, alpha);
  ASSERT_TRUE(plain.ok) << plain.error;
  struct row { u32 func; bool (*passes)(float a, float ref); };
  // Every comparison: never, less, equal, less-equal, greater, not equal, greater-equal,
  // always. No pixel centre's alpha is exactly the reference here, so equal keeps none.
  const row rows[] = {{0x201, [](float a, float ref) { return a < ref; }},
                      {0x206, [](float a, float ref) { return a >= ref; }},
                      {0x200, [](float, float) { return false; }},
                      {0x202, [](float a, float ref) { return a == ref; }},
                      {0x203, [](float a, float ref) { return a <= ref; }},
                      {0x204, [](float a, float ref) { return a > ref; }},
                      {0x205, [](float a, float ref) { return a != ref; }},
                      {0x207, [](float, float) { return true; }}};
  for (const row& w : rows) {
    // The patch edits the text in place and can make it longer, so it gets a larger buffer; the
    // zeros after the copy end the string. A fresh copy per comparison keeps one patch from being
    // applied on top of another.
    std::vector<char> text(0x40000, 0);
    std::copy(t.text.begin(), t.text.end(), text.begin());
    // Always passing needs no patch: the text stays as it is.
    ASSERT_EQ(rsx_fp_patch_alpha_test(text.data(), static_cast<u32>(text.size()), w.func), w.func == 0x207 ? 0 : 1);
    pixel_result tested = draw_text(text.data(), program, {}, alpha);
    ASSERT_TRUE(tested.ok) << tested.error;
    u32 kept = 0;
    for (u32 i = 0; i < k_size * k_size; ++i) {
      // The expectation comes from the alpha of the unpatched draw, so this checks the patch alone
      // and not the translation.
      bool pass = w.passes(plain.rgba[i * 4 + 3], alpha[0]);
      kept += pass;
      for (u32 c = 0; c < 4; ++c)
        EXPECT_NEAR(tested.rgba[i * 4 + c], pass ? plain.rgba[i * 4 + c] : 0.0f, 1e-6) << w.func << " pixel " << i;
    }
    // Guards against a patch that discards everything. Never and equal are left out because they
    // rightly keep no pixel here.
    if (w.func != 0x200 && w.func != 0x202) {
      EXPECT_GT(kept, 0u) << w.func;
    }
  }
}

TEST(FpPixelChecks, SrgbOutputIsTheEncodingOfThePlainOutput) {
  program p;
  p.add(op(MOV).to(0).input_attr(TC0).src0(in().swizzle("xyyw")));
  std::vector<u8> program = p.end();
  fp_result t = fp_translate(program);
  pixel_result plain = draw_text(t.text, program, {}, k_no_alpha);
  ASSERT_TRUE(plain.ok) << plain.error;
  std::vector<char> text(0x40000, 0);
  std::copy(t.text.begin(), t.text.end(), text.begin());
  // A result of 1 means the text was changed; without this check an untouched text would only show
  // up as wrong colours.
  ASSERT_EQ(rsx_fp_patch_srgb_output(text.data(), static_cast<u32>(text.size())), 1);
  pixel_result srgb = draw_text(text.data(), program, {}, k_no_alpha);
  ASSERT_TRUE(srgb.ok) << srgb.error;
  for (u32 i = 0; i < k_size * k_size * 4; ++i) {
    double v = plain.rgba[i];
    // The standard sRGB curve on the three colours, with alpha left as it is. A plain value of
    // 0.0625 becomes about 0.277.
    double want = i % 4 == 3 ? v : v < 0.0031308 ? v * 12.92 : 1.055 * std::pow(std::max(v, 0.0), 1 / 2.4) - 0.055;
    if (i % 4 != 3) want = std::min(std::max(want, 0.0), 1.0);
    EXPECT_NEAR(srgb.rgba[i], want, 1.0 / 255) << "component " << i;
  }
}

TEST(FpPixelChecks, UnormTargetHoldsTheOutputAsBytes) {
  program p;
  p.add(op(MOV).to(0).src0(c()).constant(0.2f, 1.5f, -0.5f, 0.6f));
  std::vector<u8> program = p.end();
  fp_result t = fp_translate(program);
  // Filled in by hand because draw_text would select the float target. The size is left at the
  // harness's default, so the loop takes it from the result.
  pixel_draw d;
  d.vertex_hlsl = k_vertex_text;
  d.pixel_hlsl = t.text;
  d.vertices = fullscreen_vertices();
  d.b1 = ps_constants(program, k_no_alpha);
  pixel_result r = pixel_harness_draw(d);
  ASSERT_TRUE(r.ok) << r.error;
  // 0.2 * 255 = 51 and 0.6 * 255 = 153 are whole bytes, so half a byte step is tolerance enough;
  // 1.5 and -0.5 end at the limits 1 and 0.
  const float want[4] = {51 / 255.0f, 1.0f, 0.0f, 153 / 255.0f};  // clamped to the format's range
  for (u32 i = 0; i < r.width * r.height; ++i)
    for (u32 c = 0; c < 4; ++c) EXPECT_NEAR(r.rgba[i * 4 + c], want[c], 0.5f / 255) << i;
}

TEST(FpPixelChecks, FetchVariantReadsRawBytesWithDescriptors) {
  // Three vertices of a full-screen triangle; the colour comes from raw bytes at t20,
  // found through a descriptor word at b2.
  pixel_draw d;
  d.vertex_hlsl =
      "ByteAddressBuffer gf_raw : register(t20);\n"
      "cbuffer GPUVtxDesc : register(b2) { uint4 desc; };\n"
      "struct O { float4 position : SV_POSITION; float4 col0 : COLOR0; };\n"
      "O main(uint id : SV_VertexID) {\n"
      "    O o;\n"
      "    float2 c = float2(id == 1 ? 3.0 : -1.0, id == 2 ? 3.0 : -1.0);\n"
      "    o.position = float4(c, 0.0, 1.0);\n"
      "    o.col0 = asfloat(gf_raw.Load4(desc.x));\n"
      "    return o;\n"
      "}\n";
  d.pixel_hlsl = "struct I { float4 position : SV_POSITION; float4 col0 : COLOR0; };\n"
                 "float4 main(I i) : SV_TARGET { return i.col0; }\n";
  d.float_target = true;
  const float colour[4] = {0.125f, 0.5f, 0.875f, 1.0f};
  // The filler bytes differ from the colour, so a read at any other offset gives wrong values
  // instead of passing by chance.
  d.raw_bytes.resize(64, 0xEE);
  std::memcpy(&d.raw_bytes[32], colour, sizeof colour);
  // desc.x is the byte offset passed to Load4 and must match the position of the copied colour.
  d.b2 = {32, 0, 0, 0};
  // No vertex data is given; the shader makes its corners (-1, -1), (3, -1) and (-1, 3) from the
  // ids 0 to 2, so the count has to be stated.
  d.vertex_count = 3;
  pixel_result r = pixel_harness_draw(d);
  ASSERT_TRUE(r.ok) << r.error;
  for (u32 i = 0; i < r.width * r.height; ++i)
    for (u32 c = 0; c < 4; ++c) EXPECT_FLOAT_EQ(r.rgba[i * 4 + c], colour[c]) << i;
}
