// Fuzz target of the ATRAC3plus track header: the input is a whole track file, parsed
// as cellAtracSetDataAndGetMemSize parses it. A header it accepts must describe a
// track the decode loop can walk: one or two channels, a non-zero block align, a data
// chunk inside the file's first bytes, and loop points inside [first, end).
#include <cstdint>

#include "audio/cellAtrac.h"

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  if (size > UINT32_MAX) return 0;
  cellAtrac_riff r{};
  if (cellAtrac_parse_riff(data, static_cast<u32>(size), &r) != 0) return 0;
  if ((r.channels != 1 && r.channels != 2) || r.block_align == 0 || r.data_offset > size) __builtin_trap();
  if (r.first_sample < 0 || r.end_sample < 0) __builtin_trap();
  if (r.loop_start >= 0 && (r.loop_start < r.first_sample || r.loop_end <= r.loop_start || r.loop_end > r.end_sample))
    __builtin_trap();
  return 0;
}
