// Inside the per-draw vertex shaders: their switches, diagnostic dumps and text edits.
#pragma once
#include <string>

#include "shaders/rsx_vp_cache.h"

struct rsx_vp_switches {
  bool start_off;      // VP_START_OFF
  bool w_one;          // VP_W_ONE
  bool bypass;         // VP_BYPASS
  bool all_attributes; // VTX_ALL_ATTRS
  bool dump;           // VP_DUMP
  std::string cap_dir; // RSX_CAP_DIR ("" unset)
  bool dbg_vp;         // RSX_DBG_VP set
  u32 dbg_vp_address;  // its hexadecimal value
};
const rsx_vp_switches& rsx_vp_switch_values();
void rsx_vp_switches_reset();

// rsx_vp_pipelines_init's work for a given state (the per-draw path passes its own).
void rsx_vp_pipelines_build(const rsx_state* state);
void rsx_vp_pipelines_test_reset();
// The two pixel texts of the pipeline pair: coverage (atlas alpha test) and colour.
extern const char k_rsx_vpps_text[];
extern const char k_rsx_vppsc_text[];

// VP_W_ONE: "o[0].w = _v.w;" becomes "o[0].w = 1.0; " (same length).
void rsx_vp_edit_w_one(char* text);
// VP_BYPASS: the position line becomes a pass-through of v[0].xy, blank-padded.
void rsx_vp_edit_bypass(char* text);
// The text reads one of vp_c[0] to vp_c[3].
u32 rsx_vp_uses_low_constants(const char* text);

// The diagnostic files of a new per-draw shader (VP_DUMP, RSX_CAP_DIR, RSX_DBG_VP).
void rsx_vp_dump_draw_shader(const rsx_state& state, const char* text, int instructions, i32 slot);
// VP_DUMP's files of the pipeline shader: vp_dump.hlsl and the [VPRAW] list.
void rsx_vp_dump_pipeline_shader(const rsx_state& state, const char* text, int instructions);
void rsx_vp_dump_reset();
