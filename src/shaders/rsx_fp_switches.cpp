// Switches of the fragment-program translator, read once per process.
#include <cstdlib>
#include <cstring>

#include "ppu/env_switch.h"
#include "shaders/rsx_fp_internal.h"

// Turns environment variables into the translator's switches and holds the budgets that limit its
// warnings. The settings are read through read_switches on demand and kept until
// rsx_fp_reload_switches resets them.
diag_budget g_fp_warn_compare_layout;
diag_budget g_fp_warn_compare_fetch;
diag_budget g_fp_warn_gamma_fetch;
diag_budget g_fp_warn_sign_fetch;
diag_budget g_fp_debug_notice;

namespace {
env_switch_table<rsx_fp_switches> g_fp_switches;

rsx_fp_switches read_switches() {
  rsx_fp_switches s{};
  s.safe_div = env_present("RSX_FP_SAFE_DIV");
  return rsx_fp_parse_debug(env_text("RSX_FP_DEBUG"), s);
}
}  // namespace

// "<hex hash>:<decimal N>:<r|h><register>[.<swizzle>]"
rsx_fp_switches rsx_fp_parse_debug(const char* value, rsx_fp_switches s) {
  // Turned on only at the very end, so text that breaks off early leaves debugging off.
  // "1f:3:r2.xy" gives hash 0x1f, instruction 3, file r, register 2 and swizzle ".xy".
  s.debug_on = false;
  if (!value) return s;
  const char* rest = nullptr;
  s.debug_hash = env_parse_u64(value, 16, &rest);
  if (!rest || *rest != ':') return s;
  char* after = nullptr;
  // Compared with a count from 0 of result-producing instructions, so 0 captures the register
  // before any result is written.
  s.debug_instruction = std::strtol(rest + 1, &after, 10);
  if (!after || *after != ':') return s;
  const char* spec = after + 1;
  size_t spec_len = std::strlen(spec);
  if (spec_len > RSX_FP_DEBUG_SPEC_CHARS) spec_len = RSX_FP_DEBUG_SPEC_CHARS;
  std::memcpy(s.debug_spec, spec, spec_len);
  s.debug_spec[spec_len] = 0;
  if (s.debug_spec[0] != 'r' && s.debug_spec[0] != 'h') return s;
  s.debug_file = s.debug_spec[0];
  const char* tail = nullptr;
  u64 reg = env_parse_u64(s.debug_spec + 1, 10, &tail);
  s.debug_register = reg < RSX_FP_REGISTERS ? static_cast<u32>(reg) : 0;
  // The swizzle goes into shader text: only component letters are taken.
  s.debug_swizzle[0] = 0;
  if (tail && *tail == '.') {
    // strchr also matches the terminating zero, so the loop must test for the end of the text
    // first.
    u32 n = 0;
    while (n < 4 && tail[1 + n] && std::strchr("xyzwrgba", tail[1 + n])) ++n;
    if (n > 0) {
      s.debug_swizzle[0] = '.';
      std::memcpy(s.debug_swizzle + 1, tail + 1, n);
      s.debug_swizzle[1 + n] = 0;
    }
  }
  s.debug_on = true;
  return s;
}

const rsx_fp_switches& rsx_fp_switch_values() { return g_fp_switches.get(read_switches); }
void rsx_fp_reload_switches() { g_fp_switches.reset(); }
