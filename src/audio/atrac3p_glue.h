// The glue to libavcodec's ATRAC3plus decoder: one decoder instance per track handle,
// fed one frame (one block of `block align` bytes) per call, giving planar float PCM
// of 2048 samples per channel. The decoder's log lines reach standard error through
// atrac3p_log_sink.
#pragma once
#include <cstdarg>

#include "guest_types.h"

struct atrac3p_glue;

// A decoder for `channels` and `block_align`, or null when libavcodec refuses them
// (it takes 1 to 4 and 6 to 8 channels and a non-zero block align; a refusal is
// reported through the log sink). Installs the log sink on first use.
atrac3p_glue* atrac3p_glue_open(u32 channels, u32 block_align);
void atrac3p_glue_close(atrac3p_glue* g);  // null: nothing
// Called before decoding restarts from an earlier frame: an empty hook. Restarting
// one frame before the target is what primes the decoder's overlap.
void atrac3p_glue_reset(atrac3p_glue* g);
// Decodes one frame of `length` bytes into plane0 (and plane1 for a second channel),
// at most 2048 samples each; *count gets the samples per channel produced. Negative
// on a decoder error (the planes are then left as they were).
int atrac3p_glue_decode(atrac3p_glue* g, f32* plane0, f32* plane1, u32* count, const u8* frame, u32 length);
// The decoder's log callback: formats the line into 512 bytes and, unless it is of
// the information, verbose, debug or trace levels, prints it to standard error as
// "[cellAtrac] Atrac3/3+: <message>".
void atrac3p_log_sink(void* context, int level, const char* format, va_list arguments);
