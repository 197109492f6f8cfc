// The header of a translated pixel shader: input structure, defines, textures,
// samplers, constant buffer, support functions, output structure and entry point.
#include <cstring>

#include "shaders/rsx_fp_internal.h"
#include "shaders/rsx_fp_support.h"
#include "shaders/rsx_fp_texts.h"
#include "shaders/text_appender.h"

namespace {

// Emits everything of the pixel shader that precedes the first statement of main, in declaration
// order because HLSL needs a name declared before its use. Most optional parts are chosen by flags
// and masks in the facts, others by searching the body text, so the body must be finished and
// NUL-terminated first. The shadow functions come after the textures and samplers they read. All
// text goes through one appender, whose state is checked once at the end. The text stops after the
// opening brace of main; the body has to follow directly.
const char* const k_compare_texts[8] = {
    "0.0",  "depth < reference", "depth == reference", "depth <= reference",
    "depth > reference", "depth != reference", "depth >= reference", "1.0",
};

// A plain substring search: a name found inside a longer one also counts, which at worst declares
// something that is not used.
bool body_has(const rsx_fp_header_facts& f, const char* name) {
  return std::strstr(f.body, name) != nullptr;
}

// Must agree with the declarations in rsx_fp_build_header: one array while all units are 2D,
// separate names as soon as a cube or volume unit exists, since an array holds a single texture
// type.
void texture_name(const rsx_fp_header_facts& f, u32 unit, char name[16]) {
  if (f.cube_mask | f.volume_mask)
    text_format(name, 16, "rsx_tex%u", unit);
  else
    text_format(name, 16, "rsx_tex[%u]", unit);
}

void shadow_function(text_appender& h, const rsx_fp_header_facts& f, u32 unit) {
  const rsx_fp_depth_compare& dc = f.depth_compare[unit];
  char tex[16];
  texture_name(f, unit, tex);
  // The stored texel is "depth" and the shader's coordinate.z is "reference": function 3 passes
  // where depth <= reference, 0 never passes and 7 always does. The reference is clamped to 0-1
  // before comparing.
  h.appendf("float _rsx_shadow_cmp%u(float reference, float depth) { return (float)(%s); }\n"
            RSX_FP_SHADOW_FUNCTION "float3 coordinate) {\n"
            "    float reference = saturate(coordinate.z);\n",
            unit, k_compare_texts[dc.function & 7], unit);
  // The size serves two purposes: turning texel coordinates into 0-1 ones and placing the PCF
  // taps, so it is queried when either is wanted.
  if (dc.pcf || dc.unnormalized) {
    h.appendf("    uint width, height; %s.GetDimensions(width, height);\n"
              "    float2 size = float2(width, height);\n", tex);
    h.append(dc.unnormalized ? "    " RSX_FP_SHADOW_UV_BY_SIZE "\n" : "    float2 uv = coordinate.xy;\n");
  } else {
    h.append("    float2 uv = coordinate.xy;\n");
  }
  // Filters the four comparison results, not the depths. With uv.x * size.x = 10.75, position is
  // 10.25, base 10 and fraction 0.25: the taps sit at texel centres 10.5 and 11.5, weighted 0.75
  // and 0.25.
  if (dc.pcf) {
    h.append("    float2 position = uv * size - 0.5;\n"
             "    float2 base = floor(position); float2 fraction = position - base;\n");
    // The order matters to the lerps below: taps 0 and 1 form one row, 2 and 3 the next.
    static const char* const k_taps[4][2] = {{"0.5", "0.5"}, {"1.5", "0.5"}, {"0.5", "1.5"}, {"1.5", "1.5"}};
    for (u32 t = 0; t < 4; ++t)
      h.appendf("    float d%u = %s.SampleLevel(rsx_samp[%u], (base + float2(%s, %s)) / size, 0.0).r;\n"
                "    float c%u = _rsx_shadow_cmp%u(reference, d%u);\n",
                t, tex, unit, k_taps[t][0], k_taps[t][1], t, unit, t);
    h.append("    return (float4)lerp(lerp(c0, c1, fraction.x), lerp(c2, c3, fraction.x), fraction.y);\n}\n");
  } else {
    h.appendf("    float depth = %s.SampleLevel(rsx_samp[%u], uv, 0.0).r;\n"
              "    return (float4)_rsx_shadow_cmp%u(reference, depth);\n}\n",
              tex, unit, unit);
  }
}

}  // namespace

int rsx_fp_build_header(const rsx_fp_header_facts& f, char* out, u32 capacity) {
  text_appender h(out, capacity);
  h.append("struct PSInput {\n"
           "    float4 position : SV_POSITION; float4 col0 : COLOR0; float4 col1 : COLOR1;\n"
           "    float4 fog : FOG;\n"
           "    float4 tc0:TEXCOORD0; float4 tc1:TEXCOORD1; float4 tc2:TEXCOORD2; float4 tc3:TEXCOORD3;\n"
           "    float4 tc4:TEXCOORD4; float4 tc5:TEXCOORD5; float4 tc6:TEXCOORD6; float4 tc7:TEXCOORD7;\n");
  if (body_has(f, "input.tc8") || body_has(f, "input.tc9"))
    h.append("    float4 tc8:TEXCOORD8; float4 tc9:TEXCOORD9;\n");
  if (body_has(f, "input._rsx_front")) h.append("    bool _rsx_front : SV_IsFrontFace;\n");
  h.append("};\n");
  // A compile-time define tells whether SV_POSITION.w already holds the reciprocal; otherwise it
  // is divided here, and with safe_div a zero w gives 0 instead of an infinity.
  if (body_has(f, "_rsx_inv_w(")) {
    h.append("#ifdef RSX_FRAGCOORD_W_IS_RCP\n#define _rsx_inv_w(p) ((p).w)\n#else\n");
    h.append(f.safe_div ? "#define _rsx_inv_w(p) ((p).w != 0.0 ? (1.0 / (p).w) : 0.0)\n"
                        : "#define _rsx_inv_w(p) (1.0 / (p).w)\n");
    h.append("#endif\n");
  }
  if (body_has(f, "_rsx_wpos("))
    h.append(f.constants_in_buffer ? RSX_FP_WPOS_DEFINE "\n" : "#define _rsx_wpos(p) (p)\n");
  if (f.cube_mask | f.volume_mask) {
    for (u32 n = 0; n < RSX_FP_TEXTURE_UNITS; ++n) {
      // A unit set in both masks becomes a cube. Each texture keeps register t<n>, the same slot
      // it has in the array form.
      const char* type = (f.cube_mask >> n) & 1u   ? "TextureCube"
                         : (f.volume_mask >> n) & 1u ? "Texture3D  "
                                                     : "Texture2D  ";
      h.appendf("%s rsx_tex%u : register(t%u);\n", type, n, n);
    }
  } else {
    h.append("Texture2D    rsx_tex[16] : register(t0);\n");
  }
  h.append("SamplerState rsx_samp[16] : register(s0);\n");
  // HLSL rejects an empty array, hence at least one element. fp_alpha follows the array, so its
  // place depends on the count: 3 constants put it at byte 48, none at byte 16.
  if (f.constants_in_buffer)
    h.appendf("cbuffer PSConstants : register(b1) {\n    float4 fp_constants[%u];\n    float4 fp_alpha;\n};\n",
              f.constant_count ? f.constant_count : 1u);
  for (u32 n = 0; n < RSX_FP_TEXTURE_UNITS; ++n)
    if ((f.shadow_units >> n) & 1u) shadow_function(h, f, n);
  if (f.gamma_support || body_has(f, "_rsx_gamma_input(")) h.append(RSX_FP_GAMMA_INPUT_FN);
  if (f.expand_support || body_has(f, "_rsx_expand_input(")) h.append(RSX_FP_EXPAND_INPUT_FN);
  if (f.pack_support) h.append(RSX_FP_PACK_FNS);
  if (f.reflect_support) h.append(RSX_FP_REFLECT_FN);
  // The patches look for the output structure's text to decide between PSOutput and float4, so
  // both forms must stay recognisable to them.
  if (f.outputs == 1 && !f.depth_output) {
    h.append("float4 main(PSInput input) : SV_TARGET {\n");
  } else {
    h.append(RSX_FP_OUTPUT_STRUCT " {\n");
    for (u32 k = 0; k < f.outputs; ++k) h.appendf(RSX_FP_OUTPUT_MEMBER "\n", k, k);
    if (f.depth_output) h.append("    float depth : SV_Depth;\n");
    h.append("};\nPSOutput main(PSInput input) {\n");
  }
  return h.ok ? static_cast<int>(h.length) : -1;
}
