// Step "frames": the game's frame loop. GCM is set up (through the gcm step's helper
// when that step did not run), two 1280x720 display buffers are set and a vblank and a
// flip handler installed (demo functions counting their calls in guest memory). Each
// frame requests a flip of the other buffer, waits for the flip status with the timer
// sleep, reads pad port 0 and pumps the system utility's callbacks. Every 60 frames it
// prints the flip and handler counts. frames=N ends the loop after the N-th completed
// flip; without it (or with 0) the loop runs until the system asks the game to exit
// (status 0x101, as when the player closes the window), when the demo ends the process
// itself with code 0. scene=NAME chooses what each frame shows: "clear" clears the
// surface through the command buffer to a colour that changes every second; "scanout"
// fills both display buffers with the pattern red x, green y, blue x XOR y (X8R8G8B8,
// stored big-endian) before it sets them, and clears nothing, so every frame shows the
// buffer itself and none shows a buffer half filled. Any other name is a scene for the
// scene player (demo_scene.h): a built-in one ("quad", the default: a coloured,
// textured quad; "vpquad": that quad through its own vertex and fragment programs) or a
// scene file's guest path; the player's surface set-up and the
// scene's lines take the place of the frame loop's own surface set-up and clear.
#include <cstdlib>
#include <string>

#include "demo.h"
#include "demo_functions.h"
#include "demo_layout.h"
#include "demo_scene.h"

namespace {

constexpr u32 DEMO_NID_GCM_SET_DISPLAY_BUFFER = 0xA53D12AE;  // cellGcmSetDisplayBuffer
constexpr u32 DEMO_NID_GCM_SET_FLIP_COMMAND_CTX = 0x21397818;  // _cellGcmSetFlipCommand
constexpr u32 DEMO_NID_GCM_GET_CONTROL_REGISTER = 0xA547ADDE;  // cellGcmGetControlRegister
constexpr u32 DEMO_NID_GCM_GET_LABEL_ADDRESS = 0xF80196C1;   // cellGcmGetLabelAddress
constexpr u32 DEMO_NID_GCM_GET_FLIP_STATUS = 0x72A577CE;     // cellGcmGetFlipStatus
constexpr u32 DEMO_NID_GCM_SET_VBLANK_HANDLER = 0xA91B0402;  // cellGcmSetVBlankHandler
constexpr u32 DEMO_NID_GCM_SET_FLIP_HANDLER = 0xA41EF7E8;    // cellGcmSetFlipHandler
constexpr u32 DEMO_NID_PAD_INIT = 0x1CF98800;                // cellPadInit
constexpr u32 DEMO_NID_PAD_END = 0x4D9B75D5;                 // cellPadEnd
constexpr u32 DEMO_NID_PAD_GET_DATA = 0x8B72CDA1;            // cellPadGetData
constexpr u32 DEMO_NID_TIME_GET_SYSTEM_TIME = 0x8461E528;    // sys_time_get_system_time
constexpr u32 DEMO_NID_GCM_GET_CONFIGURATION = 0xE315A0B2;   // cellGcmGetConfiguration
constexpr u32 DEMO_DISPLAY_WIDTH = 1280, DEMO_DISPLAY_HEIGHT = 720, DEMO_DISPLAY_PITCH = 5120;
constexpr u32 DEMO_DISPLAY_OFFSETS[2] = {0, 0x400000};
constexpr u32 DEMO_FLIP_POLL_US = 1000;       // the wait for a flip sleeps this long between polls
constexpr u32 DEMO_FLIP_POLLS = 2000;         // and gives up after this many (2 s)
constexpr u32 DEMO_REPORT_EVERY = 60;         // frames between two report lines
constexpr u32 DEMO_FRAMES_LABEL = 64;         // the label each frame's semaphore release writes
constexpr u32 DEMO_MARKER_ROOM = 4104;        // the room the marker writer wants before end
constexpr u32 DEMO_SURFACE_FORMAT = 0x48;     // A8R8G8B8 colour, Z24S8 depth
constexpr u32 DEMO_CLEAR_COLOUR_MASK = 0xF0;  // CLEAR_SURFACE: the colour channels
constexpr u32 DEMO_CLEAR_COLOURS[4] = {0xFF203060, 0xFF206030, 0xFF602030, 0xFF606060};  // one a second

}  // namespace

// The system-utility callback: r3 = status, r4 = param, r5 = userdata.
void func_00010500(ppu_context* ctx) {
  if (static_cast<u32>(ctx->gpr[3]) == DEMO_STATUS_EXITGAME) vm_write32(demo_scratch + DEMO_FRAMES_EXIT, 1);
  ctx->gpr[3] = 0;
}

// The vblank handler: r3 = the vblank count; counts its calls.
void func_00010800(ppu_context* ctx) {
  vm_write32(demo_scratch + DEMO_FRAMES_VBLANKS, vm_read32(demo_scratch + DEMO_FRAMES_VBLANKS) + 1);
  ctx->gpr[3] = 0;
}

// The flip handler: r3 = 1 for a completed flip; counts its calls.
void func_00010900(ppu_context* ctx) {
  vm_write32(demo_scratch + DEMO_FRAMES_FLIPS, vm_read32(demo_scratch + DEMO_FRAMES_FLIPS) + 1);
  ctx->gpr[3] = 0;
}

namespace {

bool fail(ppu_context* ctx, const char* what, u32 code) {
  demo_print(ctx, "frames", "%s = 0x%08X", what, code);
  demo_print(ctx, "frames", "FAILED");
  return false;
}

u64 now_us(ppu_context* ctx) { return demo_firmware(ctx, DEMO_NID_TIME_GET_SYSTEM_TIME, {}); }

// Pumps the callbacks; an exit request ends the process here with code 0.
void pump_callbacks(ppu_context* ctx) {
  demo_firmware(ctx, DEMO_NID_SYSUTIL_CHECK, {});
  if (vm_read32(demo_scratch + DEMO_FRAMES_EXIT) != 0) {
    demo_print(ctx, "frames", "exit requested");
    demo_syscall(ctx, DEMO_SYSCALL_PROCESS_EXIT, {0});
  }
}

// Waits with the timer sleep until the flip status reads 0 (done); false after the limit.
bool wait_flip(ppu_context* ctx) {
  for (u32 i = 0; i < DEMO_FLIP_POLLS; i++) {
    if (demo_firmware(ctx, DEMO_NID_GCM_GET_FLIP_STATUS, {}) == 0) return true;
    demo_syscall(ctx, DEMO_SYSCALL_USLEEP, {DEMO_FLIP_POLL_US});
    pump_callbacks(ctx);
  }
  return false;
}

// One frame through the command buffer: the surface of buffer id, a clear to a colour
// that changes every second, SET_REFERENCE(frame), the semaphore offset of the frames
// label and its release with the frame number, then the flip marker; put stored.
// 0 or the failing call's result.
// Without clear (the "scanout" scene) the clear's two methods are left out. With a
// scene, its once lines (first frame), the player's surface set-up and its frame lines
// replace the surface set-up and the clear (DEMO_SCENE_FAILED when a line fails).
constexpr u32 DEMO_SCENE_FAILED = 0xFFFFFFFF;
u32 draw_frame(ppu_context* ctx, u32 frame, u32 id, bool clear, const demo_scene* scene) {
  if (scene != nullptr) {
    if (frame == 1 && !demo_scene_run(ctx, *scene, scene->once)) return DEMO_SCENE_FAILED;
    demo_scene_surface(ctx, id);
    if (!demo_scene_run(ctx, *scene, scene->every)) return DEMO_SCENE_FAILED;
    const u32 tail[] = {0x00040050, frame, 0x00040064, DEMO_FRAMES_LABEL * 16, 0x0004006C, frame};
    const u32 context = demo_gcm_write(ctx, tail, sizeof tail / 4, DEMO_MARKER_ROOM);
    const u32 r = static_cast<u32>(demo_firmware(ctx, DEMO_NID_GCM_SET_FLIP_COMMAND_CTX, {context, id}));
    return r != 0 ? r : demo_gcm_kick(ctx);
  }
  const u32 colour = DEMO_CLEAR_COLOURS[(frame / DEMO_REPORT_EVERY) % 4];
  const u32 words[] = {0x00040208, DEMO_SURFACE_FORMAT,  0x0004020C, DEMO_DISPLAY_PITCH,
                       0x00040210, DEMO_DISPLAY_OFFSETS[id], 0x00040200, DEMO_DISPLAY_WIDTH << 16,
                       0x00040204, DEMO_DISPLAY_HEIGHT << 16, 0x00041D90, colour,
                       0x00041D94, DEMO_CLEAR_COLOUR_MASK, 0x00040050, frame,
                       0x00040064, DEMO_FRAMES_LABEL * 16, 0x0004006C, frame};
  constexpr u32 k_clear_at = 10, k_clear_words = 4;  // SET_COLOR_CLEAR_VALUE and CLEAR_SURFACE
  u32 sent[sizeof words / 4];
  u32 count = 0;
  for (u32 i = 0; i < sizeof words / 4; i++)
    if (clear || i < k_clear_at || i >= k_clear_at + k_clear_words) sent[count++] = words[i];
  const u32 context = demo_gcm_write(ctx, sent, count, DEMO_MARKER_ROOM);
  const u32 r = static_cast<u32>(demo_firmware(ctx, DEMO_NID_GCM_SET_FLIP_COMMAND_CTX, {context, id}));
  if (r != 0) return r;
  return demo_gcm_kick(ctx);
}

// The "scanout" scene's pattern into the display buffer at local offset `offset`, where
// local is the local memory's guest address.
void fill_pattern(u32 local, u32 offset) {
  for (u32 y = 0; y < DEMO_DISPLAY_HEIGHT; y++) {
    const u32 row = local + offset + y * DEMO_DISPLAY_PITCH;
    for (u32 x = 0; x < DEMO_DISPLAY_WIDTH; x++)
      vm_write32(row + 4 * x, (x & 255) << 16 | (y & 255) << 8 | ((x ^ y) & 255));
  }
}

// Reads pad port 0 and prints its digital word when it changes.
void read_pad(ppu_context* ctx, u32* shown) {
  const u32 data = demo_scratch + DEMO_FRAMES_PAD;
  if (demo_firmware(ctx, DEMO_NID_PAD_GET_DATA, {0, data}) != 0) return;
  const u32 buttons = (vm_read16(data + 4 + 2 * 3) & 0xFF) << 8 | (vm_read16(data + 4 + 2 * 2) & 0xFF);
  if (buttons != *shown) {
    demo_print(ctx, "frames", "pad 0x%04X", buttons);
    *shown = buttons;
  }
}

}  // namespace

bool demo_frames(ppu_context* ctx, const demo_args& args) {
  long frames = std::strtol(args.get("frames", "0").c_str(), nullptr, 10);
  const std::string scene = args.get("scene", "quad");
  const bool clear = scene == "clear";
  demo_scene played{};
  const bool player = !demo_scene_is_loop_scene(scene);
  if (player) {
    const u32 init = demo_gcm_setup(ctx);  // the scene's memory commands need GCM's layout
    if (init != 0) return fail(ctx, "GCM set-up", init);
    if (!demo_scene_open(ctx, scene, &played)) {
      demo_print(ctx, "frames", "FAILED");
      return false;
    }
    if (frames <= 0) frames = played.frames;  // the setting frames=N wins
  }
  const bool bounded = frames > 0;
  for (u32 word : {DEMO_FRAMES_EXIT, DEMO_FRAMES_VBLANKS, DEMO_FRAMES_FLIPS}) vm_write32(demo_scratch + word, 0);
  const u32 reg = static_cast<u32>(demo_firmware(ctx, DEMO_NID_SYSUTIL_REGISTER, {0, demo_opd_frames_event, 0}));
  if (reg != 0) return fail(ctx, "cellSysutilRegisterCallback", reg);
  const u32 init = demo_gcm_setup(ctx);
  if (init != 0) return fail(ctx, "GCM set-up", init);
  if (scene == "scanout") {
    const u32 config = demo_scratch + DEMO_GCM_CONFIG;
    const u32 got = static_cast<u32>(demo_firmware(ctx, DEMO_NID_GCM_GET_CONFIGURATION, {config}));
    if (got != 0) return fail(ctx, "cellGcmGetConfiguration", got);
    for (u32 offset : DEMO_DISPLAY_OFFSETS) fill_pattern(vm_read32(config), offset);
  }
  for (u32 id = 0; id < 2; id++) {
    const u32 r = static_cast<u32>(demo_firmware(ctx, DEMO_NID_GCM_SET_DISPLAY_BUFFER,
                                                 {id, DEMO_DISPLAY_OFFSETS[id], DEMO_DISPLAY_PITCH, DEMO_DISPLAY_WIDTH,
                                                  DEMO_DISPLAY_HEIGHT}));
    if (r != 0) return fail(ctx, "cellGcmSetDisplayBuffer", r);
  }
  demo_firmware(ctx, DEMO_NID_GCM_SET_VBLANK_HANDLER, {demo_opd_vblank});
  demo_firmware(ctx, DEMO_NID_GCM_SET_FLIP_HANDLER, {demo_opd_flip});
  const u32 label = static_cast<u32>(demo_firmware(ctx, DEMO_NID_GCM_GET_LABEL_ADDRESS, {DEMO_FRAMES_LABEL}));

  const u32 pad = static_cast<u32>(demo_firmware(ctx, DEMO_NID_PAD_INIT, {1}));
  u32 pad_shown = 0;
  const u64 start = now_us(ctx);
  long completed = 0;
  bool ok = true;
  for (u32 frame = 1; !bounded || completed < frames; frame++) {
    const u32 r = draw_frame(ctx, frame, frame & 1, clear, player ? &played : nullptr);
    if (r == DEMO_SCENE_FAILED) {
      demo_print(ctx, "frames", "FAILED");
      ok = false;
      break;
    }
    if (r != 0) {
      ok = fail(ctx, "the frame's commands", r);
      break;
    }
    if (!wait_flip(ctx)) {
      demo_print(ctx, "frames", "frame %u: the flip did not complete", frame);
      ok = false;
      break;
    }
    ++completed;
    if (pad == 0) read_pad(ctx, &pad_shown);
    pump_callbacks(ctx);
    if (frame % DEMO_REPORT_EVERY == 0) {
      demo_print(ctx, "frames", "frame %u: flips %u, flip handler %u, vblank handler %u, %u ms", frame,
                 static_cast<u32>(completed), vm_read32(demo_scratch + DEMO_FRAMES_FLIPS),
                 vm_read32(demo_scratch + DEMO_FRAMES_VBLANKS), static_cast<u32>((now_us(ctx) - start) / 1000));
      const u32 control = static_cast<u32>(demo_firmware(ctx, DEMO_NID_GCM_GET_CONTROL_REGISTER, {}));
      demo_print(ctx, "frames", "frame %u: label %u, ref %u", frame, vm_read32(label), vm_read32(control + 8));
    }
  }
  if (pad == 0) demo_firmware(ctx, DEMO_NID_PAD_END, {});
  demo_firmware(ctx, DEMO_NID_GCM_SET_VBLANK_HANDLER, {0});
  demo_firmware(ctx, DEMO_NID_GCM_SET_FLIP_HANDLER, {0});
  demo_firmware(ctx, DEMO_NID_SYSUTIL_UNREGISTER, {0});
  if (ok && player && !demo_scene_dumps(ctx, played)) ok = fail(ctx, "the scene's dumps", 1);
  if (!ok) return false;
  demo_print(ctx, "frames", "%ld frames", completed);
  demo_print(ctx, "frames", "ok");
  return true;
}
