// Step "spu": an SPU program that moves data by DMA. The PPU opens the program's image
// from the disc (spu_dma.elf, written by the build with the cross tools), creates a
// group of one SPU thread whose argument block names a 16 KiB source and a 16 KiB
// destination, fills the source with (i x 7 + 3) mod 256, starts and joins the group,
// and checks the destination and the thread's exit status.
//
// The SPU program, in the form of translated SPU code registered at start-up for LS 0:
// it GETs the source in 4 KiB transfers (the last through an MFC list of two 2 KiB
// elements), waits for its tags, adds 1 to every byte, PUTs the result back out, writes
// the 32-bit sum of the bytes it PUT to its outbound mailbox and stops with 0x102.
#include <cstring>

#include "demo.h"
#include "demo_layout.h"
#include "guest_endian.h"
#include "demo_spu_side.h"

namespace {

constexpr u32 SC_SPU_INITIALIZE = 169, SC_IMAGE_OPEN = 156, SC_GROUP_CREATE = 170, SC_GROUP_DESTROY = 171,
              SC_THREAD_INITIALIZE = 172, SC_GROUP_START = 173, SC_GROUP_JOIN = 178, SC_EXIT_STATUS = 165;
constexpr u32 BUFFER = 0x4000;     // each of source and destination
constexpr u32 CHUNK = 0x1000;      // one GET or PUT
constexpr u32 SPU_STOP_CODE = 0x102;
constexpr i32 SPU_IMAGE_ID = 0x10000D3A;  // the image id the program's functions are registered under
const char* const k_path = "/dev_bdvd/PS3_GAME/USRDIR/spu_dma.elf";

// The step's guest block (64 KiB of user memory): offsets.
constexpr u32 AT_SRC = 0x0000, AT_DST = 0x4000, AT_ARGS = 0x8000, AT_IMAGE = 0x8100, AT_OUT = 0x8200,
              AT_PATH = 0x8300, AT_ATTR = 0x8400, AT_NAME = 0x8500;
constexpr u32 OUT_BLOCK = 0, OUT_GROUP = 4, OUT_THREAD = 8, OUT_CAUSE = 12, OUT_STATUS = 16, OUT_EXIT = 20;

// ---- The SPU side --------------------------------------------------------------------------
constexpr u32 LS_BUF = 0x4000, LS_LIST = 0x3F00;


// LS 0x0: the whole program (r3 = source, r4 = destination: the low words of the
// argument block's first two doublewords).
void spu_dma_main(spu_context* ctx) {
  const u32 src = ctx->gpr[3].w[1], dst = ctx->gpr[4].w[1];
  for (u32 k = 0; k < 3; k++) demo_spu_mfc(ctx, MFC_GET, LS_BUF + k * CHUNK, src + k * CHUNK, CHUNK, k);
  u8* list = ctx->ls_ptr + LS_LIST;
  be_store32(list, CHUNK / 2);
  be_store32(list + 4, src + 3 * CHUNK);
  be_store32(list + 8, CHUNK / 2);
  be_store32(list + 12, src + 3 * CHUNK + CHUNK / 2);
  demo_spu_mfc(ctx, MFC_GETL, LS_BUF + 3 * CHUNK, LS_LIST, 16, 3);
  demo_spu_wait_tags(ctx, 0xF);
  u32 sum = 0;
  for (u32 i = 0; i < BUFFER; i++) {
    const u8 b = static_cast<u8>(ctx->ls_ptr[LS_BUF + i] + 1);
    ctx->ls_ptr[LS_BUF + i] = b;
    sum += b;
  }
  for (u32 k = 0; k < 4; k++) demo_spu_mfc(ctx, MFC_PUT, LS_BUF + k * CHUNK, dst + k * CHUNK, CHUNK, 4);
  demo_spu_wait_tags(ctx, 1u << 4);
  demo_spu_wr(ctx, SPU_WR_OUT_MBOX, sum);
  ctx->stop_code = SPU_STOP_CODE;
  spu_stop(ctx);
}

// Start-up registration of the translated SPU program, as generated code does it.
struct spu_program_registration {
  spu_program_registration() {
    spu_registry_set_image(SPU_IMAGE_ID);
    spu_register_function(0x0, spu_dma_main);
    spu_registry_set_image(0);
  }
};
const spu_program_registration g_registration;

// ---- The PPU side --------------------------------------------------------------------------

bool fail(ppu_context* ctx, const char* what) {
  demo_print(ctx, "spu", "failed at %s", what);
  return false;
}

bool run(ppu_context* ctx, u32 block) {
  auto at = [block](u32 offset) { return block + offset; };
  demo_syscall(ctx, SC_SPU_INITIALIZE, {6, 0});
  for (u32 i = 0; i <= std::strlen(k_path); i++)
    vm_write8(at(AT_PATH) + i, static_cast<u8>(k_path[i]));
  if (demo_syscall(ctx, SC_IMAGE_OPEN, {at(AT_IMAGE), at(AT_PATH)}) != 0 || vm_read32(at(AT_IMAGE)) != 0 ||
      vm_read32(at(AT_IMAGE) + 12) == 0)
    return fail(ctx, "image_open");
  const char name[] = "demo_dma";
  for (u32 i = 0; i < sizeof name; i++) vm_write8(at(AT_NAME) + i, static_cast<u8>(name[i]));
  vm_write32(at(AT_ATTR), sizeof name);
  vm_write32(at(AT_ATTR) + 4, at(AT_NAME));
  vm_write32(at(AT_ATTR) + 8, 0);
  if (demo_syscall(ctx, SC_GROUP_CREATE, {at(AT_OUT + OUT_GROUP), 1, 100, at(AT_ATTR)}) != 0)
    return fail(ctx, "group_create");
  const u32 group = vm_read32(at(AT_OUT + OUT_GROUP));
  vm_write64(at(AT_ARGS), at(AT_SRC));
  vm_write64(at(AT_ARGS) + 8, at(AT_DST));
  vm_write64(at(AT_ARGS) + 16, BUFFER);
  vm_write64(at(AT_ARGS) + 24, 0);
  bool ok = true;
  if (demo_syscall(ctx, SC_THREAD_INITIALIZE, {at(AT_OUT + OUT_THREAD), group, 0, at(AT_IMAGE), 0, at(AT_ARGS)}) != 0)
    ok = fail(ctx, "thread_init");
  const u32 thread = vm_read32(at(AT_OUT + OUT_THREAD));
  for (u32 i = 0; ok && i < BUFFER; i += 4) {
    u32 w = 0;
    for (u32 k = 0; k < 4; k++) w = w << 8 | ((i + k) * 7 + 3) % 256;
    vm_write32(at(AT_SRC) + i, w);
    vm_write32(at(AT_DST) + i, 0);
  }
  if (ok && demo_syscall(ctx, SC_GROUP_START, {group}) != 0) ok = fail(ctx, "group_start");
  if (ok && demo_syscall(ctx, SC_GROUP_JOIN, {group, at(AT_OUT + OUT_CAUSE), at(AT_OUT + OUT_STATUS)}) != 0)
    ok = fail(ctx, "group_join");
  if (ok && demo_syscall(ctx, SC_EXIT_STATUS, {thread, at(AT_OUT + OUT_EXIT)}) != 0) ok = fail(ctx, "exit_status");
  u32 sum = 0;
  for (u32 i = 0; ok && i < BUFFER; i++) {
    const u32 b = vm_read8(at(AT_DST) + i);
    if (b != ((i * 7 + 3) % 256 + 1) % 256) {
      ok = fail(ctx, "destination");
      break;
    }
    sum += b;
  }
  if (ok && vm_read32(at(AT_OUT + OUT_EXIT)) != sum) ok = fail(ctx, "exit status");
  if (ok) demo_print(ctx, "spu", "dma sum %u", sum);
  demo_syscall(ctx, SC_GROUP_DESTROY, {group});
  return ok;
}

}  // namespace

bool demo_spu(ppu_context* ctx, const demo_args&) {
  const u32 block = demo_block_alloc(ctx, demo_scratch + 0x4F00);
  if (block == 0) return fail(ctx, "memory");
  const bool ok = run(ctx, block);
  demo_block_free(ctx, block);
  return ok;
}
