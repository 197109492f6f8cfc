// Switches and diagnostics of the per-draw vertex shaders: read once per process, the
// dumps written through the host's UTF-8 file calls.
#include <cstdio>
#include <cstring>

#include "host/host.h"
#include "ppu/env_switch.h"
#include "shaders/rsx_vp_cache_internal.h"
#include "shaders/rsx_vp_texts.h"

namespace {

// Holds the environment switches, patches generated HLSL in place and writes diagnostic files. The
// edits overwrite characters without moving the rest, so they need no buffer capacity and must run
// before the text is compiled. The dump functions take finished text, and two process-wide marks
// limit how much they write. Resetting the switches and resetting the dump marks are separate
// calls, and the cache's test reset makes both.
env_switch_table<rsx_vp_switches> g_switches;

rsx_vp_switches read_switches() {
  rsx_vp_switches s{};
  s.start_off = env_present("VP_START_OFF");
  s.w_one = env_present("VP_W_ONE");
  s.bypass = env_present("VP_BYPASS");
  s.all_attributes = env_present("VTX_ALL_ATTRS");
  s.dump = env_present("VP_DUMP");
  // Left empty when unset, which the dump code reads as off.
  if (const char* dir = env_text("RSX_CAP_DIR")) s.cap_dir = dir;
  if (const char* dbg = env_text("RSX_DBG_VP")) {
    // A separate flag, because 0 is a possible address to match.
    s.dbg_vp = true;
    s.dbg_vp_address = static_cast<u32>(env_parse_u64(dbg, 16, nullptr));
  }
  return s;
}

const char k_w_line[] = "o[0].w = _v.w;";
const char k_w_one[] = "o[0].w = 1.0; ";
// Both are 14 characters; the trailing blank in the replacement makes up the difference.
static_assert(sizeof k_w_line == sizeof k_w_one, "the edit keeps the text's length");
const char k_bypass_line[] = "Out.pos = float4(v[0].xy * 0.5, 0.5, 1.0);";
static_assert(sizeof k_bypass_line <= sizeof RSX_VP_POSITION_LINE, "the bypass line fits the position line");

u32 g_draw_dumps = 0;      // per-draw shaders written to vp2_dump.hlsl
bool g_duck_written = false;

// The mode decides whether an earlier file is replaced ("wb") or extended ("ab"). A file that
// cannot be opened is skipped silently, so diagnostics never stop a draw.
void append_file(const char* path, const char* mode, const char* text) {
  if (std::FILE* f = host_fopen(path, mode)) {
    std::fputs(text, f);
    std::fclose(f);
  }
}

}  // namespace

const rsx_vp_switches& rsx_vp_switch_values() { return g_switches.get(read_switches); }
void rsx_vp_switches_reset() { g_switches.reset(); }

// Patches each occurrence, including those behind a condition test. The terminator is not copied,
// so the text after the match survives.
void rsx_vp_edit_w_one(char* text) {
  for (char* at = std::strstr(text, k_w_line); at; at = std::strstr(at + 1, k_w_line))
    std::memcpy(at, k_w_one, sizeof k_w_one - 1);
}

void rsx_vp_edit_bypass(char* text) {
  char* at = std::strstr(text, RSX_VP_POSITION_LINE);
  if (!at) return;
  const size_t n = sizeof RSX_VP_POSITION_LINE - 1;
  // Blanked first, so nothing of a longer position line remains behind the replacement.
  std::memset(at, ' ', n);
  std::memcpy(at, k_bypass_line, sizeof k_bypass_line - 1);
}

u32 rsx_vp_uses_low_constants(const char* text) {
  // The closing bracket is part of the pattern, so vp_c[10] does not count as vp_c[1].
  for (const char* c : {"vp_c[0]", "vp_c[1]", "vp_c[2]", "vp_c[3]"})
    if (std::strstr(text, c)) return 1;
  return 0;
}

void rsx_vp_dump_draw_shader(const rsx_state& state, const char* text, int instructions, i32 slot) {
  const rsx_vp_switches& sw = rsx_vp_switch_values();
  if (sw.dump && g_draw_dumps < RSX_VP_DUMP_SHADERS) {
    std::string piece = "/* per-draw VS hash pending, " + std::to_string(instructions) + " instrs */\n" + text;
    // The first dump starts the file afresh and later ones are appended, up to
    // RSX_VP_DUMP_SHADERS.
    append_file("vp2_dump.hlsl", g_draw_dumps == 0 ? "wb" : "ab", piece.c_str());
    ++g_draw_dumps;
  }
  if (!sw.cap_dir.empty()) {
    // Bit n is the top bit of unit n's control0: units 0 and 2 set give 0x5.
    u32 vtex = 0;
    for (u32 n = 0; n < RSX_VERTEX_TEXTURE_UNITS; ++n)
      if (state.vertex_textures[n].control0 >> 31) vtex |= 1u << n;
    char name[32], head[128];
    // Slot 7 gives vs_07.hlsl. A shader that later takes over the slot overwrites its file.
    std::snprintf(name, sizeof name, "/vs_%02d.hlsl", slot);
    std::snprintf(head, sizeof head, "/* vs_idx=%d instrs=%d vstart=%u vtex_en=0x%X */\n", slot, instructions,
                  state.shader.program_start, vtex);
    append_file((sw.cap_dir + name).c_str(), "wb", (std::string(head) + text + "\n").c_str());
  }
  // Checked only when a new shader is cached, and written once until the dump reset.
  if (sw.dbg_vp && !g_duck_written && g_rsx_vp_renderer.texture0_address) {
    const u32 tex0 = g_rsx_vp_renderer.texture0_address();
    if (tex0 == sw.dbg_vp_address) {
      char head[96];
      std::snprintf(head, sizeof head, "/* duck VP, %d instrs, tex0=0x%X */", instructions, tex0);
      append_file("duck_vp.hlsl", "wb", (std::string(head) + text).c_str());
      std::fprintf(stderr, "[DUCKVP] wrote duck_vp.hlsl (%d instrs)%c", instructions, '\n');
      g_duck_written = true;
    }
  }
}

void rsx_vp_dump_pipeline_shader(const rsx_state& state, const char* text, int instructions) {
  if (!rsx_vp_switch_values().dump) return;
  // The build calls this before compiling, so the text is on disk even when the compile fails.
  append_file("vp_dump.hlsl", "wb", text);
  std::fprintf(stderr, "[VP] dumped vp_dump.hlsl (%d instrs)\n", instructions);
  std::fprintf(stderr, "[VPRAW] first 3 instrs (%u ucode bytes):\n", state.program.length);
  const u32 n = state.program.length / RSX_VP_INSTRUCTION_BYTES;
  for (u32 i = 0; i < n && i < RSX_VP_DUMP_RAW_INSTRUCTIONS; ++i) {
    const u32* w = state.program.words + 4 * i;
    // Each word is printed from its highest byte down, so the digits read the same on any host.
    std::fprintf(stderr,
                 "[VPRAW]  d0=%02X%02X%02X%02X d1=%02X%02X%02X%02X d2=%02X%02X%02X%02X d3=%02X%02X%02X%02X\n",
                 w[0] >> 24, (w[0] >> 16) & 255, (w[0] >> 8) & 255, w[0] & 255, w[1] >> 24, (w[1] >> 16) & 255,
                 (w[1] >> 8) & 255, w[1] & 255, w[2] >> 24, (w[2] >> 16) & 255, (w[2] >> 8) & 255, w[2] & 255,
                 w[3] >> 24, (w[3] >> 16) & 255, (w[3] >> 8) & 255, w[3] & 255);
  }
}

void rsx_vp_dump_reset() {
  // At 0 the next dump replaces vp2_dump.hlsl instead of extending it.
  g_draw_dumps = 0;
  g_duck_written = false;
}
