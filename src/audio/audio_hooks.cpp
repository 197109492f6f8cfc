// The default slots of g_audio_hooks: the host clock and sleep, and this build's output
// stream; and the buffer duration rule.
#include <cstdlib>

#include "audio/audio_out.h"
#include "host/host.h"

namespace {

u64 host_now_ns() {
  const u64 count = host_perf_counter(), freq = host_perf_frequency();
  return count / freq * 1000000000ull + count % freq * 1000000000ull / freq;
}

void host_sleep(u32 ms) { host_sleep_ms(ms); }

}  // namespace

audio_hooks audio_hooks_default() {
  return {host_now_ns,         host_sleep,        audio_out_open,
          audio_out_close,     audio_out_has_client, audio_out_has_render,
          audio_out_buffer_frames, audio_out_padding, audio_out_write,
          audio_out_wait,      audio_out_thread_enter};
}

audio_hooks g_audio_hooks = audio_hooks_default();

u32 audio_buffer_ms(const char* text) {
  if (text == nullptr || *text == '\0') return AUDIO_BUF_MS_DEFAULT;
  char* end = nullptr;
  const long ms = std::strtol(text, &end, 10);
  if (end == text || ms < static_cast<long>(AUDIO_BUF_MS_MIN) || ms > static_cast<long>(AUDIO_BUF_MS_MAX))
    return AUDIO_BUF_MS_DEFAULT;
  return static_cast<u32>(ms);
}
