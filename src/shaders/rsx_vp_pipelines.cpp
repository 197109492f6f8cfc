// The renderer's vertex-program pipeline pair, built from the whole program buffer:
// the vertex shader compiled directly (no disk cache), the coverage pixel shader
// "vpps" and the colour pixel shader "vppsc", and a pipeline state for each.
#include <cstdio>
#include <cstring>

#include "shaders/rsx_vp.h"
#include "shaders/rsx_vp_cache_internal.h"

// Joins one vertex shader, translated from the start of the program buffer, with two fixed pixel
// shaders into two pipeline states. A build replaces each part only once its successor exists, so
// a failure leaves the earlier pipeline in place. The state struct owns the vertex shader blob and
// both pipeline handles, while the pixel shader blobs live only during the build. Translation goes
// through the process-wide branch bits, which the build sets itself.
rsx_vp_pipeline_state g_rsx_vp_pipelines = {};

// Keeps a pixel only where the red channel exceeds 0.5: an unfiltered 8-bit texel of 128 (0.502)
// is drawn, 127 (0.498) is discarded. The PSIn inputs have to agree with the outputs of the
// translated vertex shader.
const char k_rsx_vpps_text[] =
    "Texture2D tex : register(t0); SamplerState smp : register(s0);\n"
    "struct PSIn{ float4 pos:SV_Position; float4 col0:COLOR0; float4 col1:COLOR1; float4 fog:FOG;\n"
    "  float4 t0:TEXCOORD0; float4 t1:TEXCOORD1; float4 t2:TEXCOORD2; float4 t3:TEXCOORD3;\n"
    "  float4 t4:TEXCOORD4; float4 t5:TEXCOORD5; float4 t6:TEXCOORD6; float4 t7:TEXCOORD7; };\n"
    "float4 main(PSIn i):SV_TARGET{ float cov = tex.Sample(smp, i.t0.xy).r;\n"
    "  if (cov <= 0.5) discard; return float4(i.col0.rgb, 1); }\n";

// Takes the same PSIn as the coverage shader, so one vertex shader serves both, but samples no
// texture and discards nothing.
const char k_rsx_vppsc_text[] =
    "struct PSIn{ float4 pos:SV_Position; float4 col0:COLOR0; float4 col1:COLOR1; float4 fog:FOG;\n"
    "  float4 t0:TEXCOORD0; float4 t1:TEXCOORD1; float4 t2:TEXCOORD2; float4 t3:TEXCOORD3;\n"
    "  float4 t4:TEXCOORD4; float4 t5:TEXCOORD5; float4 t6:TEXCOORD6; float4 t7:TEXCOORD7; };\n"
    "float4 main(PSIn i):SV_TARGET{ return float4(i.col0.rgb, 1); }\n";

namespace {

char g_text[RSX_VP_PIPELINE_TEXT_BYTES];

void release_blob(rsx_blob blob) {
  if (blob && g_rsx_shader_compiler) g_rsx_shader_compiler->release(blob);
}

// Compiles a text directly; the code blob, or 0 with the message printed by format.
rsx_blob compile(const char* text, const char* name, const char* profile, const char* fail_format) {
  rsx_blob code = 0, errors = 0;
  // Starts as a failure, so a missing compiler takes the same path as a failed compile, with an
  // empty message.
  u32 hr = RSX_SHADER_E_FAIL;
  if (g_rsx_shader_compiler)
    hr = g_rsx_shader_compiler->compile(text, std::strlen(text), name, "main", profile, &code, &errors);
  if (hr != 0 || !code) {
    char message[512] = "";
    if (errors) {
      const u8* data = g_rsx_shader_compiler->blob_data(errors);
      // An error blob can only come from the compile call above, so the compiler is known to exist
      // here.
      const u64 n = g_rsx_shader_compiler->blob_size(errors);
      const size_t k = n < sizeof message - 1 ? static_cast<size_t>(n) : sizeof message - 1;
      if (data) std::memcpy(message, data, k);
      message[k] = 0;
    }
    // The caller's format must hold exactly one %s.
    std::fprintf(stderr, fail_format, message);
    release_blob(code);
    code = 0;
  }
  // Released on success too, since a compile that succeeds can still leave warnings.
  release_blob(errors);
  return code;
}

void print_debug_message(const char* message) { std::fprintf(stderr, "[VP][DBG] %s\n", message); }

}  // namespace

// Returns without touching the state when there is no program or no root signature. Past that
// point each outcome records program_length, failures included.
void rsx_vp_pipelines_build(const rsx_state* state) {
  rsx_vp_pipeline_state& p = g_rsx_vp_pipelines;
  if (!state || state->program.length < RSX_VP_INSTRUCTION_BYTES || !g_rsx_vp_renderer.vp_root_signature ||
      !g_rsx_vp_renderer.vp_root_signature())
    return;
  // The raw bits are used here, not the per-draw key; the per-draw path sets its own value before
  // it translates.
  rsx_vp_set_branch_bits(state->shader.branch_bits);
  const int instructions = rsx_vp_to_hlsl(state->program.words, state->program.length, g_text, sizeof g_text);
  if (instructions < 1) {
    std::fprintf(stderr, "[VP] decompile failed (%d)\n", instructions);
    p.program_length = state->program.length;
    return;
  }
  p.uses_low_constants = rsx_vp_uses_low_constants(g_text);
  rsx_vp_dump_pipeline_shader(*state, g_text, instructions);
  // Without a vertex shader no pipeline can be made: the previous pair stays.
  const rsx_blob vs = compile(g_text, "vp", "vs_5_0", "[VP] VS compile FAIL: %s\n");
  if (!vs) {
    p.program_length = state->program.length;
    return;
  }
  // A missing pixel shader or service counts as a failed creation, so both pipelines are judged by
  // their HRESULT alone.
  auto create = [&](const char* name, rsx_blob ps, u64* pipeline) -> u32 {
    if (!ps) return RSX_SHADER_E_FAIL;
    if (!g_rsx_vp_renderer.create_pipeline) return RSX_SHADER_E_FAIL;
    return g_rsx_vp_renderer.create_pipeline(rsx_vp_pipeline_desc{name, vs, ps}, pipeline);
  };
  // Called only with a pipeline already created, so the old handle is given up after its
  // replacement exists.
  auto replace = [](u64* slot, u64 pipeline) {
    if (*slot && g_rsx_vp_renderer.release_pipeline) g_rsx_vp_renderer.release_pipeline(*slot);
    *slot = pipeline;
  };
  const rsx_blob coverage_ps = compile(k_rsx_vpps_text, "vpps", "ps_5_0", "[VP] PS compile FAIL: %s\n");
  u64 coverage = 0;
  const u32 coverage_hr = create("vpps", coverage_ps, &coverage);
  // The blob is released right after the call, so create_pipeline must be finished with it when it
  // returns.
  release_blob(coverage_ps);
  const rsx_blob colour_ps = compile(k_rsx_vppsc_text, "vppsc", "ps_5_0", "[VP] PS compile FAIL: %s\n");
  u64 colour = 0;
  const u32 colour_hr = create("vppsc", colour_ps, &colour);
  release_blob(colour_ps);
  // The two results are judged separately: a colour failure does not stop the coverage pipeline
  // from becoming ready.
  if (colour_hr == 0) {
    replace(&p.colour, colour);
    std::fprintf(stderr, "[VP] colour pipeline ready\n");
  } else {
    std::fprintf(stderr, "[VP] colour PSO FAIL (0x%08lX)\n", static_cast<unsigned long>(colour_hr));
  }
  // The state takes ownership of the new blob here; the previous one is released first.
  release_blob(p.vertex_shader);
  p.vertex_shader = vs;
  ++p.generation;
  if (coverage_hr == 0) {
    replace(&p.coverage, coverage);
    // Depends on the coverage pipeline alone. A later failed build does not clear it, because the
    // earlier pipeline is still held.
    p.ready = true;
    std::fprintf(stderr, "[VP] pipeline ready (%d instrs)\n", instructions);
  } else {
    std::fprintf(stderr, "[VP] PSO creation FAIL (0x%08lX)\n", static_cast<unsigned long>(coverage_hr));
    if (g_rsx_vp_renderer.debug_messages) g_rsx_vp_renderer.debug_messages(print_debug_message);
  }
  p.program_length = state->program.length;
}

void rsx_vp_pipelines_init() {
  // Without a current_state service the build receives null and returns at once.
  rsx_vp_pipelines_build(g_rsx_vp_renderer.current_state ? g_rsx_vp_renderer.current_state() : nullptr);
}

void rsx_vp_pipelines_test_reset() {
  rsx_vp_pipeline_state& p = g_rsx_vp_pipelines;
  release_blob(p.vertex_shader);
  if (g_rsx_vp_renderer.release_pipeline) {
    if (p.coverage) g_rsx_vp_renderer.release_pipeline(p.coverage);
    if (p.colour) g_rsx_vp_renderer.release_pipeline(p.colour);
  }
  p = rsx_vp_pipeline_state{};
}
