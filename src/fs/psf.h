// PARAM.SFO: the little-endian key/value file of a game's identity and of each save.
#pragma once
#include <cstddef>

#include "guest_types.h"

inline constexpr u32 PSF_FILE_MIN = 20;         // the header; a shorter file holds no rows
inline constexpr u32 PSF_FILE_MAX = 0x100000;   // psf_read_value reads files up to 1 MiB whole
inline constexpr u32 PSF_VALUE_MAX = 255;       // psf_read_value's value bytes (the output holds 256)
inline constexpr u16 PSF_FMT_RAW = 0x0004;
inline constexpr u16 PSF_FMT_TEXT = 0x0204;
inline constexpr u16 PSF_FMT_U32 = 0x0404;

// The value of `key` in the PARAM.SFO at the host path, as text into out (at least
// 256 bytes, always terminated): 0, or -1 when the file or the key cannot be read.
int psf_read_value(const char* path, const char* key, char* out);
// The same over a file already in memory.
int psf_read_value_mem(const u8* data, std::size_t size, const char* key, char* out);
