// d3d12_fp_pipeline_for_record, in this order:
//   1. no fragment program, no guest space or FP_OFF: pso 0;
//   2. the vertex shader: the draw's cache entry (its GPU-fetch variant for a GPU-fetched
//      record), else the whole-program shader for a plain record; none: pso 0;
//   3. the program's facts from the analysis (none: pso 0) and its hash;
//   4. the key from the record's derived values, its index slot, the probe and the scan;
//   5. a miss reports through the diagnostic switches (d3d12_fp_pipeline_diag.cpp), then
//      builds: translation (once more without depth-compare records when that failed),
//      the text edits (the diagnostic ones last), compilation through the shader cache
//      and the pipeline;
//      a failure at any step is stored as an entry without a pipeline, so the same key
//      is not built again. A program with more inline constants than its constant
//      block holds gets no pipeline (its shader would read past the block).
#include "d3d12/d3d12_fp_pipeline.h"

#include <cstdio>
#include <cstring>

#include "d3d12/d3d12_constants.h"
#include "d3d12/d3d12_fp_pipeline_diag.h"
#include "d3d12/d3d12_fp_pipeline_tables.h"
#include "d3d12/d3d12_pso_cache.h"
#include "d3d12/d3d12_state.h"
#include "d3d12/rsx_tex_format.h"
#include "host/host.h"
#include "ppu/env_switch.h"
#include "ppu/ppu_diag.h"
#include "ppu/vm.h"
#include "shaders/rsx_shader_cache.h"
#include "shaders/rsx_vp_cache.h"

namespace {

// Reduces a draw record to a key that compares byte for byte, and translates and compiles a shader
// only when the cache has no entry for that key. A derived struct carries one lookup:
// vertex_shader and derive fill it, then build reads it for the shader text and the pipeline
// description. The text lives in one static buffer that the edits change in place, so two builds
// must not overlap. Failures travel upwards as a 0 handle, which is cached like a success.
u8 gamma_byte(u32 format, u32 remap, u32 filter, u32 address) {
  return static_cast<u8>(rsx_tex_gamma_mask(format, remap, filter, address));
}
u8 sign_expand_byte(u32 format, u32 remap, u32 filter, u32 address) {
  return static_cast<u8>(rsx_tex_signed_mask(format, remap, filter, address));
}

}  // namespace

fp_pipeline_stats g_fp_pipeline_stats;
// The cube mask comes with the texture phase of pass 1; until then each unit's cube flag.
d3d12_fp_texture_facts g_d3d12_fp_texture_facts = {nullptr, gamma_byte, sign_expand_byte};

namespace {

// These cap the printed lines of each kind of report; the work itself goes on after a budget is
// used up.
constexpr u32 k_fail_reports = 16;
constexpr u32 k_ready_reports = 32;
constexpr u32 k_cube_reports = 4;

// Holds the text of the latest build only; the next translation overwrites it.
char g_fp_text_buffer[D3D12_FP_TEXT_BYTES];

struct pipeline_switches {
  bool no_alphatest;     // NO_ALPHATEST
  bool fp_off;           // FP_OFF
  bool constbuf_hash;    // FP_CONSTBUF beginning with '0': hash the raw bytes
  bool ctrl_auto;        // RSX_FP_CTRL_AUTO
  bool cull_off, cull_flip;
  bool depth_clip;       // HALYARD_DEPTH_CLIP (on unless its integer is 0)
  bool cmask_force;      // CMASK_FORCE
  bool depth_off;        // DEPTH_OFF (non-zero integer)
  bool list;             // FP_LIST
  u32 dump;              // FP_DUMP: builds written to fp_dump.hlsl
};
env_switch_table<pipeline_switches> g_switches;

const pipeline_switches& sw() {
  return g_switches.get([] {
    pipeline_switches s{};
    s.no_alphatest = env_present("NO_ALPHATEST");
    s.fp_off = env_present("FP_OFF");
    const char* constbuf = env_text("FP_CONSTBUF");
    s.constbuf_hash = constbuf != nullptr && constbuf[0] == '0';
    s.ctrl_auto = env_present("RSX_FP_CTRL_AUTO");
    s.cull_off = env_present("CULL_OFF");
    s.cull_flip = env_present("CULL_FLIP");
    s.depth_clip = env_u32("HALYARD_DEPTH_CLIP", 1, 10) != 0;
    s.cmask_force = env_present("CMASK_FORCE");
    s.depth_off = env_u32("DEPTH_OFF", 0, 10) != 0;
    s.list = env_present("FP_LIST");
    if (env_present("FP_DUMP")) {
      const u32 n = env_u32("FP_DUMP", 0, 10);
      // Values below 2 mean the default of 4 dumps, so FP_DUMP=1 gives 4 and FP_DUMP=10 gives 10.
      s.dump = n < 2 ? 4 : n;
    }
    return s;
  });
}

diag_budget g_decompile_lines, g_compile_lines, g_pso_lines, g_ready_lines, g_cube_lines, g_constant_lines;
// Counts the texts written. It is checked against the FP_DUMP limit and also tells dump_text
// whether to start the file afresh.
u32 g_dumps;

// A zero numerator counts as no scaling, as does a ratio of one: 3/2 is active, 2/2 is not.
bool scale_active() { return g_d3d12.scale.num != 0 && g_d3d12.scale.num != g_d3d12.scale.den; }

// Replaces the first `from` at or after start with `to` when the result fits; false otherwise.
bool replace_first(char* text, u32 capacity, const char* from, const char* to, char* start = nullptr) {
  char* at = std::strstr(start ? start : text, from);
  if (at == nullptr) return false;
  const size_t len = std::strlen(text), from_len = std::strlen(from), to_len = std::strlen(to);
  // The extra 1 is the terminator: a text of 100 characters that swaps 10 for 15 needs 106 bytes.
  // When it does not fit, the text stays untouched.
  if (len - from_len + to_len + 1 > capacity) return false;
  // The tail moves first, terminator included, because a longer replacement would otherwise
  // overwrite its start. The regions may overlap, hence memmove.
  std::memmove(at + to_len, at + from_len, len - static_cast<size_t>(at - text) - from_len + 1);
  std::memcpy(at, to, to_len);
  return true;
}

// The derived values and the key of a record; false when the record gets no pipeline.
struct derived {
  fp_pipeline_key key;
  rsx_blob vs;
  bool has_depth_compare, has_gamma, has_sign_expand;
  u32 depth_compare_mask;
};

// Bit 16 of the key enables the test and bits 8 to 10 select the function: 0x10400 gives 0x204.
// Function 7 gives 0, the same as a disabled test, so build_text adds no test for either.
u32 alpha_function(const rsx_draw_record& r) {
  if (sw().no_alphatest || (r.alpha_test_key & 0x10000) == 0) return 0;
  const u32 f = (r.alpha_test_key >> 8) & 7;
  return f == 7 ? 0 : 0x200 + f;
}

u32 fnv1a32(const u8* p, u32 n) {
  u32 h = 0x811C9DC5u;
  for (u32 i = 0; i < n; ++i) h = (h ^ p[i]) * 0x01000193u;
  return h;
}

// Prefers the shader of the draw's cache entry. A GPU-fetched record without its fetch variant
// fails here, since the shared whole-program shader serves plain records only.
bool vertex_shader(const rsx_draw_record& r, derived* d) {
  fp_pipeline_key& k = d->key;
  const bool fetch = r.gpu_fetch != 0;
  const bool in_range = r.vs_slot >= 0 && static_cast<u32>(r.vs_slot) < g_rsx_vs_cache_count;
  // Stays -1 unless the cache entry really supplies the shader, which marks the key as using the
  // shared one.
  k.vs_slot = -1;
  if (in_range) {
    const rsx_vs_cache_entry& e = g_rsx_vs_cache[r.vs_slot];
    k.vs_hash = e.hash;
    d->vs = fetch ? e.fetch_shader : e.vertex_shader;
    if (d->vs != 0) k.vs_slot = r.vs_slot;
  }
  if (d->vs == 0) {
    if (fetch) return false;
    d->vs = g_rsx_vp_pipelines.vertex_shader;
    if (d->vs == 0) return false;
  }
  // The shared shader has no slot to identify it, so its generation does. Keys with a slot keep 0
  // here, so a new generation does not make them miss.
  k.vs_generation = k.vs_slot < 0 ? g_rsx_vp_pipelines.generation : 0;
  k.gpu_fetch = fetch ? 1 : 0;
  return true;
}

void texture_values(const rsx_draw_record& r, const rsx_fp_analysis_entry& e, derived* d) {
  fp_pipeline_key& k = d->key;
  const d3d12_fp_texture_facts& facts = g_d3d12_fp_texture_facts;
  u32 cube = 0;
  if (facts.cube_mask != nullptr) {
    cube = facts.cube_mask(r);
  } else {
    for (u32 n = 0; n < D3D12_TEXTURE_UNITS; ++n)
      if (r.textures[n].valid != 0 && r.textures[n].cube != 0) cube |= 1u << n;
  }
  // Units the program does not read are masked out, so their cube flags do not split equal
  // programs into several pipelines.
  k.cube_mask = cube & e.units_read;
  for (u32 n = 0; n < D3D12_TEXTURE_UNITS; ++n) {
    const bound_texture_unit& t = r.textures[n];
    // Skipped units keep the zeros of the cleared key.
    if (t.valid == 0) continue;
    // Format bit 0x40 marks unnormalised coordinates. The size is part of the key because the text
    // edits write it into the shader, so the same program with another texture size needs another
    // pipeline.
    if ((t.format & 0x40) != 0 && t.width != 0 && t.height != 0) {
      k.unnormalised_sizes[n] = {t.width, t.height, 1};
      k.unnormalised_mask |= 1u << n;
    }
    // Gamma is asked for only on units the analysis flagged; otherwise the byte stays 0 and cannot
    // cause a miss.
    if (facts.gamma != nullptr && (e.flagged_units >> n & 1) != 0)
      k.gamma[n] = facts.gamma(t.format, t.remap, t.filter, t.address_mode);
    if (facts.sign_expand != nullptr && (e.depth_compare_units >> n & 1) != 0)
      k.sign_expand[n] = facts.sign_expand(t.format, t.remap, t.filter, t.address_mode);
    const u32 c = t.address_mode >> 28;
    // The mask ignores format bits 0, 1, 5 and 6, so 0x90 to 0x93 pass with or without 0x20 and
    // 0x40; 0xD1, for example, passes. Compare codes other than 1 to 6 leave the unit an ordinary
    // lookup.
    if ((e.units_read >> n & 1) != 0 && t.cube == 0 && (t.format & 0x9C) == 0x90 && (t.control0 & 4) == 0 && c >= 1 &&
        c <= 6) {
      const u32 min = (t.filter >> 16) & 7;
      // The third byte is 1 for minification codes 2, 4 and 6. The last copies format bit 6, so
      // 0xD1 gives 1 and 0x91 gives 0.
      k.depth_compare[n] = {1, static_cast<u8>(c), static_cast<u8>(min == 2 || min == 4 || min == 6 ? 1 : 0),
                            static_cast<u8>((t.format >> 6) & 1)};
      d->depth_compare_mask |= 1u << n;
    }
    if (k.gamma[n] != 0) d->has_gamma = true;
    if (k.sign_expand[n] != 0) d->has_sign_expand = true;
  }
  // The has_ flags let build_text pass null in place of a table whose entries are all zero.
  d->has_depth_compare = d->depth_compare_mask != 0;
}

void derive(const rsx_draw_record& r, const rsx_fp_analysis_entry& e, u32 program_hash, derived* d) {
  fp_pipeline_key& k = d->key;
  k.blend_key = r.blend_key;
  // The targets are counted up to the first zero offset: with mrt_offsets[0] set and
  // mrt_offsets[1] zero the count is 2, whatever mrt_offsets[2] holds. A depth-only record has
  // none.
  if (r.depth_only != 0) k.render_targets = 0;
  else if (r.mrt_offsets[0] == 0) k.render_targets = 1;
  else if (r.mrt_offsets[1] == 0) k.render_targets = 2;
  else if (r.mrt_offsets[2] == 0) k.render_targets = 3;
  else k.render_targets = 4;
  k.colour_format = d3d12_fp_colour_format(r.colour_target_offset, r.surface_format);
  k.shader_control = r.shader_control;
  k.program_hash = program_hash;
  k.colour_write_mask = r.colour_write_mask;
  k.cull_key = r.cull_key;
  texture_values(r, e, d);
  // Without a colour target offset the surface format is not consulted and 8 stands in for it.
  const u32 surface = r.colour_target_offset != 0 ? (r.surface_format & 0x1F) : 8;
  k.srgb = rsx_fp_wants_srgb_output(r.shader_packer, r.shader_control, surface) ? 1 : 0;
  k.alpha_function = alpha_function(r);
  k.depth_stencil_key = r.depth_stencil_key;
  k.depth_bias = r.depth_bias;
  const f32 slope = r.slope_scaled_depth_bias == 0.0f ? 0.0f : r.slope_scaled_depth_bias;  // -0.0 keys as +0.0
  // Kept as bits because a float member would break the key's static_assert on unique object
  // representations. d3d12_fp_pipeline_desc_of copies the bits back.
  std::memcpy(&k.slope_bits, &slope, 4);
}

// Shadow lookups of unnormalised depth textures divide by the guest texture size.
void shadow_size_edit(const fp_pipeline_key& k, const derived& d) {
  // Without an active scale the text keeps the size it already divides by.
  if (!scale_active()) return;
  for (u32 n = 0; n < D3D12_TEXTURE_UNITS; ++n) {
    const rsx_fp_depth_compare& c = k.depth_compare[n];
    const rsx_fp_texture_size& size = k.unnormalised_sizes[n];
    // Units with a side under 32 keep the unedited lookup.
    if ((d.depth_compare_mask >> n & 1) == 0 || c.enable == 0 || c.unnormalized == 0 || size.width < 32 ||
        size.height < 32)
      continue;
    // Each unit has its own function in the text, so the search starts at the function named for
    // this unit.
    char head[32];
    std::snprintf(head, sizeof head, "float4 _rsx_shadow%u(", n);
    char* start = std::strstr(g_fp_text_buffer, head);
    if (start == nullptr) continue;
    const char* from = "float2 uv = coordinate.xy / size;";
    char* at = std::strstr(start, from);
    char* end = std::strstr(start, "\n}\n");
    // The line must lie before the function's closing brace; a match further on would belong to
    // another function and get the wrong size.
    if (at == nullptr || (end != nullptr && end < at)) continue;
    char to[96];
    std::snprintf(to, sizeof to, "float2 uv = coordinate.xy / float2(%u.0, %u.0);", size.width, size.height);
    replace_first(g_fp_text_buffer, D3D12_FP_TEXT_BYTES, from, to, at);
  }
}

void dump_text(u32 program_word, const rsx_fp_analysis_entry& e, const u8* program) {
  // The first dump replaces an old file and later ones append. A failed open does not count, so
  // the next build tries again.
  std::FILE* f = host_fopen("fp_dump.hlsl", g_dumps == 0 ? "wb" : "ab");
  if (f == nullptr) return;
  ++g_dumps;
  std::fprintf(f, "/* fp_addr=0x%08X vmoff=0x%08X raw:", program_word, e.address);
  for (u32 i = 0; i < 32; ++i) std::fprintf(f, " %02X", program[i]);
  std::fprintf(f, " */\n%s\n", g_fp_text_buffer);
  std::fclose(f);
}

// Must match the translator's macro character for character; when it does not, replace_first finds
// nothing and the text keeps its unscaled position. The replacement differs only in multiplying x,
// y and the offset by fp_alpha.w.
const char k_wpos_from[] =
    "#define _rsx_wpos(p) float4((p).x + fp_alpha.z, (fp_alpha.y != 0.0 ? fp_alpha.y - (p).y : (p).y) + fp_alpha.z, "
    "(p).z, (p).w)";
const char k_wpos_to[] =
    "#define _rsx_wpos(p) float4(((p).x + fp_alpha.z) * fp_alpha.w, (fp_alpha.y != 0.0 ? fp_alpha.y - (p).y * "
    "fp_alpha.w : (p).y * fp_alpha.w) + fp_alpha.z * fp_alpha.w, (p).z, (p).w)";

// The text of the record's program in g_fp_text_buffer, edited; false on a failure.
bool build_text(const rsx_draw_record& r, const rsx_fp_analysis_entry& e, const derived& d, const u8* program) {
  const fp_pipeline_key& k = d.key;
  // With RSX_FP_CTRL_AUTO set, the translator gets all ones in place of the record's control word.
  const u32 control = sw().ctrl_auto ? 0xFFFFFFFFu : r.shader_control;
  u32 constants = 0;
  int n = rsx_fp_translate(program, D3D12_FP_PROGRAM_MAX, control, k.cube_mask,
                           d.has_depth_compare ? k.depth_compare : nullptr, d.has_gamma ? k.gamma : nullptr,
                           d.has_sign_expand ? k.sign_expand : nullptr, g_fp_text_buffer, D3D12_FP_TEXT_BYTES, &constants);
  // The second try gives up the depth comparison to still get a shader. Its pipeline is stored
  // under the same key, depth_compare values included.
  if (n < 1 && d.has_depth_compare)
    n = rsx_fp_translate(program, D3D12_FP_PROGRAM_MAX, control, k.cube_mask, nullptr, d.has_gamma ? k.gamma : nullptr,
                         d.has_sign_expand ? k.sign_expand : nullptr, g_fp_text_buffer, D3D12_FP_TEXT_BYTES, &constants);
  if (n < 1) {
    if (g_decompile_lines.take(k_fail_reports)) std::printf("[FP] decompile fail (fp=0x%08X)\n", r.fp_program);
    return false;
  }
  // Checked before the edits, as a text that cannot be used needs none.
  if (constants > D3D12_FP_BLOCK_CONSTANTS) {
    if (g_constant_lines.take(k_fail_reports))
      std::printf("[FP] %u inline constants do not fit the constant block (fp=0x%08X): fallback pipeline\n", constants,
                  r.fp_program);
    return false;
  }
  // The edits from here on work on the text the earlier ones left, so their order matters. Apart
  // from the translation and the constant count, nothing in this function fails the build: an
  // edit's result is not checked.
  if (k.unnormalised_mask != 0)
    rsx_fp_patch_texcoord_scale(g_fp_text_buffer, D3D12_FP_TEXT_BYTES, k.unnormalised_mask, k.unnormalised_sizes,
                                k.cube_mask, 0);
  if (scale_active()) replace_first(g_fp_text_buffer, D3D12_FP_TEXT_BYTES, k_wpos_from, k_wpos_to);
  shadow_size_edit(k, d);
  if (k.srgb != 0) rsx_fp_patch_srgb_output(g_fp_text_buffer, D3D12_FP_TEXT_BYTES);
  if (k.alpha_function != 0) rsx_fp_patch_alpha_test(g_fp_text_buffer, D3D12_FP_TEXT_BYTES, k.alpha_function);
  d3d12_fp_text_diagnostics(g_fp_text_buffer, D3D12_FP_TEXT_BYTES, r.fp_program, n);
  const pipeline_switches& v = sw();
  if (v.list)
    std::printf("[FPLIST] fp=0x%08X instrs=%d hlsl=%u bytes%c", r.fp_program, n,
                static_cast<u32>(std::strlen(g_fp_text_buffer)), '\n');
  if (v.dump != 0 && g_dumps < v.dump) dump_text(r.fp_program, e, program);
  if (k.cube_mask != 0 && g_cube_lines.take(k_cube_reports))
    std::printf("[CUBE] fp=0x%X compiled with cube units mask 0x%X%c", r.fp_program, k.cube_mask, '\n');
  return true;
}

// The pipeline of a missed key, or 0 when a step failed.
d3d12_handle build(const rsx_draw_record& r, const rsx_fp_analysis_entry& e, const derived& d, const u8* program) {
  // Counts attempts, so failed builds are included here as well as in failed_builds.
  ++g_fp_pipeline_stats.builds;
  if (!build_text(r, e, d, program)) return 0;
  rsx_blob code = 0, errors = 0;
  const u32 hr = rsx_shader_compile_cached(g_fp_text_buffer, "guest_fp", "ps_5_0", &code, &errors);
  const rsx_shader_compiler* compiler = g_rsx_shader_compiler;
  // The result is an HRESULT, whose top bit marks failure, so the signed value is negative:
  // 0x80004005 fails, 0 and 1 do not.
  if (static_cast<i32>(hr) < 0 || code == 0) {
    if (g_compile_lines.take(k_fail_reports)) {
      // The message points into the errors blob and must be printed before that blob is released
      // below.
      const char* text = errors != 0 && compiler ? reinterpret_cast<const char*>(compiler->blob_data(errors)) : nullptr;
      std::printf("[FP] PS compile FAIL (fp=0x%08X): %s\n", r.fp_program, text ? text : "?");
    }
    if (compiler) {
      compiler->release(errors);
      compiler->release(code);
    }
    return 0;
  }
  // A successful compile can leave a blob of warnings too.
  if (compiler) compiler->release(errors);
  d3d12_graphics_pipeline_desc desc;
  // Resets the whole description, so the name, root signature and shaders must be filled in after
  // it.
  d3d12_fp_pipeline_desc_of(d.key, &desc);
  desc.name = "guest fp";
  desc.root_signature = g_d3d12.vp_root;
  desc.vs = d.vs;
  desc.ps = code;
  d3d12_handle pipeline = 0;
  const u32 result = g_d3d12_device->create_graphics_pipeline(g_d3d12.device, desc, &pipeline);
  // D3D12 does not need the bytecode once creation returns, so it is released on success and
  // failure alike. The vertex shader is not, because it belongs to the cache it came from.
  if (compiler) compiler->release(code);
  if (result != D3D12_OK || pipeline == 0) {
    if (g_pso_lines.take(k_fail_reports))
      std::printf("[FP] PSO FAIL (fp=0x%08X, 0x%08lX, removed=0x%08lX)\n", r.fp_program, static_cast<unsigned long>(result),
                  static_cast<unsigned long>(g_d3d12_device->device_removed_reason()));
    return 0;
  }
  if (g_ready_lines.take(k_ready_reports)) std::printf("[FP] guest FP pipeline ready (fp=0x%08X)\n", r.fp_program);
  d3d12_set_object_name(pipeline, "pso fp 0x%08X ucode %08X vs %d", r.fp_program, d.key.program_hash, d.key.vs_slot);
  return pipeline;
}

}  // namespace

void d3d12_fp_pipeline_desc_of(const fp_pipeline_key& k, d3d12_graphics_pipeline_desc* d) {
  // The switches applied here are not part of the key, so a pipeline already cached keeps the
  // values it was built with.
  const pipeline_switches& v = sw();
  *d = {};
  d->guest_attributes = k.gpu_fetch == 0;
  d3d12_blend_target& b = d->blend;
  const u32 bk = k.blend_key;
  b.enable = (bk & 1) != 0;
  if (b.enable) {
    // The key packs the fields without gaps above the enable bit: colour source and destination at
    // bits 1 and 6, alpha source and destination at 11 and 16, then the two operations at 21 and
    // 24.
    b.src = static_cast<u8>(d3d12_fp_blend_field(bk, 1, 5));
    b.dest = static_cast<u8>(d3d12_fp_blend_field(bk, 6, 5));
    b.op = static_cast<u8>(d3d12_fp_blend_field(bk, 21, 3));
    b.src_alpha = static_cast<u8>(d3d12_fp_blend_field(bk, 11, 5));
    b.dest_alpha = static_cast<u8>(d3d12_fp_blend_field(bk, 16, 5));
    b.op_alpha = static_cast<u8>(d3d12_fp_blend_field(bk, 24, 3));
  } else {
    // One, zero and add pass the shader's colour through unchanged.
    b.src = b.src_alpha = k_d3d12_blend_one;
    b.dest = b.dest_alpha = k_d3d12_blend_zero;
    b.op = b.op_alpha = k_d3d12_blend_op_add;
  }
  b.write_mask = static_cast<u8>(v.cmask_force ? 0xF : (k.colour_write_mask & 0xF));
  d->cull_mode = d3d12_fp_cull_mode(k.cull_key, v.cull_off);
  // CULL_FLIP inverts the winding taken from bit 2 of the cull key.
  d->front_counter_clockwise = ((k.cull_key >> 2) & 1) != (v.cull_flip ? 1u : 0u);
  d->depth_bias = k.depth_bias;
  std::memcpy(&d->slope_scaled_depth_bias, &k.slope_bits, 4);
  // Bit 3 of the cull key turns clipping off for the draw, and HALYARD_DEPTH_CLIP=0 turns it off
  // for all of them.
  d->depth_clip = v.depth_clip && (k.cull_key & 8) == 0;
  const u64 ds = k.depth_stencil_key;
  // DEPTH_OFF stops both the test and the writes but leaves the stencil state as the key has it.
  d->depth_enable = !v.depth_off && (ds & 1) != 0;
  d->depth_write = !v.depth_off && (ds & 2) != 0;
  d->depth_func = d3d12_fp_ds_code(ds, 2);
  d->stencil_enable = (ds & 0x20) != 0;
  d->stencil_read_mask = static_cast<u8>(ds >> 32);
  d->stencil_write_mask = static_cast<u8>(ds >> 40);
  // The front face's four codes start at bits 6, 9, 12 and 15, and the one at bit 6 goes last in
  // the initialiser. The back face repeats the layout 12 bits higher.
  d->front = {static_cast<u8>(d3d12_fp_ds_code(ds, 9)), static_cast<u8>(d3d12_fp_ds_code(ds, 12)),
              static_cast<u8>(d3d12_fp_ds_code(ds, 15)), static_cast<u8>(d3d12_fp_ds_code(ds, 6))};
  d->back = {static_cast<u8>(d3d12_fp_ds_code(ds, 21)), static_cast<u8>(d3d12_fp_ds_code(ds, 24)),
             static_cast<u8>(d3d12_fp_ds_code(ds, 27)), static_cast<u8>(d3d12_fp_ds_code(ds, 18))};
  d->render_targets = k.render_targets;
  d->rt_format = static_cast<d3d12_format>(k.colour_format);
  d->dsv_format = D3D12_FMT_D24_UNORM_S8_UINT;
}

void d3d12_fp_pipeline_for_record(rsx_draw_record& r) {
  // Set first, so every early return below leaves the record on the fallback pipeline.
  r.pso = 0;
  if (r.fp_program == 0 || vm_base == nullptr || sw().fp_off) return;
  derived d;
  // Clears padding and unused fields too; leftover stack bytes in the key would make equal records
  // miss.
  std::memset(&d, 0, sizeof d);
  if (!vertex_shader(r, &d)) return;
  const rsx_fp_analysis_entry* e = rsx_fp_analysis(r.fp_program);
  if (e == nullptr) return;
  const u8* program = vm_base + e->address;
  u32 hash = e->hash;
  if (sw().constbuf_hash) {
    // A program of unknown length is hashed over its first 64 bytes.
    const u32 n = e->length != 0 ? e->length : 64;
    hash = fnv1a32(program, n);
    g_fp_pipeline_stats.pso_hashed_bytes += n;
  }
  ++g_fp_pipeline_stats.pso_lookups;
  derive(r, *e, hash, &d);
  const u32 slot = d3d12_fp_index_slot(d.key);
  // A hit may be an entry without a pipeline; pso then stays 0 and nothing is rebuilt. Updating
  // last_used protects the entry from eviction.
  if (fp_pipeline_entry* hit = d3d12_pso_cache_find(d.key, slot)) {
    hit->last_used = g_d3d12.render_count;
    r.pso = hit->pipeline;
    return;
  }
  ++g_fp_pipeline_stats.pso_misses;
  d3d12_fp_miss_diagnostics(d.key, r.fp_program);
  const d3d12_handle pipeline = build(r, *e, d, program);
  if (pipeline == 0) ++g_fp_pipeline_stats.failed_builds;
  // A 0 handle is stored as well, which is what stops the next record with this key from building
  // again.
  r.pso = d3d12_pso_cache_store(d.key, slot, r.fp_program, pipeline)->pipeline;
}

void d3d12_fp_pipelines_pass1() {
  d3d12_backend_state& s = g_d3d12;
  // The count is clamped so that the loop stays inside the records array.
  const u32 n = s.record_count < D3D12_RECORDS_MAX ? s.record_count : D3D12_RECORDS_MAX;
  for (u32 i = 0; i < n; ++i) {
    rsx_draw_record& r = s.records[i];
    if (r.guest_shaders != 0 && r.is_clear == 0) d3d12_fp_pipeline_for_record(r);
  }
}

void d3d12_fp_pipeline_test_reset() {
  d3d12_pso_cache_test_reset();
  g_fp_pipeline_stats = {};
  g_switches.reset();
  d3d12_fp_diag_test_reset();
  for (diag_budget* b : {&g_decompile_lines, &g_compile_lines, &g_pso_lines, &g_ready_lines, &g_cube_lines, &g_constant_lines})
    b->seen = 0;
  // Back at 0, the next dump also starts fp_dump.hlsl afresh.
  g_dumps = 0;
}
