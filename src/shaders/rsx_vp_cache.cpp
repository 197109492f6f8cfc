// rsx_vp_shader_for_draw, in order:
//  1. no state or fewer than 16 program bytes: -1;
//  2. the start offset (0 under VP_START_OFF or when past the length);
//  3. the memo: a change of program memory, length or branch bits advances its
//     generation; otherwise a remembered slot of this start answers at once;
//  4. the program from the start, its branch key and hash;
//  5. a search of the used entries (hash, branch key, length and bytes equal);
//  6. a miss translates, compiles through the disk cache, takes a free or evicted slot
//     and fills it, with the GPU-fetch variant when the renderer fetches on the GPU;
//  7. the pipeline pair, once, from this state.
#include <cstdio>
#include <cstring>
#include <vector>

#include "ppu/ppu_diag.h"
#include "shaders/rsx_vp.h"
#include "shaders/rsx_vp_cache_internal.h"

// Gives each draw the index of a compiled vertex shader, translating microcode to HLSL only when
// no stored program matches. Slot i of the shader table and slot i of g_programs describe one
// program, and slots below the used count are filled. The memo in front stores slot numbers, so it
// has to go stale both when program memory changes and when a slot is reused. An entry owns its
// shader blobs until eviction or the test reset releases them.
rsx_vs_cache_entry g_rsx_vs_cache[RSX_VS_CACHE_ENTRIES];
u32 g_rsx_vs_cache_count = 0;
rsx_vp_renderer_ops g_rsx_vp_renderer = {};
u64 g_rsx_vp_hashes = 0;

namespace {

struct memo_entry {
  u32 start;
  i32 slot;
  u32 generation;
};
struct memo_state {
  memo_entry entries[RSX_VP_MEMO_ENTRIES];
  // Starts at 1 because zeroed entries carry generation 0, so an entry never written cannot match.
  u32 generation = 1;
  u32 length = 0, branch_bits = 0;
};
memo_state g_memo;
// The program bytes of each entry, compared on a hash match.
std::vector<u8> g_programs[RSX_VS_CACHE_ENTRIES];
char g_text[RSX_VP_DRAW_TEXT_BYTES];
char g_fetch_text[RSX_VP_DRAW_TEXT_BYTES];
diag_budget g_fail_reports, g_fetch_fail_reports, g_cached_reports;

u64 frame_now() { return g_rsx_vp_renderer.frame_number ? g_rsx_vp_renderer.frame_number() : 0; }

// Makes the whole memo stale at once by moving the counter away from the stamps. At 0xFFFFFFFF the
// entries are cleared before counting restarts at 1; otherwise an old stamp could match again.
void advance_generation() {
  if (g_memo.generation == 0xFFFFFFFFu) {
    std::memset(g_memo.entries, 0, sizeof g_memo.entries);
    g_memo.generation = 1;
  } else {
    ++g_memo.generation;
  }
}

void release_blob(rsx_blob blob) {
  if (blob && g_rsx_shader_compiler) g_rsx_shader_compiler->release(blob);
}

// A free slot, or the least recently used entry (released and cleared).
u32 take_slot() {
  if (g_rsx_vs_cache_count < RSX_VS_CACHE_ENTRIES) return g_rsx_vs_cache_count++;
  const u64 now = frame_now();
  i32 victim = -1;
  for (u32 i = 0; i < RSX_VS_CACHE_ENTRIES; ++i) {
    const rsx_vs_cache_entry& e = g_rsx_vs_cache[i];
    // Slots returned earlier in this frame may still be needed by its draws, so the first pass
    // leaves them alone.
    if (e.last_used == now) continue;
    if (victim < 0 || e.last_used < g_rsx_vs_cache[victim].last_used) victim = static_cast<i32>(i);
  }
  if (victim < 0) {  // every entry was used in this frame
    victim = 0;
    for (u32 i = 1; i < RSX_VS_CACHE_ENTRIES; ++i)
      if (g_rsx_vs_cache[i].last_used < g_rsx_vs_cache[victim].last_used) victim = static_cast<i32>(i);
  }
  rsx_vs_cache_entry& e = g_rsx_vs_cache[victim];
  release_blob(e.vertex_shader);
  release_blob(e.fetch_shader);
  e = rsx_vs_cache_entry{};
  g_programs[victim].clear();
  // Memo entries can still name this slot, which is about to hold another program.
  advance_generation();
  return static_cast<u32>(victim);
}

void error_text(rsx_blob errors, char* out, size_t size) {
  out[0] = 0;
  if (!errors || !g_rsx_shader_compiler) return;
  const u8* data = g_rsx_shader_compiler->blob_data(errors);
  const u64 n = g_rsx_shader_compiler->blob_size(errors);
  if (!data) return;
  // Leaves room for the terminator: a 600-byte message in a 512-byte buffer is cut to 511.
  const size_t k = n < size - 1 ? static_cast<size_t>(n) : size - 1;
  std::memcpy(out, data, k);
  out[k] = 0;
}

}  // namespace

u32 rsx_vp_program_hash32(const u8* bytes, u32 size) {
  ++g_rsx_vp_hashes;
  u32 h = 0x811C9DC5u;
  for (u32 i = 0; i < size; ++i) h = (h ^ bytes[i]) * 16777619u;
  return h ? h : 1;
}

// A failed translation or compile returns -1 and stores nothing, so the next draw with this
// program tries again. A returned slot number holds only until that slot is evicted.
i32 rsx_vp_shader_for_draw(rsx_state* state) {
  if (!state || state->program.length < RSX_VP_INSTRUCTION_BYTES) return -1;
  const rsx_vp_switches& sw = rsx_vp_switch_values();
  const u32 length = state->program.length;
  u32 start = 0;
  if (!sw.start_off) {
    // Multiplied in 64 bits: start 0x10000001 would wrap to byte 16 in 32 bits and pass the range
    // test.
    const u64 at = u64(state->shader.program_start) * RSX_VP_INSTRUCTION_BYTES;
    start = at < length ? static_cast<u32>(at) : 0;
  }

  const u32 bits = state->shader.branch_bits;
  // Starts that differ by a multiple of RSX_VP_MEMO_ENTRIES share an entry, hence the start
  // comparison below. The mask needs that constant to be a power of two.
  memo_entry& memo = g_memo.entries[(start / RSX_VP_INSTRUCTION_BYTES) & (RSX_VP_MEMO_ENTRIES - 1)];
  if (state->program.changed || length != g_memo.length || bits != g_memo.branch_bits) {
    advance_generation();
    // The flag is consumed here; the new generation carries the change from now on, so starts not
    // yet looked up again are hashed too.
    state->program.changed = 0;
    g_memo.length = length;
    g_memo.branch_bits = bits;
  } else if (memo.generation == g_memo.generation && memo.start == start && memo.slot >= 0 &&
             static_cast<u32>(memo.slot) < g_rsx_vs_cache_count && g_rsx_vs_cache[memo.slot].vertex_shader) {
    g_rsx_vs_cache[memo.slot].last_used = frame_now();
    return memo.slot;
  }

  const u32* program = state->program.words + start / 4;
  const u32 remaining = length - start;
  const u32 count = rsx_vp_length(program, remaining);
  // Without an end bit, everything from the start to the end of the buffer counts as the program.
  // With 5 instructions, 80 bytes are hashed, compared and stored.
  const u32 bytes = count ? count * RSX_VP_INSTRUCTION_BYTES : remaining;
  const bool bool_branch = rsx_vp_uses_bool_branch(program, bytes) != 0;
  // Programs without BRB or CLB translate alike under any branch bits, so key 0 lets them share
  // one shader.
  const u32 key = bool_branch ? bits : 0;
  const u8* raw = reinterpret_cast<const u8*>(program);
  u32 hash = rsx_vp_program_hash32(raw, bytes);
  if (bool_branch) hash ^= key * 0x9E3779B1u;

  for (u32 i = 0; i < g_rsx_vs_cache_count; ++i) {
    rsx_vs_cache_entry& e = g_rsx_vs_cache[i];
    // The cheap tests come first; equal program_bytes also guarantees that memcmp stays inside the
    // stored copy.
    if (e.vertex_shader && e.hash == hash && e.branch_key == key && e.program_bytes == bytes &&
        std::memcmp(g_programs[i].data(), raw, bytes) == 0) {
      memo = {start, static_cast<i32>(i), g_memo.generation};
      e.last_used = frame_now();
      return static_cast<i32>(i);
    }
  }

  // A miss: translate and compile.
  rsx_vp_set_branch_bits(key);
  const int instructions = rsx_vp_to_hlsl(program, bytes, g_text, sizeof g_text);
  if (instructions <= 0) return -1;
  if (sw.w_one) rsx_vp_edit_w_one(g_text);
  if (sw.bypass) rsx_vp_edit_bypass(g_text);
  rsx_blob code = 0, errors = 0;
  const u32 hr = rsx_shader_compile_cached(g_text, "guest_vp2", "vs_5_0", &code, &errors);
  release_blob(errors);
  if (hr != 0 || !code) {
    release_blob(code);
    if (g_fail_reports.take(RSX_VP_FAIL_REPORTS)) std::fprintf(stderr, "[VP] per-draw VS compile FAIL (hash=0x%08X)\n", hash);
    return -1;
  }

  // Taken only after the compile succeeded, so a failing program never evicts a working shader.
  const u32 slot = take_slot();
  rsx_vs_cache_entry& e = g_rsx_vs_cache[slot];
  e.hash = hash;
  e.branch_key = key;
  e.vertex_shader = code;
  e.fetch_shader = 0;
  e.last_used = frame_now();
  e.uses_low_constants = rsx_vp_uses_low_constants(g_text);
  e.program_bytes = bytes;
  g_programs[slot].assign(raw, raw + bytes);
  rsx_vp_scan_result scan{};
  // The mask is narrowed only when the scan recognised every operation and found a read; v[0] and
  // v[3] give 0x0009. The bypass edit adds a read of v[0] that the microcode scan cannot see, so
  // it keeps all attributes.
  e.attribute_mask = 0xFFFFu;
  if (!sw.all_attributes && !sw.bypass && rsx_vp_scan(program, bytes, &scan) >= 0 && scan.simple && scan.attribute_mask)
    e.attribute_mask = scan.attribute_mask;

  // The fetch variant is optional: if its translation or compile fails, fetch_shader stays 0 and
  // the slot is still returned.
  if (g_rsx_vp_renderer.gpu_fetch_enabled && g_rsx_vp_renderer.gpu_fetch_enabled()) {
    rsx_vp_set_branch_bits(key);
    if (rsx_vp_to_hlsl_gpu_fetch(program, bytes, e.attribute_mask, g_fetch_text, sizeof g_fetch_text) > 0) {
      if (sw.w_one) rsx_vp_edit_w_one(g_fetch_text);
      rsx_blob fetch = 0, fetch_errors = 0;
      if (rsx_shader_compile_cached(g_fetch_text, "guest_vp_gf", "vs_5_0", &fetch, &fetch_errors) == 0 && fetch) {
        e.fetch_shader = fetch;
      } else {
        release_blob(fetch);
        if (g_fetch_fail_reports.take(RSX_VP_FAIL_REPORTS)) {
          char message[512];
          error_text(fetch_errors, message, sizeof message);
          std::fprintf(stderr, "[VP-GF] VS compile FAIL (hash=0x%08X): %s\n", hash, message);
        }
      }
      release_blob(fetch_errors);
    }
  }
  rsx_vp_dump_draw_shader(*state, g_text, instructions, static_cast<i32>(slot));
  if (g_cached_reports.take(RSX_VP_CACHED_REPORTS))
    std::fprintf(stderr, "[VP] per-draw VS cached (hash=0x%08X, %d instrs, slot %d)\n", hash, instructions,
                 static_cast<i32>(slot));
  // The generation is read after take_slot, which may have advanced it; an earlier value would
  // make this entry stale at once.
  memo = {start, static_cast<i32>(slot), g_memo.generation};
  // Tried on each successful miss until the coverage pipeline exists. The build overwrites the
  // branch bits, so it comes after both translations.
  if (!g_rsx_vp_pipelines.ready) rsx_vp_pipelines_build(state);
  return static_cast<i32>(slot);
}

void rsx_vp_cache_test_reset() {
  for (u32 i = 0; i < g_rsx_vs_cache_count; ++i) {
    release_blob(g_rsx_vs_cache[i].vertex_shader);
    release_blob(g_rsx_vs_cache[i].fetch_shader);
  }
  std::memset(g_rsx_vs_cache, 0, sizeof g_rsx_vs_cache);
  // Swapping with an empty vector frees the storage, which clear() would keep.
  for (std::vector<u8>& p : g_programs) std::vector<u8>().swap(p);
  g_rsx_vs_cache_count = 0;
  g_memo = memo_state{};
  g_rsx_vp_hashes = 0;
  g_fail_reports.seen = 0;
  g_fetch_fail_reports.seen = 0;
  g_cached_reports.seen = 0;
  rsx_vp_pipelines_test_reset();
  rsx_vp_dump_reset();
  rsx_vp_switches_reset();
}
