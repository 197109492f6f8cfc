// The demo's main(argc, argv, envp): runs its steps in its own order (or only those
// that only=a,b names), then prints "[demo] done" and returns 0 when all succeeded,
// else names the failed steps and returns 1.
#include <algorithm>

#include "demo.h"
#include "demo_functions.h"

// Every step, in the demo's order; each later feature adds its row here.
static const demo_step k_steps[] = {
    {"hello", demo_hello},
    {"game", demo_game},
    {"pad", demo_pad},
    {"files", demo_files},
    {"save", demo_save},
    {"threads", demo_threads},
    {"timer", demo_timer},
    {"memory", demo_memory},
    {"locks", demo_locks},
    {"fibers", demo_fibers},
    {"printf", demo_printf},
    {"trace", demo_trace},
    {"rtc", demo_rtc},
    {"tone", demo_tone},
    {"png", demo_png},
    {"font", demo_font},
    {"dialog", demo_dialog},
    {"osk", demo_osk},
    {"videoout", demo_videoout},
    {"gcm", demo_gcm},
    {"net", demo_net},
    {"memdiag", demo_memdiag},
    {"blit", demo_blit},
    {"spurs", demo_spurs},
    {"spurs_pm", demo_spurs_pm},
    {"spurs_task", demo_spurs_task},
    {"jobchain", demo_jobchain},
    {"echo", demo_echo},
    {"http", demo_http},
    {"trophy", demo_trophy},
    {"score", demo_score},
    {"room", demo_room},
    {"spu", demo_spu},
    {"interp", demo_interp},
    {"mailbox", demo_mailbox},
    {"rawspu", demo_rawspu},
    {"media", demo_media},
    {"frames", demo_frames},
};

void func_00010100(ppu_context* ctx) {
  const demo_args args = demo_read_args(static_cast<u32>(ctx->gpr[3]), static_cast<u32>(ctx->gpr[4]));
  for (const std::string& name : args.only) {
    const bool known = std::any_of(std::begin(k_steps), std::end(k_steps),
                                   [&](const demo_step& s) { return name == s.name; });
    if (!known) demo_print(ctx, nullptr, "[demo] only: no step named '%s'", name.c_str());
  }
  std::string failed;
  for (const demo_step& step : k_steps) {
    if (!args.only.empty() && std::find(args.only.begin(), args.only.end(), step.name) == args.only.end()) continue;
    if (!step.run(ctx, args)) failed += failed.empty() ? step.name : std::string(",") + step.name;
  }
  if (failed.empty()) {
    demo_print(ctx, nullptr, "[demo] done");
    ctx->gpr[3] = 0;
  } else {
    demo_print(ctx, nullptr, "[demo] failed: %s", failed.c_str());
    ctx->gpr[3] = 1;
  }
}
