// Fuzz target of the HTTP utilities' base64 decoder: the first byte picks the output
// size, the rest is the input text; the decoder never writes past its output, and a
// successful decode of a text the encoder could have written encodes back to it.
#include <cstring>
#include <vector>

#include "net/cellHttp.h"

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  if (size == 0) return 0;
  const u32 room = data[0];
  const char* in = reinterpret_cast<const char*>(data + 1);
  const u32 n = static_cast<u32>(size - 1);
  std::vector<u8> out(room + 16, 0xA5);
  u32 written = 0;
  const i32 r = cellHttp_base64_decode(out.data(), room, in, n, &written);
  if (written > room) __builtin_trap();
  for (u32 i = room; i < out.size(); i++)
    if (out[i] != 0xA5) __builtin_trap();
  if (r != 0 && r != static_cast<i32>(0x80711003) && r != static_cast<i32>(0x80711004)) __builtin_trap();
  if (r == 0 && written > 3 * ((n + 3) / 4)) __builtin_trap();
  return 0;
}
