// Fixed texts of the generated vertex shaders. The translator writes them and the
// per-draw cache's diagnostic edits search for some of them: they live here once.
#pragma once

// The input structure of the plain variant: sixteen float4 attributes of the host vertex.
#define RSX_VP_INPUT_STRUCT                                                                \
  "struct VSInput {\n"                                                                     \
  "    float4 a0:ATTR0;  float4 a1:ATTR1;  float4 a2:ATTR2;  float4 a3:ATTR3;\n"           \
  "    float4 a4:ATTR4;  float4 a5:ATTR5;  float4 a6:ATTR6;  float4 a7:ATTR7;\n"           \
  "    float4 a8:ATTR8;  float4 a9:ATTR9;  float4 a10:ATTR10; float4 a11:ATTR11;\n"        \
  "    float4 a12:ATTR12; float4 a13:ATTR13; float4 a14:ATTR14; float4 a15:ATTR15;\n"      \
  "};\n"

// The output structure, the constant buffer and the support functions of both variants.
// vp_mul1 makes 0 times anything 0 (infinities and NaN included), as the RSX multiplies.
#define RSX_VP_COMMON_BLOCK                                                                          \
  "struct VSOutput {\n"                                                                              \
  "    float4 pos : SV_Position;\n"                                                                  \
  "    float4 col0 : COLOR0;\n"                                                                      \
  "    float4 col1 : COLOR1;\n"                                                                      \
  "    float4 fog : FOG;\n"                                                                          \
  "    float4 t0 : TEXCOORD0; float4 t1 : TEXCOORD1; float4 t2 : TEXCOORD2; float4 t3 : TEXCOORD3;\n" \
  "    float4 t4 : TEXCOORD4; float4 t5 : TEXCOORD5; float4 t6 : TEXCOORD6; float4 t7 : TEXCOORD7;\n" \
  "    float4 t8 : TEXCOORD8; float4 t9 : TEXCOORD9;\n"                                              \
  "#ifdef RSX_POINT_SIZE_BUILTIN\n"                                                                  \
  "    float psz : PSIZE;\n"                                                                         \
  "#endif\n"                                                                                         \
  "};\n"                                                                                             \
  "cbuffer VPConst : register(b0) {\n"                                                               \
  "    float4 vp_c[512];\n"                                                                          \
  "    float4 vp_posscale;\n"                                                                        \
  "    float4 vp_posoffset;\n"                                                                       \
  "#ifdef RSX_POINT_SIZE_BUILTIN\n"                                                                  \
  "    float4 vp_pointsize;\n"                                                                       \
  "#endif\n"                                                                                         \
  "};\n"                                                                                             \
  "#ifdef RSX_POINT_SIZE_BUILTIN\n"                                                                  \
  "float vp_point_size(float from_vp) {\n"                                                           \
  "    float s = vp_pointsize.y != 0.0 ? from_vp : vp_pointsize.x;\n"                                \
  "    if (isnan(s)) s = 1.0;\n"                                                                     \
  "    return clamp(s, 1.0, max(vp_pointsize.z, 1.0));\n"                                            \
  "}\n"                                                                                              \
  "#endif\n"                                                                                         \
  "float vp_mul1(float a, float b) { return (a == 0.0 || b == 0.0) ? 0.0 : a * b; }\n"               \
  "float4 vp_mul(float4 a, float4 b) { return float4(vp_mul1(a.x, b.x), vp_mul1(a.y, b.y), "         \
  "vp_mul1(a.z, b.z), vp_mul1(a.w, b.w)); }\n"                                                       \
  "float vp_dot3(float4 a, float4 b) { float4 m = vp_mul(a, b); return m.x + m.y + m.z; }\n"         \
  "float vp_dot4(float4 a, float4 b) { float4 m = vp_mul(a, b); return m.x + m.y + m.z + m.w; }\n"

// The fetch variant's descriptors, raw vertex bytes and decoder. gf_attr[n]: x byte
// address of element w, y stride (bits 0-11) | type << 12 | count << 16 | mode << 20,
// z divider (0 counts as 1), w base element. The raw bytes are big-endian guest data
// read through 32-bit little-endian loads.
#define RSX_VP_FETCH_BLOCK                                                                             \
  "cbuffer GPUVtxDesc : register(b2) {\n"                                                              \
  "    uint4 gf_attr[16];\n"                                                                           \
  "    float4 gf_def[16];\n"                                                                           \
  "};\n"                                                                                               \
  "ByteAddressBuffer gf_raw : register(t20);\n"                                                        \
  "uint gf_u8(uint addr) { return (gf_raw.Load(addr & ~3u) >> ((addr & 3u) * 8u)) & 255u; }\n"         \
  "uint gf_be16(uint addr) { return (gf_u8(addr) << 8) | gf_u8(addr + 1u); }\n"                        \
  "uint gf_be32(uint addr) { return (gf_be16(addr) << 16) | gf_be16(addr + 2u); }\n"                   \
  "float4 gf_fetch(uint ai, uint vid) {\n"                                                             \
  "    uint4 d = gf_attr[ai];\n"                                                                       \
  "    float4 r = gf_def[ai];\n"                                                                       \
  "    uint type = (d.y >> 12) & 15u;\n"                                                               \
  "    if (type == 0u) return r;\n"                                                                    \
  "    uint stride = d.y & 4095u;\n"                                                                   \
  "    uint count = (d.y >> 16) & 15u;\n"                                                              \
  "    uint mode = (d.y >> 20) & 3u;\n"                                                                \
  "    uint divider = max(d.z, 1u);\n"                                                                 \
  "    uint e = vid;\n"                                                                                \
  "    if (mode == 1u) e = vid / divider;\n"                                                           \
  "    if (mode >= 2u) e = vid % divider;\n"                                                           \
  "    uint addr = d.x + (e - d.w) * stride;\n"                                                        \
  "    if (type == 6u) {\n"                                                                            \
  "        uint p = gf_be32(addr);\n"                                                                  \
  "        return float4(float((int)(p << 21) >> 21) / 1023.0, float((int)(p << 10) >> 21) / 1023.0,\n" \
  "                      float((int)p >> 22) / 511.0, 1.0);\n"                                         \
  "    }\n"                                                                                            \
  "    [unroll] for (uint k = 0u; k < 4u; k++) {\n"                                                    \
  "        if (k < count) {\n"                                                                         \
  "            float c;\n"                                                                             \
  "            if (type == 1u) c = float((int)(gf_be16(addr + 2u * k) << 16) >> 16) / 32767.0;\n"      \
  "            else if (type == 3u) c = f16tof32(gf_be16(addr + 2u * k));\n"                           \
  "            else if (type == 4u) c = float(gf_u8(addr + k)) / 255.0;\n"                             \
  "            else if (type == 5u) c = float((int)(gf_be16(addr + 2u * k) << 16) >> 16);\n"           \
  "            else if (type == 7u) c = float(gf_u8(addr + k));\n"                                     \
  "            else c = asfloat(gf_be32(addr + 4u * k));\n"                                            \
  "            r[k] = c;\n"                                                                            \
  "        }\n"                                                                                        \
  "    }\n"                                                                                            \
  "    return r;\n"                                                                                    \
  "}\n"                                                                                                \
  "VSOutput main(uint sv_vid : SV_VertexID) {\n"                                                       \
  "    float4 v[16];\n"                                                                                \
  "    [unroll] for (int _k=0;_k<16;_k++) v[_k]=float4(0,0,0,1);\n"

// Entry of the variant that gets its attributes from the input assembler. It needs VSInput and
// VSOutput declared earlier in the text, so the translator appends it after the input structure
// and the common block. Copying the inputs into `v[16]` gives both variants the same array name,
// and the translated body is built without regard to the variant. All sixteen attributes are
// copied here whatever the attribute mask says; only the fetch variant applies that mask, with
// (0,0,0,1) left in the entries it skips. The brace of main stays open until the epilogue closes
// it.
#define RSX_VP_PLAIN_ENTRY                                                                 \
  "VSOutput main(VSInput input) {\n"                                                       \
  "    float4 v[16];\n"                                                                    \
  "    v[0]=input.a0;  v[1]=input.a1;  v[2]=input.a2;  v[3]=input.a3;\n"                   \
  "    v[4]=input.a4;  v[5]=input.a5;  v[6]=input.a6;  v[7]=input.a7;\n"                   \
  "    v[8]=input.a8;  v[9]=input.a9;  v[10]=input.a10; v[11]=input.a11;\n"                \
  "    v[12]=input.a12; v[13]=input.a13; v[14]=input.a14; v[15]=input.a15;\n"

// Register state, appended after either entry and ahead of the loop, so values survive from one
// program-counter block to the next. The start values matter because writes can be masked or
// conditional: an output the program leaves alone reaches the epilogue as (0,0,0,1), and a
// condition tested before any write compares zero, so "==" passes and "<" fails. The array sizes
// match the index masks of the translator (temp & 31, output & 15, one bit for `cc` and for a0 or
// a1); a smaller array here would let generated code index past its end.
#define RSX_VP_REGISTERS                                                                   \
  "    float4 r[32]; float4 o[16];\n"                                                      \
  "    [unroll] for (int _i=0;_i<32;_i++) r[_i]=(float4)0;\n"                              \
  "    [unroll] for (int _j=0;_j<16;_j++) o[_j]=float4(0,0,0,1);\n"                        \
  "    int4 a0 = (int4)0; int4 a1 = (int4)0;\n"                                            \
  "    float4 cc[2]; cc[0] = (float4)0; cc[1] = (float4)0;\n"

// Opened only for programs with flow control; the translator appends the closing brace after the
// body. The body is a row of "if (_pc == n)" blocks in ascending order, so a jump from block 0 to
// block 5 runs in the same pass, while one from 5 back to 2 waits for the next iteration. `_pc`
// turns -1 at the program's end, on a RET with `_csp` at 0, or on a jump to an index that starts
// no block; no block then matches and the loop stops. The literal 16384 repeats
// RSX_VP_LOOP_ITERATIONS and 8 repeats RSX_VP_CALL_DEPTH, so change them together.
#define RSX_VP_LOOP_OPEN                                                                   \
  "    int _pc = 0; int _cs[8]; int _csp = 0;\n"                                           \
  "    [loop] for (int _it = 0; _it < 16384 && _pc >= 0; _it++) {\n"

// The position line of the epilogue (VP_BYPASS replaces it).
#define RSX_VP_POSITION_LINE "Out.pos = float4(_p.xyz * vp_posscale.xyz + _p.w * vp_posoffset.xyz, _p.w);"

// Placed after the loop, so a run that hits the iteration limit still returns its outputs. The
// offset is multiplied by w so that it survives the perspective divide: x 4, w 2, scale 0.5,
// offset 0.25 give 2.5, and 2.5 / 2 = 1.25 equals 4 / 2 * 0.5 + 0.25. Outputs 7 to 15 become t0 to
// t8, and 6 serves both t9 and, by its x, the point size. The position line is spliced in from its
// own macro so that a search for that text still matches. Each "#ifdef" and "#endif" must begin a
// line of the generated text, so keep the newline before it.
#define RSX_VP_EPILOGUE                                                                    \
  "    VSOutput Out;\n"                                                                    \
  "    float4 _p = o[0];\n"                                                                \
  "    " RSX_VP_POSITION_LINE "\n"                                                         \
  "    Out.col0 = o[1]; Out.col1 = o[2]; Out.fog = o[5].xxxx;\n"                           \
  "    Out.t0=o[7];  Out.t1=o[8];  Out.t2=o[9];  Out.t3=o[10];\n"                          \
  "    Out.t4=o[11]; Out.t5=o[12]; Out.t6=o[13]; Out.t7=o[14];\n"                          \
  "    Out.t8=o[15]; Out.t9=o[6];\n"                                                       \
  "#ifdef RSX_POINT_SIZE_BUILTIN\n"                                                        \
  "    Out.psz = vp_point_size(o[6].x);\n"                                                 \
  "#endif\n"                                                                               \
  "    return Out;\n"                                                                      \
  "}\n"
