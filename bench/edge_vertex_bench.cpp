// The EDGE engine's vertex path: f32 positions of 4,096 vertices unpacked into a stream
// and written as three output attributes (packed 11:11:10, two u8-normalised and one u8
// component: 7 bytes a vertex, since one slot of 4,096 vertices must fit the 30,720-byte
// staging area), through the interpreter. Reports the time per vertex.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "guest_endian.h"
#include "spurs/edge_dma.h"
#include "spurs/edge_engine.h"

namespace {

constexpr u16 VERTICES = 4096, COUNTS = 0x40, BLOCK_A = 0x80, DATA = 0x200;

void put16(std::vector<u8>& b, u32 at, u16 v) { be_store16(b.data() + at, v); }

// Counts (7), format blocks (8), unpack slot 1 (9), write slot 0 (42); the run then ends
// at the end of the stream, without a commit.
std::vector<u8> vertex_stream() {
  std::vector<u8> s(DATA + 12u * VERTICES, 0);
  const u16 cmds[] = {0x0700, COUNTS, 0, 0, 0x0800, BLOCK_A, 0, 0x0908, DATA, 0, 1, 0x2A00};
  for (u32 i = 0; i < sizeof cmds / 2; i++) put16(s, 2 + 2 * i, cmds[i]);
  put16(s, 0, static_cast<u16>(2 + sizeof cmds));
  put16(s, COUNTS, VERTICES);
  // Block A: slot 0 the output record at 0x14, slot 1 the input table at 0x28.
  u8* a = s.data() + BLOCK_A;
  be_store16(a, 0x40);
  be_store16(a + 2, 0x14);
  be_store16(a + 4, 0x28);
  be_store16(a + 0x14, 3);
  be_store16(a + 0x16, 7);
  be_store32(a + 0x18, 1u << 24 | 4u << 20 | 3u << 16 | 0);  // packed position
  be_store32(a + 0x1C, 1u << 24 | 5u << 20 | 2u << 16 | 4);  // x and y as u8 normalised
  be_store32(a + 0x20, 1u << 24 | 6u << 20 | 1u << 16 | 6);  // x as u8
  be_store16(a + 0x28, 1);
  be_store16(a + 0x2A, 12);
  be_store32(a + 0x2C, 1u << 24 | 0u << 20 | 3u << 16 | 0);  // f32 position
  for (u32 j = 0; j < 3u * VERTICES; j++) {
    const float f = static_cast<float>(j % 97) / 97.0f - 0.5f;
    u32 bits;
    std::memcpy(&bits, &f, 4);
    be_store32(s.data() + DATA + 4 * j, bits);
  }
  return s;
}

void BM_edge_unpack_and_write_4096(benchmark::State& state) {
  if (!edge_cpu_supported()) {
    state.SkipWithError("the processor lacks AVX2 or FMA");
    return;
  }
  const std::vector<u8> s = vertex_stream();
  edge_dma_context dma{};
  const edge_dma_ops ops = edge_dma_ops_for(&dma);
  const edge_stream_desc desc{s.data(), static_cast<u32>(s.size()), 0};
  edge_scratch* scratch = edge_scratch_for_thread();
  edge_run_result r{};
  for (auto _ : state) {
    edge_stream_execute(&r, &desc, &ops, scratch);
    benchmark::DoNotOptimize(r);
  }
  if (r.command_count != 4 || edge_last_op_context()->staging_used != 7u * VERTICES) {
    state.SkipWithError("the stream did not unpack and write its vertices");
  }
  state.counters["ns_per_vertex"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * VERTICES, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_edge_unpack_and_write_4096);

}  // namespace

BENCHMARK_MAIN();
