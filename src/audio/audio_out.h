// The seam between the mixing thread and the host: the clock, the sleeps and the output
// stream, as one table of slots. g_audio_hooks starts with the host's clock and this
// build's output stream (audio_out_win32.cpp: WASAPI; audio_out_posix.cpp: no device);
// tests put a fake clock and a fake device in the slots, so pacing and mixing run
// without a sound card and without waiting. No slot is ever null.
#pragma once
#include "guest_types.h"

// ---- Limits -------------------------------------------------------------------------
inline constexpr u32 AUDIO_RATE = 48000;             // frames per second of the stream
inline constexpr u32 AUDIO_BUF_MS_DEFAULT = 60;      // buffer when PS3_AUDIO_BUF_MS is outside 10..500
inline constexpr u32 AUDIO_BUF_MS_MIN = 10;
inline constexpr u32 AUDIO_BUF_MS_MAX = 500;
inline constexpr u32 AUDIO_BUFFER_WAIT_MS = 10;      // longest wait for the device's buffer event in one pass

struct audio_hooks {
  // Nanoseconds on the host's monotonic performance counter, computed by quotient and
  // remainder of the count by its frequency (no 64-bit overflow at any uptime). The
  // pacing base and every "now" come from this one function. Any thread.
  u64 (*now_ns)();
  // Sleeps the mixing thread `ms` milliseconds (1 or more).
  void (*sleep_ms)(u32 ms);
  // Opens and starts the output stream with a buffer of `buffer_ms`; prints each
  // failure and then "[cellAudio] WARNING: Audio backend init failed, continuing
  // silently" itself. True when a stream runs. Called by cellAudioInit before the
  // mixing thread starts.
  bool (*out_open)(u32 buffer_ms);
  // Stops and releases what out_open made; called by cellAudioQuit after the mixing
  // thread has ended. Nothing when nothing is open.
  void (*out_close)();
  // True while an audio client exists, so that its padding can be asked.
  bool (*out_has_client)();
  // True while a render client exists, so that blocks can be written.
  bool (*out_has_render)();
  // The device buffer in frames (0 without a client).
  u32 (*out_buffer_frames)();
  // The frames queued in the device into *frames: 0, or the host's error code when the
  // query fails (or there is no client). Mixing thread only.
  u32 (*out_padding)(u32* frames);
  // Hands n stereo f32 frames (host order, left then right) to the device, released
  // with the silent flag when `silent`; false when the device gave no buffer (the
  // frames are lost). Mixing thread only; n is 1..256 and fits the free space.
  bool (*out_write)(const f32* frames, u32 n, bool silent);
  // Waits up to `ms` for the device's buffer event; sleeps 1 ms when there is none.
  void (*out_wait)(u32 ms);
  // Run first on the mixing thread: time-critical priority and the "Pro Audio" task
  // where the host has them.
  void (*out_thread_enter)();
};
extern audio_hooks g_audio_hooks;
// The hooks as the build provides them (tests restore the table from it).
audio_hooks audio_hooks_default();

// The buffer duration rule of PS3_AUDIO_BUF_MS: a decimal integer in 10..500 gives that
// many milliseconds, anything else (unset, not a number, out of range) 60.
u32 audio_buffer_ms(const char* text);

// ---- Platform pair (audio_out_posix.cpp / audio_out_win32.cpp) ---------------------------
bool audio_out_open(u32 buffer_ms);
void audio_out_close();
bool audio_out_has_client();
bool audio_out_has_render();
u32 audio_out_buffer_frames();
u32 audio_out_padding(u32* frames);
bool audio_out_write(const f32* frames, u32 n, bool silent);
void audio_out_wait(u32 ms);
void audio_out_thread_enter();
