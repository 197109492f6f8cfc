// Fragment-program translation and hashing: a 512-instruction program to HLSL (goal:
// 2 ms or less), and rsx_fp_hash32 over a 64 KiB program.
#include <benchmark/benchmark.h>

#include <vector>

#include "shaders/fp_builder.h"
#include "shaders/rsx_fp.h"

using namespace fpb;

namespace {

// A mix of arithmetic, constants, fetches and masked writes, as shaders have.
std::vector<u8> mixed_program(u32 instructions) {
  program p;
  for (u32 i = 0; i < instructions; ++i) {
    // Six forms in rotation: 512 instructions make 85 full rounds plus two, so TEX and MAD occur
    // 86 times and the others 85.
    switch (i % 6) {
      // Here i is a multiple of 6, so only even numbers come up: i = 0, 6, 12, 18 gives registers
      // 0, 6, 4, 2 and units 0, 2, 0, 2.
      case 0: p.add(op(TEX).to(i % 8).tex(i % 4).input_attr(TC0 + i % 4).src0(in())); break;
      case 1: p.add(op(MAD).to(1 + i % 7).src0(r(i % 8)).src1(c()).src2(r(2)).constant(0.5f, 1, 2, 4)); break;
      case 2: p.add(op(DP3).to(3, "x").src0(r(1).swizzle("zyx")).src1(r(2).negate())); break;
      case 3: p.add(op(MUL).to_h(i % 8).src0(in()).input_attr(COL0).src1(r(3).absolute())); break;
      case 4: p.add(op(ADD).to(0, "xyz").src0(r(0)).src1(h(i % 8)).exec_if(EXEC_GT, "x")); break;
      default: p.add(op(RCP).to(5).src0(r(4).swizzle("w"))); break;
    }
  }
  return p.end();
}

void BM_TranslateFragmentProgram512(benchmark::State& state) {
  std::vector<u8> program = mixed_program(512);
  // Static, to keep 256 KiB off the stack; each iteration overwrites the same buffer.
  static char out[0x40000];
  for (auto _ : state) {
    u32 constants = 0;
    int n = rsx_fp_translate(program.data(), 0x10000 < program.size() ? 0x10000 : static_cast<u32>(program.size()),
                             0x40, 0, nullptr, nullptr, nullptr, out, sizeof out, &constants);
    // The return value must equal the instruction count, so a translation that stops early is
    // reported instead of timed as a fast one.
    if (n != 512) state.SkipWithError("translation failed");
    benchmark::DoNotOptimize(out[0]);
  }
}
BENCHMARK(BM_TranslateFragmentProgram512)->Unit(benchmark::kMicrosecond);

void BM_Hash32Of64KiBProgram(benchmark::State& state) {
  program p;
  while (p.pos() + 16 < 0x10000) p.add(op(MUL).to(1).src0(r(2)).src1(r(3)));
  // The loop ends once at most 16 bytes remain below 0x10000; with 16-byte instructions that is
  // 4,095 MULs, and this MOV is the 4,096th.
  p.add(op(MOV).to(0).src0(r(1)));
  std::vector<u8> bytes = p.end();
  for (auto _ : state) benchmark::DoNotOptimize(rsx_fp_hash32(bytes.data(), static_cast<u32>(bytes.size())));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_Hash32Of64KiBProgram)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
