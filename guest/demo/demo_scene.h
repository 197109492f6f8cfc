// The demo's scene player: a scene drives the renderer with RSX methods from a text, one
// command a line ("#" starts a comment; numbers decimal or 0x-hex, a number ending in
// "f" a float standing for its IEEE-754 bits):
//   frames N                 frames to flip, then the demo returns (frames=N wins)
//   load L OFFSET FILE       a file beside the scene into RSX memory L (local or main)
//   fill L OFFSET LENGTH B.. the bytes repeated over LENGTH bytes
//   m METHOD D0 D1 ...       NV4097 methods METHOD, METHOD+4, ... under one header
//   frame                    lines before it run once, lines after it every frame
//   dump L OFFSET LENGTH NAME  after the last frame: "[scene] dump NAME <hex>"
// Layout: display buffers at local offsets 0 and 0x400000 (1280x720, pitch 5120), the
// depth surface at 0x800000; local offsets from 0x1000000 and IO offsets 0x100000 up
// are the scenes' own.
#pragma once
#include <string>
#include <vector>

#include "demo.h"

// One command of a scene.
struct demo_scene_command {
  enum kind_t { LOAD, FILL, METHODS, DUMP } kind;
  bool local;             // L: local memory, else main memory (by IO offset)
  u32 offset, length;     // RSX offset; bytes (fill, dump)
  std::vector<u8> bytes;  // fill: the pattern
  std::vector<u32> words; // methods: the header, then the data words
  std::string name;       // load: the file beside the scene; dump: its name
  u32 line;               // for messages
};

struct demo_scene {
  std::string name;  // the built-in scene's name or the guest path
  u32 frames;        // 0: not given
  std::vector<demo_scene_command> once, every;
};

// Whether scene=NAME names one of the frame loop's own scenes ("clear", "scanout").
bool demo_scene_is_loop_scene(const std::string& name);
// The built-in scene or the guest path's text, parsed; false with a printed message.
bool demo_scene_open(ppu_context* ctx, const std::string& name, demo_scene* out);
// Runs the commands of one part (once or every) for the frame that flips display
// buffer id: memory commands act at once, methods go into the command buffer. The
// once part follows the player's surface set-up only on the first frame. False with a
// printed message.
bool demo_scene_run(ppu_context* ctx, const demo_scene& scene, const std::vector<demo_scene_command>& part);
// The player's surface set-up: display buffer id as colour target A, its depth surface,
// clip and viewport 1280x720.
void demo_scene_surface(ppu_context* ctx, u32 id);
// The dumps, after the last frame; false when one was refused.
bool demo_scene_dumps(ppu_context* ctx, const demo_scene& scene);
