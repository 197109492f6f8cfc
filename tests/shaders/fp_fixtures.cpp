// The fixture programs: the translator's edge cases, every opcode row, every fetch
// form, flow control, gamma, sign expansion and depth compares. glslang does not model
// the Windows compiler's own limits (gradient fetches inside loops, size limits): no
// fixture samples with implicit gradients inside a loop, so none depends on them.
#include "fp_fixtures.h"

using namespace fpb;

namespace {

using bytes = std::vector<u8>;

// One instruction writing r0 from r1, r2, r3, then the end.
bytes arith(u32 opcode) {
  // All three sources are set whatever the opcode reads, so one-operand opcodes carry r2 and r3 as
  // unused operands: the expected text for FRC names only r[1].
  program p;
  p.add(op(opcode).to(0).src0(r(1)).src1(r(2)).src2(r(3)));
  // end() returns a reference into p, but the return type is a value, so the bytes are copied out
  // before p is destroyed. The fixture lambdas rely on the same copy through return type
  // deduction.
  return p.end();
}

// A fetch of `unit` from tc0, then the end.
bytes fetch(u32 opcode, u32 unit, bool bx2 = false) {
  program p;
  // r1 and r2 are filled in for every form: TXL and TXB take their level or bias from r1.x, TXD
  // takes its two gradients from r1 and r2, and TEX and TXP ignore both.
  insn i = op(opcode).to(0).tex(unit).input_attr(TC0).src0(in()).src1(r(1)).src2(r(2));
  // bx2 has no chained setter, which is why the instruction is a named variable here; it has to be
  // set before add(), which encodes the words at once.
  i.bx2 = bx2;
  p.add(i);
  return p.end();
}

const char* const S0 = "(r[1]).xyzw";

// Indexed by texture unit, with the units not listed left zero. Judging by the expected text, the
// members are enable, compare function, filtering and texel coordinates: {1, 6, 1, 1} yields
// "depth >= reference", four filtered taps and a division by the texture size. These tables sit at
// namespace scope because the options refer to them rather than hold the arrays, so they must
// outlive make().
rsx_fp_depth_compare g_compare_plain[16] = {{1, 1, 0, 0}};                       // unit 0, less
rsx_fp_depth_compare g_compare_pcf_texels[16] = {{0, 0, 0, 0}, {1, 6, 1, 1}};    // unit 1
rsx_fp_depth_compare g_compare_texels[16] = {{0, 0, 0, 0}, {0, 0, 0, 0}, {1, 3, 0, 1}};  // unit 2
u8 g_gamma_unit0[16] = {0x7};
u8 g_sign_unit0[16] = {0x1F};
// Overlaps the gamma mask 0x7 on purpose: 0x0F without the three gamma bits is 0x08, the 8u that
// sign_expand_after_gamma expects.
u8 g_sign_gamma_unit0[16] = {0x0F};
u8 g_sign_unit2[16] = {0, 0, 0x0F};  // sign 0x0F with gamma 0x7 leaves only alpha

// Builds the whole list. A row is a name, a callable that assembles the bytes, the options, text
// the output must have, text it must lack, and optionally a number that matches the program's
// instruction count and a flag that only safe_div sets.
std::vector<fp_fixture> make() {
  std::vector<fp_fixture> f;
  // Default options, copied into each row that uses them. A row needing one changed field makes
  // its own copy with a lambda called on the spot, so o is never modified.
  fp_options o;

  // ---- Edge cases of the translator ----
  f.push_back({"single_mov", [] {
                 program p;
                 // in() only marks the operand as an input; which attribute it reads is a field of
                 // the instruction, so input_attr must go with it. The row also pins
                 // fp_constants[1] for a program without constants, since an HLSL array cannot
                 // have zero elements.
                 p.add(op(MOV).to(0).input_attr(COL0).src0(in()));
                 return p.end();
               }, o,
               {"    { float4 _v = (float4)((saturate(input.col0)).xyzw); r[0].xyzw = _v.xyzw; }\n",
                "float4 main(PSInput input) : SV_TARGET {\n",
                "    float4 _o = r[0];\n    return (_o == _o) ? _o : (float4)0;\n}\n",
                "cbuffer PSConstants : register(b1) {\n    float4 fp_constants[1];\n    float4 fp_alpha;\n};\n",
                "Texture2D    rsx_tex[16] : register(t0);\nSamplerState rsx_samp[16] : register(s0);\n"},
               {"PSOutput", "_rsx_wpos"}, 1});
  f.push_back({"masked_write", [] {
                 program p;
                 // The mask "xw" sets bits 0 and 3, giving 9. The swizzle "wzyx" packs selectors
                 // 3, 2, 1, 0 from the low bits up: 3 + (2 << 2) + (1 << 4) = 0x1B.
                 p.add(op(MOV).to(3, "xw").src0(r(1).swizzle("wzyx")));
                 p.add(op(MOV).to(0).src0(r(3)));
                 return p.end();
               }, o, {"r[3].xw = _v.xw; }", "((r[1]).wzyx)"}, {}, 2});
  f.push_back({"exec_none", [] {
                 program p;
                 // The expression is still expected in _v, but the assignment to r[0] must be
                 // gone, which the lacks entry checks.
                 p.add(op(MOV).to(0).src0(r(1)).exec_if(EXEC_NONE));
                 return p.end();
               }, o, {"    { float4 _v = (float4)((r[1]).xyzw);\n      /* exec_if=none: write suppressed */\n    }\n"}, {"r[0].xyzw = "}});
  f.push_back({"exec_gt_with_set_cc", [] {
                 program p;
                 // The test reads cc1 while the result goes to cc0, so mixing up the two registers
                 // shows in the text. cc0 is copied from r[2] after the conditional write: a lane
                 // that fails the test puts the old register value in cc0, not the new sum.
                 p.add(op(ADD).to(2, "xy").src0(r(1)).src1(r(2)).exec_if(EXEC_GT, "yyzw", 1).write_cc(0));
                 return p.end();
               }, o,
               {"      float4 _p = (float4)((cc1).yyzw > (float4)0.0);\n"
                "      r[2].xy = (_p.xy != 0.0) ? _v.xy : r[2].xy;\n"
                "      cc0.xy = r[2].xy;\n    }\n"}, {}});
  f.push_back({"cc_only", [] {
                 program p;
                 // cc_only() turns off the destination and turns on the condition write, so there
                 // is no register to read back and cc1 takes _v directly. The lacks entry makes
                 // sure that no predicated write to r[0] appears.
                 p.add(op(SLT).src0(r(1)).src1(r(2)).cc_only(1).exec_if(EXEC_LT));
                 p.add(op(MOV).to(0).src0(r(1)));
                 return p.end();
               }, o, {"      cc1.xyzw = _v.xyzw;\n    }\n"}, {"r[0].xyzw = (_p"}});
  f.push_back({"no_dest_without_set_cc_writes_nothing", [] {
                 program p;
                 insn i = op(ADD).src0(r(1)).src1(r(2));
                 // Set by hand because cc_only() would also set set_cc. With neither target the
                 // ADD must leave no text at all, and the MOV after it shows that translation
                 // carries on.
                 i.no_dest = true;
                 p.add(i);
                 p.add(op(MOV).to(0).src0(r(1)));
                 return p.end();
               }, o, {"r[0].xyzw = _v.xyzw; }"}, {"(r[1]).xyzw) + ("}});
  f.push_back({"scale_and_saturate", [] {
                 program p;
                 insn i = op(MOV).to(0).src0(r(1));
                 // The order matters: scale first, then saturate. With scale 6 dividing by 4, an
                 // input of 8.0 becomes 2.0 and then 1.0; saturating first would give 0.25.
                 i.sat = true;
                 i.scale = 6;
                 p.add(i);
                 return p.end();
               }, o, {"{ float4 _v = (float4)((r[1]).xyzw) / 4.0; _v = saturate(_v); r[0].xyzw = _v.xyzw; }"}, {}});
  f.push_back({"half_outputs_auto", [] {
                 program p;
                 // h4 is written before h0 to show that output order follows the register and not
                 // the program: h[0] is still _o0 and h[4] is _o1. Only two targets may be
                 // declared.
                 p.add(op(MOV).to_h(4).src0(r(1)));
                 p.add(op(MOV).to_h(0).src0(r(2)));
                 return p.end();
               }, [] { fp_options a; a.shader_control = 0xFFFFFFFFu; return a; }(),
               {"    float4 _o0 = h[0];\n", "    float4 _o1 = h[4];\n", "    float4 t1 : SV_TARGET1;\n"},
               {"SV_Depth", "t2 :"}});
  f.push_back({"depth_output_0x4E", [] {
                 program p;
                 p.add(op(MOV).to(0).src0(r(2)));
                 // Depth is read from r1.z, so only that lane is written. The _d == _d comparison
                 // is false for NaN, which then becomes 0.0 instead of reaching SV_Depth.
                 p.add(op(MOV).to(1, "z").src0(r(3)));
                 return p.end();
               }, [] { fp_options a; a.shader_control = 0x4E; return a; }(),
               {"struct PSOutput {\n    float4 t0 : SV_TARGET0;\n    float depth : SV_Depth;\n};\nPSOutput main(PSInput input) {\n",
                "    float _d = r[1].z;\n    _out.depth = (_d == _d) ? saturate(_d) : 0.0;\n    return _out;\n}\n"}, {}});
  f.push_back({"four_full_outputs", [] {
                 program p;
                 // r1 is left out because it is the register depth is read from, so the fourth
                 // target comes from r[4]. Adding the register number to TC0 gives each output its
                 // own input: r4 reads attribute 8, which is tc4.
                 for (u32 reg : {0u, 2u, 3u, 4u}) p.add(op(MOV).to(reg).src0(in()).input_attr(TC0 + reg));
                 return p.end();
               }, o, {"    float4 _o3 = r[4];\n", "    _out.t3 = (_o3 == _o3) ? _o3 : (float4)0;\n"}, {}});
  // Bit 0 of the mask makes unit 0 a cube. An HLSL texture array has a single element type, so one
  // differing unit replaces the array with sixteen separate declarations, the others staying
  // Texture2D. The samplers remain an array.
  f.push_back({"cube_mask_1", [] { return fetch(TEX, 0); },
               [] { fp_options a; a.cube_mask = 1; return a; }(),
               {"TextureCube rsx_tex0 : register(t0);\n", "Texture2D   rsx_tex1 : register(t1);\n",
                "Texture2D   rsx_tex15 : register(t15);\n", "rsx_tex0.Sample(rsx_samp[0], ((input.tc0).xyzw).xyz)"},
               {"rsx_tex[16]"}});
  // Mask 4 is bit 2, hence unit 2. A projected volume fetch divides all three coordinates by w,
  // unlike the cube form in txp_cube.
  f.push_back({"volume_mask", [] { return fetch(TXP, 2); },
               [] { fp_options a; a.volume_mask = 4; return a; }(),
               {"Texture3D   rsx_tex2 : register(t2);\n",
                "rsx_tex2.Sample(rsx_samp[2], ((input.tc0).xyzw).xyz / ((input.tc0).xyzw).w)"}, {}});
  f.push_back({"literal_constants", [] {
                 program p;
                 // The values cover a fraction, a whole number, a negative and one large enough to
                 // print with an exponent. Without the constant buffer there is no fp_alpha
                 // either, so _rsx_wpos must become the identity.
                 p.add(op(MUL).to(0).src0(c()).src1(in()).input_attr(WPOS).constant(0.5f, 2, -1.25f, 1e10f));
                 return p.end();
               }, [] { fp_options a; a.constants_in_buffer = 0; return a; }(),
               {"float4(0.5,2,-1.25,1e+10)", "#define _rsx_wpos(p) (p)\n"}, {"cbuffer", "fp_constants"}});
  f.push_back({"buffer_constants", [] {
                 program p;
                 // Each instruction carries its constant in the 16 bytes after it, so the two
                 // instructions start at offsets 0 and 32. The buffer index counts constants in
                 // program order and not byte offsets, hence 0 and 1.
                 p.add(op(MUL).to(0).src0(c()).src1(in()).input_attr(WPOS).constant(1, 2, 3, 4));
                 p.add(op(ADD).to(0).src0(r(0)).src1(c()).constant(5, 6, 7, 8));
                 return p.end();
               }, o,
               {"fp_constants[0]", "fp_constants[1]", "float4 fp_constants[2];",
                "#define _rsx_wpos(p) float4((p).x + fp_alpha.z, (fp_alpha.y != 0.0 ? fp_alpha.y - (p).y : (p).y) + fp_alpha.z, (p).z, (p).w)\n"},
               {}});
  f.push_back({"inputs_and_perspective", [] {
                 program p;
                 insn a = op(MOV).to(1).input_attr(TC0 + 8).src0(in());
                 // Requests the multiplication by inverse w for this input only; the fog input
                 // below is expected without it. The macro has two forms because the position's w
                 // may already hold the reciprocal.
                 a.persp = true;
                 p.add(a);
                 p.add(op(ADD).to(0).input_attr(FACE).src0(in()).src1(r(1)));
                 p.add(op(ADD).to(0).input_attr(FOG).src0(in()).src1(r(0)));
                 return p.end();
               }, o,
               {"((input.tc8 * _rsx_inv_w(input.position))).xyzw",
                "    float4 tc8:TEXCOORD8; float4 tc9:TEXCOORD9;\n", "    bool _rsx_front : SV_IsFrontFace;\n",
                "#ifdef RSX_FRAGCOORD_W_IS_RCP\n#define _rsx_inv_w(p) ((p).w)\n#else\n#define _rsx_inv_w(p) (1.0 / (p).w)\n#endif\n",
                "((input._rsx_front ? float4(1,1,1,1) : float4(-1,-1,-1,-1))).xyzw", "((input.fog).xyzw)"},
               {}});
  f.push_back({"operand_modifiers", [] {
                 program p;
                 // The setters only record flags, so the order of the calls has no effect:
                 // absolute value comes first, then the clamp, then the sign. With src1 at 5,
                 // clamp 2 gives 2 and the negation gives -2; the third operand is minus the
                 // absolute value although negate() is called first.
                 p.add(op(MAD).to(0).src0(r(1).absolute().clamped(4)).src1(r(2).negate().clamped(2))
                           .src2(h(3).negate().absolute()));
                 return p.end();
               }, o,
               {"(clamp(abs((r[1]).xyzw), 0.0, 1.0)) * (-(clamp((r[2]).xyzw, -2.0, 2.0))) + (-(abs((h[3]).xyzw)))"},
               {}});
  f.push_back({"clamp_selectors", [] {
                 program p;
                 p.add(op(ADD).to(0).src0(r(1).clamped(1)).src1(r(2).clamped(3)));
                 // Selector 5 is expected to leave the operand unclamped. Selector 1 above limits
                 // to 65504, the largest finite half-precision value, and selector 3 to the range
                 // -1 to 1.
                 p.add(op(ADD).to(0).src0(r(1).clamped(5)).src1(r(0)));
                 return p.end();
               }, o, {"clamp((r[1]).xyzw, -65504.0, 65504.0)", "clamp((r[2]).xyzw, -1.0, 1.0)", "((r[1]).xyzw) + ((r[0]).xyzw)"}, {}});

  // ---- Flow control ----
  f.push_back({"if_else", [] {
                 program p;
                 p.add(op(SGT).to(1).src0(in()).input_attr(COL0).src1(c()).constant(0.5f, 0.5f, 0.5f, 0.5f).write_cc(0));
                 // Opens the block with both targets empty, to be patched later. The IF sits at
                 // byte 32, after the SGT and its constant. else_here runs at byte 80 and stores
                 // 80 / 4 = 20, and end_here runs at byte 112 and stores 28. Calling either before
                 // its body is complete would move the boundary.
                 u32 at = p.begin_if(EXEC_GT, "x");
                 p.add(op(MOV).to(0).src0(c()).constant(1, 0, 0, 1));
                 p.else_here(at);
                 p.add(op(MOV).to(0).src0(c()).constant(0, 0, 1, 1));
                 p.end_here(at);
                 p.add(op(MOV).to(0, "w").src0(c()).constant(1, 1, 1, 1));
                 return p.end();
               }, o, {"    if (cc0.x > 0.0) {\n", "    } else {\n", "    }\n    { float4 _v"}, {}});
  f.push_back({"loop_counted", [] {
                 program p;
                 // The bounds share one word: end 4 << 2 is 0x10 and increment 1 << 19 is 0x80000.
                 // end_loop then stores 48 / 4 = 12, since the header takes 16 bytes and the ADD
                 // with its constant 32.
                 u32 at = p.begin_loop(0, 4, 1);
                 p.add(op(ADD).to(0).src0(r(0)).src1(c()).constant(0.125f, 0.25f, 0, 0));
                 p.end_loop(at);
                 // An increment of zero must come out as += 1, otherwise the loop would never
                 // reach its end. The condition guards entry to the loop as a whole and is not
                 // part of the for test.
                 u32 at2 = p.begin_loop(2, 9, 0, EXEC_GE);
                 p.add(op(ADD).to(1).src0(r(1)).src1(r(0)));
                 p.flow(FLOW_BREAK, EXEC_LT, "y");
                 p.end_loop(at2);
                 p.add(op(ADD).to(0).src0(r(0)).src1(r(1)));
                 return p.end();
               }, o,
               {"    if (true) [loop] for (int _l0 = 0; _l0 < 4; _l0 += 1) {\n",
                "    if (cc0.x >= 0.0) [loop] for (int _l1 = 2; _l1 < 9; _l1 += 1) {\n",
                "    if (cc0.y < 0.0) break;\n"},
               {}});
  f.push_back({"break_without_loop", [] {
                 program p;
                 // HLSL rejects a break outside a loop or switch, so it must be dropped. The count
                 // is still 2, as the dropped instruction is part of the program.
                 p.flow(FLOW_BREAK, EXEC_ALL);
                 p.add(op(MOV).to(0).src0(r(1)));
                 return p.end();
               }, o, {}, {"break"}, 2});
  f.push_back({"malformed_if", [] {
                 program p;
                 u32 at = p.begin_if(EXEC_ALL);
                 // With the IF at byte 0 this stores 4, the word offset of the MOV right after it.
                 // The else target stays zero, since end_here is not used. The MOV must then come
                 // out without an enclosing if.
                 p.set_word(at, 3, (at + 16) / 4);  // ends at the next instruction: nothing inside
                 p.add(op(MOV).to(0).src0(r(1)));
                 return p.end();
               }, o, {"    /* TODO: malformed flow-control op skipped */\n"}, {"if (true)"}});
  f.push_back({"call_return_skipped", [] {
                 program p;
                 p.flow(FLOW_CALL, EXEC_ALL);
                 p.add(op(MOV).to(0).src0(r(1)));
                 return p.end();
               }, o, {"    /* TODO: CAL/RET flow-control op skipped */\n"}, {}});
  f.push_back({"block_open_at_the_end", [] {
                 program p;
                 u32 at = p.begin_if(EXEC_EQ, "z");
                 p.add(op(MOV).to(0).src0(r(1)));
                 // 0x100 words is byte 1024, while the program is 32 bytes long, so the end is
                 // never met while walking the instructions. The closing brace must still appear
                 // before the output code.
                 p.set_word(at, 3, 0x100);  // ends past the program: closed after the last
                 // The else target equals the end, which means no else branch; the top bit is kept
                 // because flow() sets it on each flow instruction.
                 p.set_word(at, 2, 0x80000100u);
                 return p.end();
               }, o, {"    if (cc0.z == 0.0) {\n", "_v.xyzw; }\n    }\n    float4 _o"}, {}});
  f.push_back({"kil_forms", [] {
                 program p;
                 p.add(op(KIL).exec_if(EXEC_ALL));
                 // One non-zero lane is enough to discard. The swizzle "xyzx" leaves w out, so a
                 // cc1 of (0, 0, 0, 5) keeps the pixel and (0, 0, 2, 0) drops it.
                 p.add(op(KIL).exec_if(EXEC_NE, "xyzx", 1));
                 p.add(op(KIL).exec_if(EXEC_NONE));
                 p.add(op(MOV).to(0).src0(r(1)));
                 return p.end();
               }, o, {"    discard;\n", "    if (any(cc1.xyzx != (float4)0)) discard;\n"}, {}});
  f.push_back({"unhandled_and_nop", [] {
                 program p;
                 // op() takes any number, so an opcode absent from the enum can be encoded. It
                 // should become a comment with the name shown as "?", and the instructions after
                 // it still count, giving 4.
                 p.add(op(0x30).to(0).src0(r(1)));
                 p.add(op(NOP));
                 p.add(op(FENCT));
                 p.add(op(MOV).to(0).src0(r(1)));
                 return p.end();
               }, o, {"    /* TODO: unhandled FP opcode 0x30 (?) words "}, {}, 4});

  // ---- Every arithmetic opcode row ----
  struct row { u32 op; const char* text; };
  // Each text is only the expression; the loop below adds the surrounding assignment. Operand
  // order is easy to get wrong in LRP: r1 is the weight, r2 the value at 1 and r3 the value at 0,
  // so r1 = 0.25, r2 = 8 and r3 = 4 give 5.
  static const row rows[] = {
      {MUL, "((r[1]).xyzw) * ((r[2]).xyzw)"},
      {ADD, "((r[1]).xyzw) + ((r[2]).xyzw)"},
      {MAD, "((r[1]).xyzw) * ((r[2]).xyzw) + ((r[3]).xyzw)"},
      {DP3, "dot(((r[1]).xyzw).xyz, ((r[2]).xyzw).xyz)"},
      {DP4, "dot(((r[1]).xyzw), ((r[2]).xyzw))"},
      {DST, "float4(1.0, ((r[1]).xyzw).y * ((r[2]).xyzw).y, ((r[1]).xyzw).z, ((r[2]).xyzw).w)"},
      {MIN, "min(((r[1]).xyzw), ((r[2]).xyzw))"},
      {MAX, "max(((r[1]).xyzw), ((r[2]).xyzw))"},
      {SLT, "(float4)(((r[1]).xyzw) <  ((r[2]).xyzw))"},
      {SGE, "(float4)(((r[1]).xyzw) >= ((r[2]).xyzw))"},
      {SLE, "(float4)(((r[1]).xyzw) <= ((r[2]).xyzw))"},
      {SGT, "(float4)(((r[1]).xyzw) >  ((r[2]).xyzw))"},
      {SNE, "(float4)(((r[1]).xyzw) != ((r[2]).xyzw))"},
      {SEQ, "(float4)(((r[1]).xyzw) == ((r[2]).xyzw))"},
      {FRC, "frac((r[1]).xyzw)"},
      {FLR, "floor((r[1]).xyzw)"},
      {PK4B, "asfloat(_rsx_pk4b((r[1]).xyzw))"},
      {UP4B, "_rsx_up4b(((r[1]).xyzw).x)"},
      {DDX, "ddx((r[1]).xyzw)"},
      {DDY, "ddy((r[1]).xyzw)"},
      {RCP, "(1.0 / ((r[1]).xyzw).x)"},
      {RSQ, "rsqrt(abs(((r[1]).xyzw).x))"},
      {EX2, "exp2(((r[1]).xyzw).x)"},
      {LG2, "log2(max(abs(((r[1]).xyzw).x), 1e-10))"},
      {LIT, "float4(1.0, max(((r[1]).xyzw).x, 0.0), (((r[1]).xyzw).x > 0.0 && ((r[1]).xyzw).y > 0.0 ? "
            "pow(((r[1]).xyzw).y, clamp(((r[1]).xyzw).w, -128.0, 128.0)) : 0.0), 1.0)"},
      {LRP, "lerp(((r[3]).xyzw), ((r[2]).xyzw), ((r[1]).xyzw))"},
      {STR, "float4(1.0, 1.0, 1.0, 1.0)"},
      {SFL, "float4(0.0, 0.0, 0.0, 0.0)"},
      {COS, "cos(((r[1]).xyzw).x)"},
      {SIN, "sin(((r[1]).xyzw).x)"},
      {PK2H, "asfloat(_rsx_pk2h((r[1]).xyzw))"},
      {UP2H, "_rsx_up2h(((r[1]).xyzw).x)"},
      {POW, "(((r[1]).xyzw).x > 0.0 ? pow(((r[1]).xyzw).x, ((r[2]).xyzw).x) : (((r[2]).xyzw).x == 0.0 ? 1.0 : 0.0))"},
      {PK4UB, "asfloat(_rsx_pk4ub((r[1]).xyzw))"},
      {UP4UB, "_rsx_up4ub(((r[1]).xyzw).x)"},
      {PK2US, "asfloat(_rsx_pk2us((r[1]).xyzw))"},
      {UP2US, "_rsx_up2us(((r[1]).xyzw).x)"},
      {PKG, "asfloat(_rsx_pk4ub(_rsx_lin2srgb((r[1]).xyzw)))"},
      {UPG, "_rsx_srgb2lin(_rsx_up4ub(((r[1]).xyzw).x))"},
      {DP2A, "(dot(((r[1]).xyzw).xy, ((r[2]).xyzw).xy) + ((r[3]).xyzw).x)"},
      {RFL, "float4(_rsx_rfl(((r[1]).xyzw).xyz, ((r[2]).xyzw).xyz), 1.0)"},
      {DP2, "dot(((r[1]).xyzw).xy, ((r[2]).xyzw).xy)"},
      {NRM, "(dot(((r[1]).xyzw).xyz, ((r[1]).xyzw).xyz) > 0.0 ? float4(normalize(((r[1]).xyzw).xyz), 1.0) : float4(0.0, 0.0, 0.0, 1.0))"},
      {DIV, "((r[1]).xyzw) / ((r[2]).xyzw).x"},
      {DIVSQ, "(abs((r[1]).xyzw) > 0.0 ? ((r[1]).xyzw) / sqrt(abs(((r[2]).xyzw).x)) : (float4)0.0)"},
      {LIF, "float4(1.0, ((r[1]).xyzw).y, ((r[1]).xyzw).y > 0.0 ? exp2(((r[1]).xyzw).w) : 0.0, 1.0)"},
  };
  static std::vector<std::string> names;
  // The fixtures take c_str() pointers into these strings, so the vector is static and must not
  // reallocate: a short string can keep its characters inside the object, and moving it would
  // leave earlier pointers dangling. The reserve covers exactly one run of make().
  names.reserve(sizeof rows / sizeof rows[0]);
  for (const row& r : rows) {
    names.push_back(std::string("opcode_") + rsx_fp_opcode_name(r.op));
    // The opcode is copied into the closure, so the callable does not depend on the loop variable.
    // Within the lambda op is that number and hides the builder function of the same name.
    fp_fixture x{names.back().c_str(), [op = r.op] { return arith(op); }, o,
                 {std::string("{ float4 _v = (float4)(") + r.text + "); r[0].xyzw = _v.xyzw; }"}, {}, 1};
    bool pack = r.op == PK4B || r.op == UP4B || r.op == PK2H || r.op == UP2H || r.op == PK4UB ||
                r.op == UP4UB || r.op == PK2US || r.op == UP2US || r.op == PKG || r.op == UPG;
    // The packing helpers come as a group, so even UP2H, which never calls _rsx_pk4ub, expects its
    // declaration. The search text includes the parameter type so that a mere call does not match.
    if (pack) x.has.push_back("uint   _rsx_pk4ub(float4 v)");
    else x.lacks.push_back("_rsx_pk4ub(float4 v)");
    // Reflects b about a, which need not be unit length: a = (0, 0, 2) and b = (1, 0, 1) give d =
    // 4, a factor of 1 and the result (-1, 0, 1). A zero a returns -b instead of dividing by zero.
    if (r.op == RFL) x.has.push_back("float3 _rsx_rfl(float3 a, float3 b) { float d = dot(a, a); return (d > 0.0) ? (2.0 * dot(a, b) / d * a - b) : -b; }\n");
    f.push_back(x);
  }
  f.push_back({"safe_div", [] {
                 program p;
                 // With the final flag set, each division is tested for a zero divisor and yields
                 // 0 instead. The DIV below uses a perspective input as divisor so that the
                 // inverse-w macro is covered too.
                 p.add(op(RCP).to(1).src0(r(1)));
                 insn persp = op(DIV).to(0).src0(r(2)).src1(in()).input_attr(TC0);
                 persp.persp = true;
                 p.add(persp);
                 return p.end();
               }, o,
               {"((r[1]).xyzw).x != 0.0 ? 1.0 / ((r[1]).xyzw).x : 0.0)",
                "(((((input.tc0 * _rsx_inv_w(input.position))).xyzw).x != 0.0 ? ((r[2]).xyzw) / (((input.tc0 * _rsx_inv_w(input.position))).xyzw).x : (float4)0.0)",
                "#define _rsx_inv_w(p) ((p).w != 0.0 ? (1.0 / (p).w) : 0.0)\n"},
               {}, 2, true});

  // ---- Every fetch form ----
  fp_options cube3;
  // Bit 3, so unit 3 is the cube. Fetches of other units with these options check the separately
  // named textures while still using two coordinates.
  cube3.cube_mask = 8;
  fp_options vol3;
  vol3.volume_mask = 8;
  f.push_back({"tex_array", [] { return fetch(TEX, 3); }, o, {"rsx_tex[3].Sample(rsx_samp[3], ((input.tc0).xyzw).xy)"}, {}});
  f.push_back({"tex_single", [] { return fetch(TEX, 2); }, cube3, {"rsx_tex2.Sample(rsx_samp[2], ((input.tc0).xyzw).xy)"}, {}});
  f.push_back({"txp_array", [] { return fetch(TXP, 3); }, o, {"rsx_tex[3].Sample(rsx_samp[3], ((input.tc0).xyzw).xy / ((input.tc0).xyzw).w)"}, {}});
  // No division by w is expected: a cube lookup depends only on direction, and (2, 4, 6) divided
  // by a w of 2 points the same way.
  f.push_back({"txp_cube", [] { return fetch(TXP, 3); }, cube3, {"rsx_tex3.Sample(rsx_samp[3], ((input.tc0).xyzw).xyz)"}, {"/ ((input"}});
  f.push_back({"txp_single", [] { return fetch(TXP, 1); }, cube3, {"rsx_tex1.Sample(rsx_samp[1], ((input.tc0).xyzw).xy / ((input.tc0).xyzw).w)"}, {}});
  f.push_back({"txd_array", [] { return fetch(TXD, 3); }, o, {"rsx_tex[3].SampleGrad(rsx_samp[3], ((input.tc0).xyzw).xy, ((r[1]).xyzw).xy, ((r[2]).xyzw).xy)"}, {}});
  // The gradients must have as many components as the coordinate, so the cube form takes xyz from
  // r1 and r2 where the 2D forms take xy.
  f.push_back({"txd_cube", [] { return fetch(TXD, 3); }, cube3, {"rsx_tex3.SampleGrad(rsx_samp[3], ((input.tc0).xyzw).xyz, ((r[1]).xyzw).xyz, ((r[2]).xyzw).xyz)"}, {}});
  f.push_back({"txd_single", [] { return fetch(TXD, 0); }, vol3, {"rsx_tex0.SampleGrad(rsx_samp[0], ((input.tc0).xyzw).xy, ((r[1]).xyzw).xy, ((r[2]).xyzw).xy)"}, {}});
  f.push_back({"txl_array", [] { return fetch(TXL, 5); }, o, {"rsx_tex[5].SampleLevel(rsx_samp[5], ((input.tc0).xyzw).xy, ((r[1]).xyzw).x)"}, {}});
  f.push_back({"txl_volume", [] { return fetch(TXL, 3); }, vol3, {"rsx_tex3.SampleLevel(rsx_samp[3], ((input.tc0).xyzw).xyz, ((r[1]).xyzw).x)"}, {}});
  f.push_back({"txb_array", [] { return fetch(TXB, 6); }, o, {"rsx_tex[6].SampleBias(rsx_samp[6], ((input.tc0).xyzw).xy, ((r[1]).xyzw).x)"}, {}});
  f.push_back({"txb_cube", [] { return fetch(TXB, 3); }, cube3, {"rsx_tex3.SampleBias(rsx_samp[3], ((input.tc0).xyzw).xyz, ((r[1]).xyzw).x)"}, {}});
  f.push_back({"fetch_0x33_unhandled", [] { return fetch(0x33, 1); }, o, {"/* TODO: unhandled FP opcode 0x33 (?)"}, {}});

  // ---- Gamma, sign expansion, depth compares ----
  fp_options gamma;
  gamma.gamma = g_gamma_unit0;
  f.push_back({"gamma_fetch", [] { return fetch(TEX, 0); }, gamma,
               {"_rsx_gamma_input(rsx_tex[0].Sample(rsx_samp[0], ((input.tc0).xyzw).xy), 7u)",
                "float4 _rsx_gamma_input(float4 v, uint mask)"}, {"_rsx_expand_input"}});
  // bx2 takes precedence over gamma on the same fetch: the gamma call disappears and all four
  // channels are expanded, hence mask 15 with the flag true.
  f.push_back({"gamma_skipped_with_bx2", [] { return fetch(TEX, 0, true); }, gamma,
               {"_rsx_expand_input(rsx_tex[0].Sample(rsx_samp[0], ((input.tc0).xyzw).xy), 15u, true)",
                "float4 _rsx_expand_input(float4 v, uint mask, bool bx2)"}, {"_rsx_gamma_input"}});
  fp_options sign;
  sign.sign = g_sign_unit0;
  f.push_back({"sign_expand_16bit", [] { return fetch(TXL, 0); }, sign,
               {"_rsx_expand_input(rsx_tex[0].SampleLevel(rsx_samp[0], ((input.tc0).xyzw).xy, ((r[1]).xyzw).x), 31u, false)"}, {}});
  fp_options both;
  both.gamma = g_gamma_unit0;
  both.sign = g_sign_gamma_unit0;
  // Gamma is the inner call and expansion the outer one. Channels already handled by gamma are
  // removed from the sign mask, so no channel is converted twice.
  f.push_back({"sign_expand_after_gamma", [] { return fetch(TEX, 0); }, both,
               {"_rsx_expand_input(_rsx_gamma_input(rsx_tex[0].Sample(rsx_samp[0], ((input.tc0).xyzw).xy), 7u), 8u, false)"}, {}});
  fp_options cmp;
  cmp.depth = g_compare_plain;
  // The fetch becomes a call to a per-unit helper that takes z as the reference, saturated before
  // the compare, and returns the result in all four lanes.
  f.push_back({"depth_compare_tex", [] { return fetch(TEX, 0); }, cmp,
               {"float _rsx_shadow_cmp0(float reference, float depth) { return (float)(depth < reference); }\n"
                "float4 _rsx_shadow0(float3 coordinate) {\n    float reference = saturate(coordinate.z);\n"
                "    float2 uv = coordinate.xy;\n"
                "    float depth = rsx_tex[0].SampleLevel(rsx_samp[0], uv, 0.0).r;\n"
                "    return (float4)_rsx_shadow_cmp0(reference, depth);\n}\n",
                "_rsx_shadow0(((input.tc0).xyzw).xyz)"}, {}});
  fp_options pcf;
  pcf.depth = g_compare_pcf_texels;
  // TXP divides z along with xy, so the reference is projected as well. Texel coordinates are
  // divided by the size first: 2.0 in a 4-texel width gives uv 0.5 and position 1.5. Each of the
  // four taps is compared before blending, since blending depths first would compare against a
  // depth that no texel holds.
  f.push_back({"depth_compare_txp_pcf_texels", [] { return fetch(TXP, 1); }, pcf,
               {"{ return (float)(depth >= reference); }",
                "    uint width, height; rsx_tex[1].GetDimensions(width, height);\n    float2 size = float2(width, height);\n"
                "    float2 uv = coordinate.xy / size;\n    float2 position = uv * size - 0.5;\n",
                "    float d3 = rsx_tex[1].SampleLevel(rsx_samp[1], (base + float2(1.5, 1.5)) / size, 0.0).r;\n"
                "    float c3 = _rsx_shadow_cmp1(reference, d3);\n",
                "    return (float4)lerp(lerp(c0, c1, fraction.x), lerp(c2, c3, fraction.x), fraction.y);\n}\n",
                "_rsx_shadow1(((input.tc0).xyzw).xyz / ((input.tc0).xyzw).w)"}, {}});
  fp_options texels;
  texels.depth = g_compare_texels;
  texels.sign = g_sign_unit2;  // compared depths are never sign-expanded
  // Texel coordinates without filtering: uv is still divided by the size, but a single sample is
  // taken and the tap position must not appear.
  f.push_back({"depth_compare_texels_no_pcf", [] { return fetch(TEX, 2); }, texels,
               {"    float2 uv = coordinate.xy / size;\n    float depth = rsx_tex[2].SampleLevel(", "{ return (float)(depth <= reference); }"},
               {"position = uv", "_rsx_expand_input(_rsx"}});
  return f;
}

}  // namespace

const std::vector<fp_fixture>& fp_fixtures() {
  // Built on the first call and kept until the program exits, so the returned reference stays
  // valid. Running make() just once also keeps its static name list within the capacity it
  // reserved.
  static const std::vector<fp_fixture> fixtures = make();
  return fixtures;
}
