// The audio switches, read once on first use.
#include "audio/audio_internal.h"
#include "audio/audio_out.h"

namespace {

// Gathers the audio environment variables into one struct, which audio_sw() serves from a shared
// table until audio_switches_reload() resets it.
env_switch_table<audio_switches> g_switches;

audio_switches read_switches() {
  audio_switches s{};
  s.no_audio = env_present("PS3_NO_AUDIO");
  s.mute = env_present("PS3_MUTE");
  s.peak = env_present("AUDIO_PEAK");
  s.rate = env_present("AUDIO_RATE");
  // A null result leaves s.wav value-initialised, so null is never assigned to it.
  if (const char* wav = env_text("AUDIO_WAV")) s.wav = wav;
  // Null is passed on here, so audio_buffer_ms must accept it.
  s.buffer_ms = audio_buffer_ms(env_text("PS3_AUDIO_BUF_MS"));
  return s;
}

}  // namespace

const audio_switches& audio_sw() { return g_switches.get(read_switches); }
void audio_switches_reload() { g_switches.reset(); }
