// Texts of the generated pixel shaders that later edits search for. The translator
// writes them, the text patches and the renderer's own edits find them: they live
// here once so that the writer and the searchers cannot drift apart.
#pragma once

// The window-position define when constants come from the constant buffer (y flipped
// by fp_alpha.y when it is non-zero, fp_alpha.z added to x and y).
#define RSX_FP_WPOS_DEFINE \
  "#define _rsx_wpos(p) float4((p).x + fp_alpha.z, (fp_alpha.y != 0.0 ? fp_alpha.y - (p).y : (p).y) + fp_alpha.z, (p).z, (p).w)"
// Start of the shadow-compare function of a unit (format: unit).
#define RSX_FP_SHADOW_FUNCTION "float4 _rsx_shadow%u("
// The coordinate line of a shadow function with unnormalised coordinates.
#define RSX_FP_SHADOW_UV_BY_SIZE "float2 uv = coordinate.xy / size;"
// The entry point's final statement and what closes it.
#define RSX_FP_RETURN "    return "
#define RSX_FP_RETURN_END ";\n}\n"
// The output structure of shaders with several targets or a depth output.
#define RSX_FP_OUTPUT_STRUCT "struct PSOutput"
// One colour member of the output structure (format: slot, slot).
#define RSX_FP_OUTPUT_MEMBER "    float4 t%u : SV_TARGET%u;"
// The two forms of a plain Sample call, up to the coordinate argument (format: unit,
// unit): units of the texture array, and units declared by themselves.
#define RSX_FP_SAMPLE_ARRAY "rsx_tex[%u].Sample(rsx_samp[%u],"
#define RSX_FP_SAMPLE_SINGLE "rsx_tex%u.Sample(rsx_samp[%u],"
// Name of the sRGB output function the sRGB patch puts in front of the text.
#define RSX_FP_SRGB_OUTPUT_NAME "_rsx_srgb_output"
