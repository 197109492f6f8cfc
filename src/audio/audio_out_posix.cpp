// The output stream where the build has no sound device: nothing opens, so the mixing
// thread counts the free space as unlimited and paces on the clock alone; read indices,
// tags and notify events run as with a device. The AUDIO_WAV dump is this build's
// record of what would have played.
#include "audio/audio_out.h"
#include "host/host.h"

bool audio_out_open(u32) { return false; }
void audio_out_close() {}
bool audio_out_has_client() { return false; }
bool audio_out_has_render() { return false; }
u32 audio_out_buffer_frames() { return 0; }
u32 audio_out_padding(u32*) { return 0x80004005u; }  // no client: never asked
bool audio_out_write(const f32*, u32, bool) { return false; }
void audio_out_wait(u32) { host_sleep_ms(1); }
void audio_out_thread_enter() {}
