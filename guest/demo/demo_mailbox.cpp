// Step "mailbox": an SPU thread and the PPU talk through mailboxes and a user event.
// The PPU connects an event queue to SPU port 1 of a second SPU thread (the spu step's
// is the first), starts it and writes 16 words w to its inbound mailbox, one at a time.
// For each w the SPU program writes w x 3 to its outbound mailbox and (1 << 24) | its
// index to its interrupt mailbox, so the PPU receives a user event on port 1 with
// data3 = w x 3, and reads the answer (0) from its inbound mailbox. After the 16th it
// writes 16 to its outbound mailbox and stops with 0x101 (group exit): the join reports
// cause 1 and status 16.
//
// The SPU program is translated SPU code registered at start-up for LS 0x2000.
#include "demo.h"
#include "demo_layout.h"
#include "guest_endian.h"
#include "demo_spu_side.h"

namespace {

constexpr u32 SC_GROUP_CREATE = 170, SC_GROUP_DESTROY = 171, SC_THREAD_INITIALIZE = 172, SC_GROUP_START = 173,
              SC_GROUP_JOIN = 178, SC_CONNECT_EVENT = 191, SC_WRITE_SPU_MB = 190, SC_QUEUE_CREATE = 128,
              SC_QUEUE_DESTROY = 129, SC_QUEUE_RECEIVE = 130;
constexpr u32 WORDS = 16;
constexpr u32 SPU_PORT = 1;
constexpr u32 SPU_ENTRY = 0x2000;
constexpr i32 SPU_IMAGE_ID = 0x10000D3B;  // the image id the program is registered under
constexpr u64 SPU_EVENT_USER_SOURCE = 0xFFFFFFFF53505501ull;
constexpr u32 GROUP_EXIT = 0x101;
constexpr u64 RECEIVE_TIMEOUT_US = 2000000;
constexpr u32 FAILED_ANSWER = 0xDEAD0000;  // what the SPU reports instead of 16 when an answer was not 0

// ---- The SPU side --------------------------------------------------------------------------

void spu_mailbox_main(spu_context* ctx) {
  u32 bad = 0;
  for (u32 i = 0; i < WORDS; i++) {
    const u32 w = demo_spu_rd(ctx, SPU_RD_IN_MBOX);
    demo_spu_wr(ctx, SPU_WR_OUT_MBOX, w * 3);
    demo_spu_wr(ctx, SPU_WR_OUT_INTR_MBOX, SPU_PORT << 24 | i);
    if (demo_spu_rd(ctx, SPU_RD_IN_MBOX) != 0 && bad == 0) bad = FAILED_ANSWER | i;
  }
  demo_spu_wr(ctx, SPU_WR_OUT_MBOX, bad != 0 ? bad : WORDS);
  ctx->stop_code = GROUP_EXIT;
  spu_stop(ctx);
}

struct spu_program_registration {
  spu_program_registration() {
    spu_registry_set_image(SPU_IMAGE_ID);
    spu_register_function(SPU_ENTRY, spu_mailbox_main);
    spu_registry_set_image(0);
  }
};
const spu_program_registration g_registration;

// ---- The PPU side --------------------------------------------------------------------------
constexpr u32 AT_IMAGE = 0x000, AT_OUT = 0x100;
constexpr u32 OUT_GROUP = 0, OUT_THREAD = 4, OUT_CAUSE = 8, OUT_STATUS = 12, OUT_QUEUE = 16;

bool fail(ppu_context* ctx, const char* what, u32 index = ~0u) {
  if (index == ~0u) demo_print(ctx, "mailbox", "failed at %s", what);
  else demo_print(ctx, "mailbox", "failed at %s of word %u", what, index);
  return false;
}

bool run(ppu_context* ctx, u32 block) {
  auto at = [block](u32 offset) { return block + offset; };
  // An image record of the program alone: entry 0x2000, no segments.
  vm_write32(at(AT_IMAGE), 0);
  vm_write32(at(AT_IMAGE) + 4, SPU_ENTRY);
  vm_write32(at(AT_IMAGE) + 8, 0);
  vm_write32(at(AT_IMAGE) + 12, 0);
  if (demo_syscall(ctx, SC_GROUP_CREATE, {at(AT_OUT + OUT_GROUP), 1, 100, 0}) != 0) return fail(ctx, "group_create");
  const u32 group = vm_read32(at(AT_OUT + OUT_GROUP));
  bool ok = demo_syscall(ctx, SC_THREAD_INITIALIZE, {at(AT_OUT + OUT_THREAD), group, 0, at(AT_IMAGE), 0, 0}) == 0;
  if (!ok) fail(ctx, "thread_init");
  const u32 thread = vm_read32(at(AT_OUT + OUT_THREAD));
  if (ok && demo_syscall(ctx, SC_QUEUE_CREATE, {at(AT_OUT + OUT_QUEUE), 0, 0, 32}) != 0) ok = fail(ctx, "queue_create");
  const u32 queue = ok ? vm_read32(at(AT_OUT + OUT_QUEUE)) : 0;
  if (ok && demo_syscall(ctx, SC_CONNECT_EVENT, {thread, queue, 1, SPU_PORT}) != 0) ok = fail(ctx, "connect_event");
  if (ok && demo_syscall(ctx, SC_GROUP_START, {group}) != 0) ok = fail(ctx, "group_start");
  u32 events = 0;
  for (u32 i = 0; ok && i < WORDS; i++) {
    const u32 w = 0x100 + i * 7;
    if (demo_syscall(ctx, SC_WRITE_SPU_MB, {thread, w}) != 0) {
      ok = fail(ctx, "write_spu_mb", i);
      break;
    }
    if (demo_syscall(ctx, SC_QUEUE_RECEIVE, {queue, 0, RECEIVE_TIMEOUT_US}) != 0) {
      ok = fail(ctx, "receive", i);
      break;
    }
    const u64 source = ctx->gpr[4], data1 = ctx->gpr[5], data2 = ctx->gpr[6], data3 = ctx->gpr[7];
    if (source != SPU_EVENT_USER_SOURCE || data1 != thread || data2 != (static_cast<u64>(SPU_PORT) << 32 | i) ||
        data3 != w * 3) {
      ok = fail(ctx, "event", i);
      break;
    }
    events++;
  }
  if (ok && demo_syscall(ctx, SC_GROUP_JOIN, {group, at(AT_OUT + OUT_CAUSE), at(AT_OUT + OUT_STATUS)}) != 0)
    ok = fail(ctx, "group_join");
  const u32 cause = vm_read32(at(AT_OUT + OUT_CAUSE)), status = vm_read32(at(AT_OUT + OUT_STATUS));
  if (ok && (cause != 1 || status != WORDS)) {
    demo_print(ctx, "mailbox", "failed at join: cause %u status 0x%X", cause, status);
    ok = false;
  }
  if (ok) demo_print(ctx, "mailbox", "%u events, join cause %u status %u", events, cause, status);
  if (queue != 0) demo_syscall(ctx, SC_QUEUE_DESTROY, {queue, 1});
  demo_syscall(ctx, SC_GROUP_DESTROY, {group});
  return ok;
}

}  // namespace

bool demo_mailbox(ppu_context* ctx, const demo_args&) {
  const u32 block = demo_block_alloc(ctx, demo_scratch + 0x4F00);
  if (block == 0) return fail(ctx, "memory");
  const bool ok = run(ctx, block);
  demo_block_free(ctx, block);
  return ok;
}
