// Fuzz target of the EDGE engine's command stream: the input's first byte chooses which
// guest operations fail (bit 0 the allocation, bit 1 the gets, bit 2 the puts), the rest
// is the stream, followed in its local store by zeros. It runs through the interpreter
// with every opcode handler over the per-thread scratch, against guest operations that
// touch no guest memory but read every byte they are handed. No input may crash or read
// or write outside the stream, the scratch or the buffers it was given.
#include <cstring>
#include <vector>

#include "spurs/edge_engine.h"

namespace {

u8 g_fail = 0;
volatile u8 g_sink = 0;

void consume(const void* src, u32 size) {
  const u8* p = static_cast<const u8*>(src);
  u8 x = 0;
  for (u32 i = 0; i < size; i++) x ^= p[i];
  g_sink = x;
}

bool get(edge_dma_context*, u32, void* dst, u32 size) {
  if ((g_fail & 2) != 0) return false;
  std::memset(dst, 0x5A, size);
  return true;
}
bool get_list(edge_dma_context*, const u32* elements, u32 count, void* dst) {
  if ((g_fail & 2) != 0) return false;
  u8* out = static_cast<u8*>(dst);
  for (u32 i = 0; i < count; i++) {
    std::memset(out, static_cast<int>(i), elements[2 * i]);
    out += elements[2 * i];
  }
  return true;
}
bool put(edge_dma_context* ctx, u32, const void* src, u32 size) {
  ctx->wrote_guest = 1;
  consume(src, size);
  return (g_fail & 4) == 0;
}
bool alloc(edge_dma_context*, const u32* request, u32* answer) {
  if ((g_fail & 1) != 0) {
    answer[0] = 0;
    answer[1] = request[6];
    return false;
  }
  answer[0] = 0x00100000;
  answer[1] = 0x00100000 + ((request[2] + 127) & ~127u);
  return true;
}
bool put_flush(edge_dma_context* ctx, u32 ea, const void* src, u32 size, u8) { return put(ctx, ea, src, size); }
void signal(edge_dma_context* ctx) { ctx->signal = 1; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  if (size < 1 || !edge_cpu_supported()) return 0;
  g_fail = data[0];
  // The stream sits at the start of what is left of a local store: its bytes available
  // run to the end, zeros after the input.
  const u32 available = EDGE_LS_SIZE - 0x8000;
  static std::vector<u8> ls(available);
  const size_t n = size - 1 < available ? size - 1 : available;
  std::memcpy(ls.data(), data + 1, n);
  std::memset(ls.data() + n, 0, available - n);
  edge_dma_context dma{};
  const edge_dma_ops ops{&dma, get, get_list, put, alloc, put_flush, signal};
  const edge_stream_desc desc{ls.data(), available, 3};
  edge_run_result result{};
  edge_stream_execute(&result, &desc, &ops, edge_scratch_for_thread());
  return 0;
}
