// Step "rawspu": a raw SPU driven through its problem-state registers. The PPU creates
// raw SPU 0, puts a small program into its LS with a proxy GET (MFC_LSA, MFC_EAL,
// MFC_Size_Tag, MFC_Class_CMD), starts it by storing 1 to SPU_RunCntl, hands it a word
// w through SPU_In_Mbox and reads w + 1 from SPU_Out_Mbox once SPU_Mbox_Stat shows it:
// every register access a plain 32-bit guest load or store through the slow paths.
//
// The program is translated SPU code registered at start-up under the fingerprint of
// its bytes, as generated registration code does for programs the game streams in.
#include <array>

#include "demo.h"
#include "demo_layout.h"
#include "guest_endian.h"
#include "spu_entry.h"

namespace {

constexpr u32 SC_RAW_CREATE = 160, SC_RAW_DESTROY = 161;
constexpr u32 WINDOW = 0xE0000000;  // raw SPU 0
constexpr u32 MFC_LSA = 0x43004, MFC_EAL = 0x4300C, MFC_SIZE_TAG = 0x43010, MFC_CMD = 0x43014, SPU_OUT_MBOX = 0x44004,
              SPU_IN_MBOX = 0x4400C, SPU_MBOX_STAT = 0x44014, SPU_RUN_CNTL = 0x4401C, SPU_NPC = 0x44034;
constexpr u32 MFC_GET = 0x40;
constexpr u32 WORD = 0x0000BEE5;
constexpr u32 POLLS = 2000;  // 1 ms each
constexpr i32 SPU_IMAGE_ID = 0x10000D3C;

// The program's words (rdch r3, ch29; ai r3, r3, 1; wrch ch28, r3; stop 0x102), and
// their fingerprint (FNV-1a 64 with the registry's basis).
constexpr std::array<u32, 4> k_words = {0x01A00E83, 0x1C004183, 0x21A00E03, 0x00000102};
constexpr u64 fingerprint() {
  u64 h = 0x14650FB0739D0383ull;
  for (u32 w : k_words)
    for (int b = 3; b >= 0; b--) h = (h ^ ((w >> (8 * b)) & 0xFF)) * 0x100000001B3ull;
  return h;
}

// ---- The SPU side --------------------------------------------------------------------------
void spu_rawspu_main(spu_context* ctx) {
  spu_reg r{};
  spu_rdch(&r, ctx, 29);
  r.w[0] += 1;
  spu_wrch(ctx, 28, &r);
  ctx->stop_code = 0x102;
  spu_stop(ctx);
}

struct spu_program_registration {
  spu_program_registration() { spu_workload_register(fingerprint(), spu_rawspu_main, SPU_IMAGE_ID, "demo rawspu"); }
};
const spu_program_registration g_registration;

// ---- The PPU side --------------------------------------------------------------------------
bool fail(ppu_context* ctx, const char* what) {
  demo_print(ctx, "rawspu", "failed at %s", what);
  return false;
}

bool run(ppu_context* ctx, u32 block) {
  const u32 out = block;
  if (demo_syscall(ctx, SC_RAW_CREATE, {out, 0}) != 0 || vm_read32(out) != 0) return fail(ctx, "create");
  for (u32 i = 0; i < k_words.size(); i++) vm_write32(block + 0x100 + 4 * i, k_words[i]);
  vm_write32(WINDOW + MFC_LSA, 0);
  vm_write32(WINDOW + MFC_EAL, block + 0x100);
  vm_write32(WINDOW + MFC_SIZE_TAG, static_cast<u32>(4 * k_words.size()) << 16);
  vm_write32(WINDOW + MFC_CMD, MFC_GET);
  bool ok = vm_read32(WINDOW) == k_words[0] && vm_read32(WINDOW + MFC_CMD) == 0;
  if (!ok) fail(ctx, "proxy GET");
  if (ok) {
    vm_write32(WINDOW + SPU_NPC, 0);
    vm_write32(WINDOW + SPU_RUN_CNTL, 1);
    vm_write32(WINDOW + SPU_IN_MBOX, WORD);
    u32 polls = 0;
    while ((vm_read32(WINDOW + SPU_MBOX_STAT) & 0xFF) == 0 && polls++ < POLLS) demo_syscall(ctx, DEMO_SYSCALL_USLEEP, {1000});
    if (polls > POLLS) ok = fail(ctx, "no outbound word");
  }
  if (ok) {
    const u32 answer = vm_read32(WINDOW + SPU_OUT_MBOX);
    demo_print(ctx, "rawspu", "sent 0x%08X, answer 0x%08X", WORD, answer);
    if (answer != WORD + 1) ok = fail(ctx, "answer");
  }
  demo_syscall(ctx, SC_RAW_DESTROY, {0});
  return ok;
}

}  // namespace

bool demo_rawspu(ppu_context* ctx, const demo_args&) {
  const u32 block = demo_block_alloc(ctx, demo_scratch + 0x4F00);
  if (block == 0) return fail(ctx, "memory");
  const bool ok = run(ctx, block);
  demo_block_free(ctx, block);
  return ok;
}
