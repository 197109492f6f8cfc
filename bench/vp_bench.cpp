// Vertex programs: the per-draw lookup of an unchanged program (goal: 30 ns or less), a
// memo miss on a 512-instruction program (10 us or less), translating a 544-instruction
// program with flow control (2 ms or less), and a disk-cache hit on a 20 KB text with a
// 10 KB blob (0.5 ms or less).
#include <benchmark/benchmark.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gcm/rsx_state.h"
#include "host/host.h"
#include "shaders/rsx_shader_cache.h"
#include "shaders/rsx_vp.h"
#include "shaders/rsx_vp_cache.h"
#include "shaders/vp_builder.h"

using namespace vpb;

namespace {

// A compiler whose bytecode is "DXBC" and blob_bytes - 4 bytes of the text's length.
std::map<rsx_blob, std::vector<u8>> g_blobs;
// Handles start at 1 and only count up, so 0 never names a blob and the compile callback can
// return it for "no error text".
rsx_blob g_next = 1;
u64 g_blob_bytes = 10240;
rsx_blob new_blob(u64 size) {
  g_blobs[g_next].assign(size, 0);
  return g_next++;
}
// The callbacks are matched by position: compile, create a blob, get its data, get its size,
// release it. All of them work on g_blobs, and erasing the map entry on release is what frees the
// bytes.
const rsx_shader_compiler k_compiler = {
    [](const char*, u64 length, const char*, const char*, const char*, rsx_blob* code, rsx_blob* errors) -> u32 {
      *errors = 0;
      *code = new_blob(g_blob_bytes);
      std::memcpy(g_blobs[*code].data(), "DXBC", 4);
      // Only the low byte of the length is kept, so a text of 20,500 bytes fills the blob with
      // 0x14. g_blob_bytes must be at least 4, or the subtraction wraps.
      std::memset(g_blobs[*code].data() + 4, static_cast<int>(length & 0xFF), g_blob_bytes - 4);
      return 0;
    },
    [](u64 size, rsx_blob* blob) -> u32 {
      *blob = new_blob(size);
      return 0;
    },
    [](rsx_blob b) { return g_blobs[b].data(); },
    [](rsx_blob b) { return static_cast<u64>(g_blobs[b].size()); },
    [](rsx_blob b) { g_blobs.erase(b); },
};

// Arithmetic over inputs, constants and temporaries, as transform programs have.
program mixed_program(u32 instructions, bool flow) {
  program p;
  for (u32 i = 0; i < instructions; ++i) {
    if (flow && i % 16 == 15) {
      // Slots 15, 47 and so on branch, while 31, 63 and so on call. The target lies nine
      // instructions ahead and wraps to stay inside the program: with 544 instructions, slot 15
      // goes to 24 and slot 543 to 8.
      p.add(insn().flow(i % 32 == 15 ? SBRA : SCAL).cond(C_GT, 0, "xxxx").target((i + 9) % instructions));
      continue;
    }
    switch (i % 4) {
      case 0: p.add(insn().vec(VDP4, "x").out(O_POS).constant(i & 511).input(0).src0(c()).src1(in())); break;
      case 1: p.add(insn().vec(VMAD).vtemp(i % 32).constant(i & 511).input(i % 16).src0(in()).src1(c()).src2(r(1))); break;
      case 2: p.add(insn().vec(VMUL, "xyz").sca(SRSQ, "w").stemp(3).out(O_COL0).src0(r(2)).src1(r(3)).src2(r(4))); break;
      // Here i % 4 is 3, so i % 8 is 3 or 7 and only those two offsets from O_TC0 are written.
      default: p.add(insn().vec(VMOV).out(O_TC0 + i % 8).vtemp(5).conditional().cond(C_GE, 0, "wzyx").src0(r(i % 32))); break;
    }
  }
  return p.finish();
}

// Puts a program into a fresh state with the disk cache switched off. The variable is set before
// the shader cache is reinitialised, and the stub compiler is installed before any lookup can need
// it.
struct draw_fixture {
  std::unique_ptr<rsx_state> state = std::make_unique<rsx_state>();
  explicit draw_fixture(u32 instructions) {
    host_env_set("RSX_NO_SHADER_DISK_CACHE", "1");
    rsx_shader_cache_test_reinit();
    g_rsx_shader_compiler = &k_compiler;
    rsx_vp_cache_test_reset();
    rsx_state_reset(state.get());
    const program p = mixed_program(instructions, false);
    std::memcpy(state->program.words, p.words.data(), p.words.size() * 4);
    state->program.length = p.bytes();
    state->program.changed = 1;
  }
  ~draw_fixture() {
    rsx_vp_cache_test_reset();
    host_env_unset("RSX_NO_SHADER_DISK_CACHE");
  }
};

void BM_ShaderForDrawUnchangedProgram(benchmark::State& st) {
  draw_fixture f(64);
  // The first lookup runs outside the timed loop, so the cost of translating and compiling is not
  // measured.
  if (rsx_vp_shader_for_draw(f.state.get()) != 0) st.SkipWithError("no shader");
  for (auto _ : st) benchmark::DoNotOptimize(rsx_vp_shader_for_draw(f.state.get()));
}
BENCHMARK(BM_ShaderForDrawUnchangedProgram);

void BM_ShaderForDrawMemoMiss512(benchmark::State& st) {
  draw_fixture f(512);
  if (rsx_vp_shader_for_draw(f.state.get()) != 0) st.SkipWithError("no shader");
  for (auto _ : st) {
    f.state->program.changed = 1;  // program memory written again: hash and search
    benchmark::DoNotOptimize(rsx_vp_shader_for_draw(f.state.get()));
  }
}
BENCHMARK(BM_ShaderForDrawMemoMiss512)->Unit(benchmark::kMicrosecond);

void BM_TranslateFlowProgram544(benchmark::State& st) {
  const program p = mixed_program(544, true);
  // Static, because 256 KiB is a lot to put on the stack.
  static char out[0x40000];
  for (auto _ : st) {
    if (rsx_vp_to_hlsl(p.words.data(), p.bytes(), out, sizeof out) != 544) st.SkipWithError("translation failed");
    benchmark::DoNotOptimize(out[0]);
  }
}
BENCHMARK(BM_TranslateFlowProgram544)->Unit(benchmark::kMicrosecond);

void BM_DiskCacheHit20KText10KBlob(benchmark::State& st) {
  const std::string folder = std::string(host_env_get("TMPDIR") ? host_env_get("TMPDIR") : "/tmp") + "/vp_bench_cache";
  host_mkdirs(folder.c_str());
  host_env_set("RSX_SHADER_CACHE_DIR", folder.c_str());
  host_env_unset("RSX_NO_SHADER_DISK_CACHE");
  rsx_shader_cache_test_reinit();
  g_rsx_shader_compiler = &k_compiler;
  std::string text = "// bench\n";
  while (text.size() < 20480) text += "float4 f" + std::to_string(text.size()) + "(float4 a) { return a * 2.0; }\n";
  rsx_blob code = 0, errors = 0;
  rsx_shader_compile_cached(text.c_str(), "guest_vp2", "vs_5_0", &code, &errors);  // written
  // Every returned blob is released, here and in the loop, so g_blobs does not grow with the
  // iteration count.
  k_compiler.release(code);
  for (auto _ : st) {
    if (rsx_shader_compile_cached(text.c_str(), "guest_vp2", "vs_5_0", &code, &errors) != 0) st.SkipWithError("miss");
    k_compiler.release(code);
  }
  // One compile is allowed for the call before the loop. The folder is not deleted afterwards, so
  // a later run may find the entry there and compile nothing.
  if (rsx_shader_cache_counters().compiles > 1) st.SkipWithError("the hits compiled");
  host_env_unset("RSX_SHADER_CACHE_DIR");
}
BENCHMARK(BM_DiskCacheHit20KText10KBlob)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
