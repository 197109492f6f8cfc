// The diagnostic switches of the fragment-program pipeline build. The text edits find
// the translator's colour-0 output assignment: "    float4 _o = <value>;" for one
// target, "    float4 _o0 = <value>;" for several; the value up to its semicolon is
// what FP_ONE, FP_SHOW, FP_IDCOLOR, FP_TEX and FP_FORCE replace, and FP_KILL's discard
// goes before the output section ("    float4 _o = " or "    PSOutput _out;").
#include "d3d12/d3d12_fp_pipeline_diag.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "host/host.h"
#include "ppu/env_switch.h"
#include "ppu/ppu_diag.h"

namespace {

// A program word given in hexadecimal, or none.
struct program_pick {
  bool set;
  u32 word;
  // An unset pick matches no program, not even one whose word is 0, which is why `set` is kept
  // apart from the word.
  bool matches(u32 program_word) const { return set && word == program_word; }
};

// The value is read as hexadecimal with or without FP_ naming in mind: FP_PICK=1A40 gives the word
// 0x1A40, cut to its low 32 bits.
program_pick pick_of(const char* name) {
  const char* v = env_text(name);
  return v != nullptr ? program_pick{true, static_cast<u32>(env_parse_u64(v, 16, nullptr))} : program_pick{false, 0};
}

struct diag_switches {
  bool hashdbg, psomissdbg, cubekeydbg;  // HASHDBG, PSOMISSDBG, CUBEKEYDBG (non-zero)
  program_pick pick, one, kill;          // FP_PICK, FP_ONE, FP_KILL
  std::string show;                      // FP_SHOW: an expression ("" unset)
  bool idcolor;                          // FP_IDCOLOR
  bool tex;                              // FP_TEX, with its unit
  u32 tex_unit;
  bool tex_uv;                           // FP_TEX_UV
  program_pick tex_fp;                   // FP_TEX_FP: the one program FP_SHOW and FP_TEX edit
  bool force;                            // FP_FORCE
};
env_switch_table<diag_switches> g_switches;

const diag_switches& sw() {
  // The lambda fills the whole table in one go, and the values then stay until
  // d3d12_fp_diag_test_reset, so the functions below can call sw() on every build.
  return g_switches.get([] {
    diag_switches s{};
    s.hashdbg = env_u32("HASHDBG", 0, 10) != 0;
    s.psomissdbg = env_u32("PSOMISSDBG", 0, 10) != 0;
    s.cubekeydbg = env_u32("CUBEKEYDBG", 0, 10) != 0;
    s.pick = pick_of("FP_PICK");
    s.one = pick_of("FP_ONE");
    s.kill = pick_of("FP_KILL");
    if (const char* show = env_text("FP_SHOW")) s.show = show;
    s.idcolor = env_present("FP_IDCOLOR");
    // Presence decides whether the edit runs; the number parsed below only picks the unit.
    s.tex = env_present("FP_TEX");
    const u32 unit = env_u32("FP_TEX", 0, 10);
    // Units 0 to 3 are accepted and anything larger falls back to 0, so FP_TEX=7 samples unit 0.
    s.tex_unit = unit <= 3 ? unit : 0;
    s.tex_uv = env_present("FP_TEX_UV");
    s.tex_fp = pick_of("FP_TEX_FP");
    s.force = env_present("FP_FORCE");
    return s;
  });
}

struct build_count {
  u32 word, builds;
};
build_count g_builds[D3D12_FP_HASHDBG_PROGRAMS];
u32 g_build_programs;

struct cube_pair {
  u32 word, mask;
};
cube_pair g_cube_pairs[D3D12_FP_CUBEKEY_PAIRS];
u32 g_cube_pair_count;

diag_budget g_psomiss_lines;
bool g_picked;

// Finds the program's row by linear search, adding one on first sight. The full-table test sits in
// the not-found branch, so programs already listed go on being counted after the table fills.
void hash_count(u32 word) {
  u32 i = 0;
  while (i < g_build_programs && g_builds[i].word != word) ++i;
  if (i == g_build_programs) {
    if (g_build_programs == D3D12_FP_HASHDBG_PROGRAMS) return;  // the table is full: not counted
    g_builds[g_build_programs++] = {word, 0};
  }
  // The count is raised before the test, so a line comes at builds 200, 400, 600 and so on.
  if (++g_builds[i].builds % 200 == 0)
    std::printf("[HASHDBG] fp=0x%X has produced %u distinct compiles%c", word, g_builds[i].builds, '\n');
}

// Compares the missed key with one cached entry, the first filled one of the same program, even if
// a later entry would be a closer match. A program with no cached entry prints nothing.
void miss_fields(const fp_pipeline_key& key, u32 word) {
  const fp_pipeline_cache& c = g_fp_pipeline_cache;
  for (u32 i = 0; i < c.count; ++i) {
    const fp_pipeline_entry& e = c.entries[i];
    if (!e.filled || e.program_word != word) continue;
    // The budget is drawn on only once an entry to compare is found, so first builds of a program
    // do not use up the lines.
    if (!g_psomiss_lines.take(D3D12_FP_PSOMISS_REPORTS)) return;
    const fp_pipeline_key& k = e.key;
    // Gives the field's name or an empty string, so one fixed format serves every combination. A
    // line with nothing after "differs:" means that none of the eight compared fields differs.
    auto field = [](bool differs, const char* name) { return differs ? name : ""; };
    std::printf("[PSOMISS] fp=0x%X differs:%s%s%s%s%s%s%s%s%c", word, field(k.vs_slot != key.vs_slot, " vs_idx"),
                field(k.vs_hash != key.vs_hash, " vs_hash"), field(k.vs_generation != key.vs_generation, " gen"),
                field(k.blend_key != key.blend_key, " blend"), field(k.render_targets != key.render_targets, " nrt"),
                field(k.colour_format != key.colour_format, " rtfmt"), field(k.program_hash != key.program_hash, " ucode_hash"),
                field(k.cube_mask != key.cube_mask, " cube_mask"), '\n');
    return;
  }
}

// A pair counts as new when either half is, so one program built under two cube masks gives two
// lines. Once the table is full, further pairs are dropped silently.
void cube_pair_list(u32 word, u32 mask) {
  for (u32 i = 0; i < g_cube_pair_count; ++i)
    if (g_cube_pairs[i].word == word && g_cube_pairs[i].mask == mask) return;
  if (g_cube_pair_count == D3D12_FP_CUBEKEY_PAIRS) return;
  g_cube_pairs[g_cube_pair_count++] = {word, mask};
  std::printf("[CUBEKEY] fp=0x%X cube_mask=0x%X (distinct pairs=%d)%c", word, mask, static_cast<int>(g_cube_pair_count),
              '\n');
}

// Replaces `length` characters at `at` with `to` when the result fits in `capacity`.
bool splice(char* text, u32 capacity, char* at, size_t length, const char* to) {
  // `at` must point into `text` with at least `length` characters after it. With 100 characters of
  // text, 10 replaced by 30 need 100 - 10 + 30 + 1 = 121 bytes, the last for the NUL; a smaller
  // capacity returns false with the text untouched.
  const size_t total = std::strlen(text), to_len = std::strlen(to);
  if (total - length + to_len + 1 > capacity) return false;
  // The tail moves first, before the new text can overwrite it, and by memmove because source and
  // target may overlap. The + 1 carries the NUL: in a text of 100 with 10 replaced at offset 20,
  // 71 bytes move.
  std::memmove(at + to_len, at + length, total - static_cast<size_t>(at - text) - length + 1);
  std::memcpy(at, to, to_len);
  return true;
}

// The value of the colour-0 output assignment: its start and length; false without one.
bool output_value(char* text, char** value, size_t* length) {
  // The space after _o keeps the first head from matching "_o0 = ", so the order of the two does
  // not confuse them. The four leading spaces are part of the match and must agree with the
  // translator's indentation.
  static const char* const k_heads[] = {"    float4 _o = ", "    float4 _o0 = "};
  for (const char* head : k_heads) {
    char* at = std::strstr(text, head);
    if (at == nullptr) continue;
    char* start = at + std::strlen(head);
    // The value ends at the first semicolon, which stays in the text and closes whatever replaces
    // the value.
    char* end = std::strchr(start, ';');
    if (end == nullptr) return false;
    *value = start;
    *length = static_cast<size_t>(end - start);
    return true;
  }
  return false;
}

bool replace_output(char* text, u32 capacity, const char* to) {
  char* value = nullptr;
  size_t length = 0;
  // The && keeps splice from running with a null pointer when no assignment was found.
  return output_value(text, &value, &length) && splice(text, capacity, value, length, to);
}

void kill_edit(char* text, u32 capacity, u32 word) {
  char* at = std::strstr(text, "    float4 _o = ");
  if (at == nullptr) at = std::strstr(text, "    PSOutput _out;");
  // A length of 0 makes splice a pure insertion, and + 4 steps over the indentation, giving "
  // discard; PSOutput _out;" for several targets.
  if (at == nullptr || !splice(text, capacity, at + 4, 0, "discard; ")) return;
  std::printf("[FPKILL] fp=0x%X discards%c", word, '\n');
}

// FP_IDCOLOR's colour of a program word, channels 0-255.
void id_colour(u32 word, u32 rgb[3]) {
  // Multiplying and folding the high bits down spreads nearby program words over unlike colours;
  // the same word gives the same colour in every run.
  u32 h = word * 0x9E3779B1u;
  h ^= h >> 13;
  h *= 0x5BD1E995u;
  h ^= h >> 15;
  // Setting bit 7 keeps each channel within 128-255, so no program is drawn in a colour near
  // black.
  rgb[0] = ((h >> 16) | 0x80) & 0xFF;
  rgb[1] = ((h >> 8) & 0x7F) | 0x80;
  rgb[2] = (h & 0x7F) | 0x80;
}

void tex_edit(char* text, u32 capacity, u32 word, u32 unit, bool centre) {
  // The texture as the text declares it: the array of sixteen, else one texture per unit.
  const bool array = std::strstr(text, "rsx_tex[") != nullptr;
  char to[128];
  // The fixed centre gives the whole draw one texel position, which shows whether the unit holds
  // an image even when the coordinates are in doubt.
  const char* uv = centre ? "float2(0.5, 0.5)" : "input.tc0.xy";
  if (array) std::snprintf(to, sizeof to, "rsx_tex[%u].Sample(rsx_samp[%u], %s)", unit, unit, uv);
  else std::snprintf(to, sizeof to, "rsx_tex%u.Sample(rsx_samp[%u], %s)", unit, unit, uv);
  if (replace_output(text, capacity, to))
    std::printf("[FP_TEX] program 0x%X rewritten to sample unit %d%c", word, static_cast<int>(unit), '\n');
}

}  // namespace

void d3d12_fp_miss_diagnostics(const fp_pipeline_key& key, u32 program_word) {
  const diag_switches& v = sw();
  if (v.hashdbg) hash_count(program_word);
  if (v.psomissdbg) miss_fields(key, program_word);
  if (v.cubekeydbg) cube_pair_list(program_word, key.cube_mask);
}

void d3d12_fp_text_diagnostics(char* text, u32 capacity, u32 program_word, int instructions) {
  const diag_switches& v = sw();
  // Unlike the other picks, an unset FP_TEX_FP selects every program rather than none.
  const bool chosen = !v.tex_fp.set || v.tex_fp.word == program_word;  // FP_SHOW and FP_TEX
  if (v.one.matches(program_word)) replace_output(text, capacity, "float4(1.0, 1.0, 1.0, 1.0)");
  if (v.kill.matches(program_word)) kill_edit(text, capacity, program_word);
  if (!v.show.empty() && chosen) {
    // The parentheses make the swizzle act on the whole expression: "a + b" becomes float4((a +
    // b).xyz, 1.0). The expression therefore needs at least three components.
    const std::string to = "float4((" + v.show + ").xyz, 1.0)";
    if (replace_output(text, capacity, to.c_str()))
      std::printf("[FPSHOW] fp=0x%X output replaced with %s%c", program_word, v.show.c_str(), '\n');
  }
  if (v.idcolor) {
    u32 rgb[3];
    id_colour(program_word, rgb);
    char to[64];
    // Scales 0-255 to 0-1 for the shader: 128 is written as 0.502 and 255 as 1.000.
    std::snprintf(to, sizeof to, "float4(%.3f,%.3f,%.3f,1.0)", rgb[0] / 255.0, rgb[1] / 255.0, rgb[2] / 255.0);
    if (replace_output(text, capacity, to))
      std::printf("[FPID] fp=0x%X -> rgb(%.0f,%.0f,%.0f)%c", program_word, static_cast<double>(rgb[0]),
                  static_cast<double>(rgb[1]), static_cast<double>(rgb[2]), '\n');
  }
  if (v.tex && chosen) tex_edit(text, capacity, program_word, v.tex_unit, v.tex_uv);
  // Being the last of the replacing edits, its magenta overwrites whatever value an earlier one
  // put in the assignment it finds.
  if (v.force) replace_output(text, capacity, "float4(1.0, 0.0, 1.0, 1.0)");
  if (v.pick.matches(program_word) && !g_picked) {
    // Set before the file is opened, so a failed open is not tried again at the next build of the
    // program.
    g_picked = true;
    if (std::FILE* f = host_fopen("duck_fp.hlsl", "wb")) {
      // The copy is taken after the edits and so contains them. The header comment has no line
      // break, which keeps the line numbers of the file equal to those of the text.
      std::fprintf(f, "/* fp_addr=0x%08X, %d instrs */%s", program_word, instructions, text);
      std::fclose(f);
      std::printf("[DUCKFP] wrote duck_fp.hlsl (fp=0x%08X, %d instrs)%c", program_word, instructions, '\n');
    }
  }
}

void d3d12_fp_diag_test_reset() {
  g_switches.reset();
  // Clearing the counts is enough: rows past a count are not read, and each is rewritten when it
  // is taken again.
  g_build_programs = 0;
  g_cube_pair_count = 0;
  g_psomiss_lines.seen = 0;
  g_picked = false;
}
