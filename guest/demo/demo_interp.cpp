// Step "interp": an SPU program that has no translation. The PPU opens its image from
// the disc (spu_interp.elf, hand-assembled SPU words in an ELF32 file the build writes
// with the cross tools), creates a group of one SPU thread whose argument block holds
// n, connects an event queue to the thread, starts and joins the group.
//
// Without RD_SPU_INTERP the group finds no way to run the thread and nothing arrives:
// "not interpreted". With it the interpreter runs the program, which leaves
// (1 + 2 + ... + n) XOR 0x15A in its outbound mailbox and stops with 0x102; that word
// reaches the queue as an interrupt-mailbox event. With the setting interp=1 the step
// fails unless the word arrives and is the one the program computes.
#include <cstring>

#include "demo.h"
#include "demo_layout.h"
#include "guest_endian.h"

namespace {

constexpr u32 SC_SPU_INITIALIZE = 169, SC_IMAGE_OPEN = 156, SC_GROUP_CREATE = 170, SC_GROUP_DESTROY = 171,
              SC_THREAD_INITIALIZE = 172, SC_GROUP_START = 173, SC_GROUP_JOIN = 178, SC_CONNECT_EVENT = 191,
              SC_QUEUE_CREATE = 128, SC_QUEUE_DESTROY = 129, SC_QUEUE_TRYRECEIVE = 131;
constexpr u32 N = 1000;                 // the program sums 1..N
constexpr u32 PROGRAM_XOR = 0x15A;      // and XORs the sum with this
constexpr u32 SPU_PORT = 1;
constexpr u32 SOURCE_INTERRUPT_MBOX = 2;  // low word of an interrupt-mailbox event's source
const char* const k_path = "/dev_bdvd/PS3_GAME/USRDIR/spu_interp.elf";

// The step's guest block: offsets.
constexpr u32 AT_ARGS = 0x000, AT_IMAGE = 0x100, AT_OUT = 0x200, AT_PATH = 0x300, AT_ATTR = 0x400, AT_NAME = 0x500,
              AT_EVENT = 0x600;
constexpr u32 OUT_GROUP = 0, OUT_THREAD = 4, OUT_CAUSE = 8, OUT_STATUS = 12, OUT_QUEUE = 16, OUT_COUNT = 20;

bool fail(ppu_context* ctx, const char* what) {
  demo_print(ctx, "interp", "failed at %s", what);
  return false;
}

u32 expected_word() {
  u32 sum = 0;
  for (u32 i = 1; i <= N; i++) sum += i;
  return sum ^ PROGRAM_XOR;
}

bool run(ppu_context* ctx, u32 block, bool required) {
  auto at = [block](u32 offset) { return block + offset; };
  demo_syscall(ctx, SC_SPU_INITIALIZE, {6, 0});
  for (u32 i = 0; i <= std::strlen(k_path); i++) vm_write8(at(AT_PATH) + i, static_cast<u8>(k_path[i]));
  if (demo_syscall(ctx, SC_IMAGE_OPEN, {at(AT_IMAGE), at(AT_PATH)}) != 0 || vm_read32(at(AT_IMAGE) + 12) == 0)
    return fail(ctx, "image_open");
  const char name[] = "demo_interp";
  for (u32 i = 0; i < sizeof name; i++) vm_write8(at(AT_NAME) + i, static_cast<u8>(name[i]));
  vm_write32(at(AT_ATTR), sizeof name);
  vm_write32(at(AT_ATTR) + 4, at(AT_NAME));
  vm_write32(at(AT_ATTR) + 8, 0);
  if (demo_syscall(ctx, SC_GROUP_CREATE, {at(AT_OUT + OUT_GROUP), 1, 100, at(AT_ATTR)}) != 0) return fail(ctx, "group_create");
  const u32 group = vm_read32(at(AT_OUT + OUT_GROUP));
  vm_write64(at(AT_ARGS), N);
  for (u32 i = 8; i < 32; i += 8) vm_write64(at(AT_ARGS) + i, 0);
  bool ok = demo_syscall(ctx, SC_THREAD_INITIALIZE, {at(AT_OUT + OUT_THREAD), group, 0, at(AT_IMAGE), 0, at(AT_ARGS)}) == 0;
  if (!ok) fail(ctx, "thread_init");
  const u32 thread = vm_read32(at(AT_OUT + OUT_THREAD));
  if (ok && demo_syscall(ctx, SC_QUEUE_CREATE, {at(AT_OUT + OUT_QUEUE), 0, 0, 16}) != 0) ok = fail(ctx, "queue_create");
  const u32 queue = ok ? vm_read32(at(AT_OUT + OUT_QUEUE)) : 0;
  if (ok && demo_syscall(ctx, SC_CONNECT_EVENT, {thread, queue, 1, SPU_PORT}) != 0) ok = fail(ctx, "connect_event");
  if (ok && demo_syscall(ctx, SC_GROUP_START, {group}) != 0) ok = fail(ctx, "group_start");
  if (ok && demo_syscall(ctx, SC_GROUP_JOIN, {group, at(AT_OUT + OUT_CAUSE), at(AT_OUT + OUT_STATUS)}) != 0)
    ok = fail(ctx, "group_join");
  if (ok) {
    vm_write32(at(AT_OUT + OUT_COUNT), 0);
    demo_syscall(ctx, SC_QUEUE_TRYRECEIVE, {queue, at(AT_EVENT), 1, at(AT_OUT + OUT_COUNT)});
    if (vm_read32(at(AT_OUT + OUT_COUNT)) == 0) {
      demo_print(ctx, "interp", "not interpreted");
      if (required) ok = fail(ctx, "no word arrived");
    } else {
      const u64 source = vm_read64(at(AT_EVENT));
      const u32 word = static_cast<u32>(vm_read64(at(AT_EVENT) + 8));
      demo_print(ctx, "interp", "word 0x%08X", word);
      if (source != (static_cast<u64>(thread) << 32 | SOURCE_INTERRUPT_MBOX)) ok = fail(ctx, "event source");
      else if (word != expected_word()) ok = fail(ctx, "word");
    }
  }
  if (queue != 0) demo_syscall(ctx, SC_QUEUE_DESTROY, {queue, 1});
  demo_syscall(ctx, SC_GROUP_DESTROY, {group});
  return ok;
}

}  // namespace

bool demo_interp(ppu_context* ctx, const demo_args& args) {
  const bool required = args.get("interp", "0") == "1";
  const u32 block = demo_block_alloc(ctx, demo_scratch + 0x4F00);
  if (block == 0) return fail(ctx, "memory");
  const bool ok = run(ctx, block, required);
  demo_block_free(ctx, block);
  return ok;
}
