// System calls and firmware calls as the demo's translated code makes them.
#include <cstring>

#include "demo.h"

namespace {

// The list fills r3, r4 and on in order. Eight arguments reach r10; a ninth would land in r11,
// which demo_syscall then overwrites with the call number.
void put_args(ppu_context* ctx, std::initializer_list<u64> args) {
  int r = 3;
  for (u64 a : args) ctx->gpr[r++] = a;
}

}  // namespace

u64 demo_syscall(ppu_context* ctx, u32 number, std::initializer_list<u64> args) {
  put_args(ctx, args);
  ctx->gpr[11] = number;
  lv2_syscall(ctx);
  return ctx->gpr[3];
}

u64 demo_firmware(ppu_context* ctx, u32 nid, std::initializer_list<u64> args) {
  put_args(ctx, args);
  ppu_hle_call(nid, ctx);
  return ctx->gpr[3];
}

u32 demo_block_alloc(ppu_context* ctx, u32 addr_word) {
  constexpr u32 SC_MEMORY_ALLOCATE = 348, BLOCK = 0x10000, PAGE_64K = 0;
  // The word is cleared before the call, and 0 is also what the caller gets on failure, so a block
  // address is never 0 on success.
  vm_write32(addr_word, 0);
  if (demo_syscall(ctx, SC_MEMORY_ALLOCATE, {BLOCK, PAGE_64K, addr_word}) != 0) return 0;
  return vm_read32(addr_word);
}

void demo_block_free(ppu_context* ctx, u32 block) {
  constexpr u32 SC_MEMORY_FREE = 349;
  demo_syscall(ctx, SC_MEMORY_FREE, {block});
}

u32 demo_read_file(ppu_context* ctx, const char* path, u32 scratch, u32 dest, u32 room, u32* size) {
  constexpr u32 NID_FS_OPEN = 0x718BF5F8, NID_FS_READ = 0x4D5FF8E2, NID_FS_CLOSE = 0x2CB51F0D;
  const u32 fd_at = scratch, read_at = scratch + 8, path_at = scratch + 16;
  // The bound is inclusive so the terminating zero is copied too; scratch must hold 16 bytes plus
  // the path and that zero.
  for (u32 i = 0; i <= std::strlen(path); i++) vm_write8(path_at + i, static_cast<u8>(path[i]));
  *size = 0;
  u32 r = static_cast<u32>(demo_firmware(ctx, NID_FS_OPEN, {path_at, 0, fd_at, 0, 0}));
  if (r != 0) return r;
  const u32 fd = vm_read32(fd_at);
  // A read may deliver less than asked, so reading goes on until a count of 0, an error or a full
  // buffer. A file longer than room is cut there and still returns 0.
  while (r == 0 && *size < room) {
    r = static_cast<u32>(demo_firmware(ctx, NID_FS_READ, {fd, dest + *size, room - *size, read_at}));
    const u32 n = static_cast<u32>(vm_read64(read_at));
    if (n == 0) break;
    *size += n;
  }
  demo_firmware(ctx, NID_FS_CLOSE, {fd});
  return r;
}
