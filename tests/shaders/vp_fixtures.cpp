// The vertex-program fixtures: the translator's edge cases, every vector and scalar
// row, conditions, address registers and relative constants, and flow control (BRA,
// BRI, CAL, CLI, RET, BRB, CLB, targets past the block range, programs longer than the
// 544 instructions the block search looks at).
#include "vp_fixtures.h"

using namespace vpb;

namespace {

// The matrix transform: o[0] = (dp4(c0, v0), ..., dp4(c3, v0)), colour from v3.
program transform() {
  program p;
  const char* rows[4] = {"x", "y", "z", "w"};
  for (u32 k = 0; k < 4; ++k) p.add(insn().vec(VDP4, rows[k]).out(O_POS).constant(k).input(0).src0(c()).src1(in()));
  p.add(insn().vec(VMOV).out(O_COL0).input(3).src0(in()));
  return p.finish();
}

// One instruction per vector opcode into r1, the last into o[1].
program every_vector_op() {
  program p;
  p.add(insn().vec(VMOV).vtemp(2).input(1).src0(in()));
  const u32 ops[] = {VMOV, VMUL, VADD, VMAD, VDP3, VDPH, VDP4, VDST, VMIN, VMAX, VSLT, VSGE, VFRC,
                     VFLR, VSEQ, VSFL, VSGT, VSLE, VSNE, VSTR, VSSG, VTXL};
  for (u32 op : ops) p.add(insn().vec(op).vtemp(1).src0(r(2)).src1(r(1)).src2(r(2).swizzle("wzyx")));
  p.add(insn().vec(VMOV).out(O_COL0).src0(r(1)));
  return p.finish();
}

// One instruction per scalar opcode into r3.x, the last into o[1].
program every_scalar_op() {
  program p;
  p.add(insn().vec(VMOV).vtemp(2).input(1).src0(in()));
  const u32 ops[] = {SMOV, SRCP, SRCC, SRSQ, SEXP, SLOG, SLIT, SLG2, SEX2, SSIN, SCOS};
  for (u32 op : ops) p.add(insn().sca(op, "x").stemp(3).src2(r(2)));
  p.add(insn().sca(SMOV).out(O_COL0, false).src2(r(3).swizzle("xxxx")));
  return p.finish();
}

std::vector<vp_fixture> make() {
  std::vector<vp_fixture> f;
  f.push_back({"transform", transform(), 0,
               {"vp_dot4(((vp_c[0]).xyzw),((v[0]).xyzw))", "        o[0].x = _v.x;\n", "        o[1].xyzw = _v.xyzw;\n",
                "VSOutput main(VSInput input) {\n"},
               {"_pc", "gf_fetch(0u"}});
  f.push_back({"every_vector_op", every_vector_op(), 0,
               {"vp_mul(((r[2]).xyzw),((r[1]).xyzw))", "((r[2]).xyzw)+((r[2]).wzyx)",
                "vp_mul(((r[2]).xyzw),((r[1]).xyzw))+((r[2]).wzyx)", "(vp_dot3(((r[2]).xyzw),((r[1]).xyzw))+((r[1]).xyzw).w)",
                "float4(1,((r[2]).xyzw).y*((r[1]).xyzw).y,((r[2]).xyzw).z,((r[1]).xyzw).w)",
                "(float4)(((r[2]).xyzw)<((r[1]).xyzw))", "(float4)(((r[2]).xyzw)!=((r[1]).xyzw))", "frac((r[2]).xyzw)",
                "sign((r[2]).xyzw)", "(float4)(float4(1,1,1,1))", "(float4)((float4)0)", "(float4)(float4(0,0,0,0))"},
               {"TODO"}});
  f.push_back({"every_scalar_op", every_scalar_op(), 0,
               {"(1.0/((r[2]).xyzw).x)", "clamp(1.0/((r[2]).xyzw).x, 5.42101e-20, 1.884467e19)",
                "rsqrt(max(abs(((r[2]).xyzw).x), 1e-10))", "exp2(((r[2]).xyzw).x)", "sin(((r[2]).xyzw).x)",
                "log2(max(abs(((r[2]).xyzw).x), 1e-10))", "exp2(clamp(((r[2]).xyzw).w, -127.996, 127.996)",
                "        r[3].x = _v.x;\n", "        o[1].xyzw = _v.xyzw;\n"},
               {"TODO"}});
  {
    // A condition register written by SLT, then writes under each mask.
    program p;
    p.add(insn().vec(VSLT, "xyzw").cc_write(0).input(1).src0(in()).src1(c()).constant(4));
    p.add(insn().vec(VMOV).out(O_COL0).input(2).src0(in()).conditional().cond(C_NEVER));
    p.add(insn().vec(VMOV).out(O_COL1).input(2).src0(in()).conditional().cond(C_ALWAYS));
    p.add(insn().vec(VMOV, "xz").out(O_TC0).input(2).src0(in()).conditional().cond(C_GE, 0, "wzyx"));
    p.add(insn().vec(VMOV).out(O_POS).input(0).src0(in()));
    p.finish();
    f.push_back({"conditions", p, 0,
                 {"        cc[0].xyzw = _v.xyzw;\n", "        o[2].xyzw = _v.xyzw;\n",
                  "        if (cc[0].w >= 0.0) o[7].x = _v.x;\n", "        if (cc[0].y >= 0.0) o[7].z = _v.z;\n"},
                 {"o[1]."}});
  }
  {
    // ARL then a relative constant read; both address registers.
    program p;
    p.add(insn().vec(VARL, "x").input(1).src0(in()));
    p.add(insn().vec(VARL, "y").address_register(1).input(1).src0(in().swizzle("y")));
    p.add(insn().vec(VMOV).out(O_COL0).constant(10).relative(0, 'x').src0(c()));
    p.add(insn().vec(VMOV).out(O_COL1).constant(600).relative(1, 'y').src0(c()));
    p.add(insn().vec(VMOV).out(O_POS).input(0).src0(in()));
    p.finish();
    f.push_back({"address_relative", p, 0,
                 {"    { int4 _a = (int4)floor((v[1]).xyzw); a0.x = _a.x; }\n",
                  "    { int4 _a = (int4)floor((v[1]).yyyy); a1.y = _a.y; }\n", "vp_c[(10u + a0.x) & 511u]",
                  "vp_c[(600u + a1.y) & 511u]"},
                 {"_pc"}});
  }
  {
    // Vector and scalar in one instruction with the output taking the vector result.
    program p;
    p.add(insn().vec(VMOV).sca(SRCP, "x").out(O_COL0, true).stemp(4).input(1).src0(in()).src2(in()));
    p.add(insn().vec(VMOV).out(O_POS).input(0).src0(in()));
    p.finish();
    f.push_back({"vector_and_scalar", p, 0, {"        o[1].xyzw = _v.xyzw;\n", "        r[4].x = _v.x;\n"}, {"o[1].x = "}});
  }
  {
    // Saturate and the absolute values of the three operands.
    program p;
    p.add(insn().vec(VMAD).out(O_COL0).saturate().abs(0).abs(1).abs(2).input(1).src0(in()).src1(in().negate()).src2(in()));
    p.add(insn().vec(VMOV).out(O_POS).input(0).src0(in()));
    p.finish();
    f.push_back({"saturate_abs", p, 0,
                 {"vp_mul((abs(v[1]).xyzw),(-abs(v[1]).xyzw))+(abs(v[1]).xyzw)); _v = saturate(_v);"}, {}});
  }
  {
    // BRA over an instruction when cc0.x > 0; BRI unconditional back into the flow.
    program p;
    p.add(insn().vec(VMOV).out(O_POS).input(0).src0(in()));                            // 0
    p.add(insn().vec(VSGE, "x").cc_write(0).input(1).src0(in()).src1(c()).constant(0));  // 1
    p.add(insn().flow(SBRA).cond(C_GT, 0, "xxxx").target(4));                        // 2
    p.add(insn().vec(VMOV).out(O_COL0).constant(1).src0(c()));                          // 3
    p.add(insn().flow(SBRI).cond(C_ALWAYS).target(5));                               // 4
    p.add(insn().vec(VMOV).out(O_COL1).constant(2).src0(c()));                          // 5
    p.finish();
    f.push_back({"bra_bri", p, 0,
                 {"    [loop] for (int _it = 0; _it < 16384 && _pc >= 0; _it++) {\n", "    if (_pc == 0) {\n", "    /* FLOW BRA @2 -> 4 cond=4 test=0 swz=xxxx */\n",
                  "        _pc = (cc[0].x > 0.0) ? 4 : 3;\n    }\n", "    if (_pc == 3) {\n", "        _pc = 4;\n    }\n",
                  "        _pc = true ? 5 : 5;\n", "    if (_pc == 5) {\n", "        _pc = -1;\n    }\n"},
                 {}});
  }
  {
    // CAL a subroutine at 4 that writes col0 and returns; CLI with a false condition.
    program p;
    p.add(insn().vec(VMOV).out(O_POS).input(0).src0(in()));      // 0
    p.add(insn().flow(SCAL).cond(C_ALWAYS).target(4));        // 1
    p.add(insn().flow(SCLI).cond(C_NEVER).target(4));         // 2
    p.add(insn().flow(SBRA).cond(C_ALWAYS).target(6));        // 3
    p.add(insn().vec(VMOV).out(O_COL0).input(3).src0(in()));     // 4
    p.add(insn().flow(SRET).cond(C_ALWAYS));                  // 5
    p.add(insn().vec(VMOV).out(O_COL1).constant(7).src0(c()));   // 6
    p.finish();
    f.push_back({"cal_ret", p, 0,
                 {"        if (true) { _cs[_csp] = 2; _csp = min(_csp + 1, 7); _pc = 4; } else _pc = 2;\n",
                  "        if (false) { _cs[_csp] = 3; _csp = min(_csp + 1, 7); _pc = 4; } else _pc = 3;\n",
                  "        if (true) { if (_csp > 0) { _csp--; _pc = _cs[_csp]; } else _pc = -1; } else _pc = 6;\n",
                  "    /* FLOW RET @5 -> 0 cond=7 test=0 swz=xyzw */\n"},
                 {}});
  }
  {
    // BRB on bit 2: with the bit set and sense 0 it falls through, else it jumps.
    program p;
    p.add(insn().vec(VMOV).out(O_POS).input(0).src0(in()));            // 0
    p.add(insn().flow(SBRB).target(3).bool_bit(2, 0));              // 1
    p.add(insn().vec(VMOV).out(O_COL0).constant(1).src0(c()));         // 2
    p.add(insn().vec(VMOV).out(O_COL1).constant(2).src0(c()));         // 3
    p.finish();
    f.push_back({"brb_set", p, 0x4, {"    /* FLOW BRB @1 -> 3", "        _pc = 2;\n    }\n"}, {"_pc = 3;\n    }\n    if (_pc == 2)"}});
    f.push_back({"brb_clear", p, 0x0, {"        _pc = 3;\n    }\n    if (_pc == 2) {\n"}, {}});
    // Sense 1 inverts the bit.
    program q = p;
    q.words[4 + 3] |= 1u << 28;
    f.push_back({"brb_sense", q, 0x4, {"        _pc = 3;\n    }\n    if (_pc == 2) {\n"}, {}});
  }
  {
    // CLB calls a subroutine at 3 when bit 0 (sense 0) is clear.
    program p;
    p.add(insn().vec(VMOV).out(O_POS).input(0).src0(in()));            // 0
    p.add(insn().flow(SCLB).target(3).bool_bit(0, 0));              // 1
    p.add(insn().flow(SBRA).cond(C_ALWAYS).target(5));              // 2
    p.add(insn().vec(VMOV).out(O_COL0).constant(1).src0(c()));         // 3
    p.add(insn().flow(SRET).cond(C_ALWAYS));                        // 4
    p.add(insn().vec(VMOV).out(O_COL1).constant(2).src0(c()));         // 5
    p.finish();
    f.push_back({"clb_call", p, 0x0, {"        _cs[_csp] = 2; _csp = min(_csp + 1, 7); _pc = 3;\n"}, {}});
    f.push_back({"clb_skip", p, 0x1, {"    /* FLOW CLB @1 -> 3", "        _pc = 2;\n    }\n"}, {"_cs[_csp] = 2"}});
  }
  {
    // Branch targets that start no block: past index 543 and past the end. Both end
    // the loop (-1) instead of leaving _pc at a value no block matches.
    program p;
    p.add(insn().vec(VMOV).out(O_POS).input(0).src0(in()));            // 0
    p.add(insn().flow(SBRA).cond(C_GT, 0, "xxxx").target(600));     // 1
    p.add(insn().flow(SBRA).cond(C_LT, 0, "xxxx").target(40));      // 2
    p.add(insn().vec(VMOV).out(O_COL0).constant(1).src0(c()));         // 3
    p.finish();
    f.push_back({"targets_without_block", p, 0,
                 {"    /* FLOW BRA @1 -> 600", "        _pc = (cc[0].x > 0.0) ? -1 : 2;\n",
                  "        _pc = (cc[0].x < 0.0) ? -1 : 3;\n"},
                 {"? 600", "? 40", "_pc == 40"}});
  }
  {
    // 600 instructions with flow: only the first 544 can start blocks.
    program p;
    p.add(insn().vec(VMOV).out(O_POS).input(0).src0(in()));
    p.add(insn().flow(SBRA).cond(C_ALWAYS).target(543));
    for (u32 i = 2; i < 600; ++i) p.add(insn().vec(VADD).vtemp(1).src0(r(1)).src2(c()).constant(i & 511));
    p.add(insn().vec(VMOV).out(O_COL0).src0(r(1)));
    p.finish();
    f.push_back({"long_flow", p, 0, {"        _pc = true ? 543 : 2;\n", "    if (_pc == 543) {\n"}, {"_pc == 544", "_pc == 545"}});
  }
  return f;
}

}  // namespace

const std::vector<vp_fixture>& vp_fixtures() {
  static const std::vector<vp_fixture> fixtures = make();
  return fixtures;
}
