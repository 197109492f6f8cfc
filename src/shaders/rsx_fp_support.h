// Support functions of the generated pixel shaders, each emitted in one piece.
#pragma once

// Holds shader functions as string literals, ready to be joined into the generated text. The
// formats in rsx_fp_tables.cpp and the wrapping in fetch_expression call them by name, so a
// changed name or parameter list has to change there too. The function here decodes sRGB for the
// components picked by mask bits 1, 2, 4 and 8 and passes the others through. Its max keeps the
// base of pow from going negative, as a vector conditional evaluates both sides.
#define RSX_FP_GAMMA_INPUT_FN                                                                \
  "float4 _rsx_gamma_input(float4 v, uint mask) { float4 d = v > 0.04045 ? "                 \
  "pow(max((v + 0.055) / 1.055, 0), 2.4) : v / 12.92; bool4 m = (mask & uint4(1u, 2u, 4u, " \
  "8u)) != 0u; return m ? d : v; }\n"

// The bx2 form maps 0.5 to 0 and ignores bit 16. Otherwise the stored integer is recovered by
// rounding and re-centred, with bit 16 choosing 16-bit over 8-bit scaling: in 8 bits 255 gives 127
// / 127 = 1, 128 gives 0, and 0 gives -128 / 127, slightly below -1 because nothing clamps it.
#define RSX_FP_EXPAND_INPUT_FN                                                               \
  "float4 _rsx_expand_input(float4 v, uint mask, bool bx2) { float4 e = bx2 ? v * 2.0 - "    \
  "1.0 : ((mask & 16u) != 0u ? (floor(v * 65535.0 + 0.5) - 32768.0) / 32767.0 : "          \
  "(floor(v * 255.0 + 0.5) - 128.0) / 127.0); bool4 m = (mask & uint4(1u, 2u, 4u, 8u)) != " \
  "0u; return m ? e : v; }\n"

// The ten pack and unpack functions, in one block.
#define RSX_FP_PACK_FNS                                                                       \
  "uint   _rsx_pk4ub(float4 v) { uint4 b = (uint4)round(saturate(v) * 255.0); return b.x | " \
  "(b.y << 8) | (b.z << 16) | (b.w << 24); }\n"                                              \
  "float4 _rsx_up4ub(float v) { uint u = asuint(v); return float4(u & 255u, (u >> 8) & "     \
  "255u, (u >> 16) & 255u, u >> 24) / 255.0; }\n"                                            \
  "uint   _rsx_pk4b(float4 v) { uint4 b = (uint4)((int4)round(clamp(v, -1.0, 1.0) * 127.0) " \
  "& 255); return b.x | (b.y << 8) | (b.z << 16) | (b.w << 24); }\n"                         \
  "float4 _rsx_up4b(float v) { int u = asint(v); int4 b = int4(u << 24, u << 16, u << 8, u) " \
  ">> 24; return clamp((float4)b / 127.0, -1.0, 1.0); }\n"                                   \
  "uint   _rsx_pk2us(float4 v) { uint2 b = (uint2)round(saturate(v.xy) * 65535.0); return " \
  "b.x | (b.y << 16); }\n"                                                                   \
  "float4 _rsx_up2us(float v) { uint u = asuint(v); float lo = u & 65535u; float hi = u >> " \
  "16; return float4(lo, hi, lo, hi) / 65535.0; }\n"                                         \
  "uint   _rsx_pk2h(float4 v) { return f32tof16(v.x) | (f32tof16(v.y) << 16); }\n"           \
  "float4 _rsx_up2h(float v) { uint u = asuint(v); float lo = f16tof32(u & 65535u); float "  \
  "hi = f16tof32(u >> 16); return float4(lo, hi, lo, hi); }\n"                               \
  "float4 _rsx_lin2srgb(float4 cl) { cl = saturate(cl); return saturate(cl < 0.0031308 ? "   \
  "cl * 12.92 : 1.055 * pow(cl, 1.0 / 2.4) - 0.055); }\n"                                    \
  "float4 _rsx_srgb2lin(float4 cs) { return cs > 0.04045 ? pow(max(cs + 0.055, 0.0) / "      \
  "1.055, 2.4) : cs / 12.92; }\n"

// Dividing by dot(a, a) means a need not have unit length: a = (0,0,2) and b = (1,0,1) give 2 * 2
// / 4 * a - b = (-1,0,1). A zero a would divide by zero, so it returns -b instead.
#define RSX_FP_REFLECT_FN                                                                    \
  "float3 _rsx_rfl(float3 a, float3 b) { float d = dot(a, a); return (d > 0.0) ? (2.0 * "   \
  "dot(a, b) / d * a - b) : -b; }\n"

// The sRGB patch's output function, put in front of the text (357 characters).
#define RSX_FP_SRGB_OUTPUT_FN                                                                \
  "float4 _rsx_srgb_output(float4 v) {\n"                                                    \
  "    // Linear to sRGB per colour channel; alpha passes unchanged.\n"                         \
  "    float3 lo = v.rgb * 12.92;\n"                                                         \
  "    float3 hi = 1.055 * pow(max(v.rgb, 0.0), 1.0 / 2.4) - 0.055;\n"                         \
  "    float3 rgb = float3(v.r < 0.0031308 ? lo.r : hi.r, v.g < 0.0031308 ? lo.g : hi.g, "  \
  "v.b < 0.0031308 ? lo.b : hi.b);\n"                                                        \
  "    return float4(saturate(rgb), v.a);\n"                                                 \
  "}\n"
