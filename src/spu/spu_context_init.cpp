// spu_context_init (see spu_context_init.h).
#include "spu/spu_context_init.h"

#include <cstring>

#include "guest_endian.h"
#include "guest_program.h"
#include "spu/spu_image.h"
#include "spu/spu_limits.h"
#include "spu/spu_registry.h"

namespace {

constexpr u64 k_guest_top = 0x100000000ull;

// Applies the segments of the image record at `image`: fills with the low byte of the
// source value, copies from a non-zero guest source. Every range is cut at the end of
// the LS and at the top of the guest space; the count is capped (a record the game
// wrote itself is trusted no further than that).
void apply_segments(spu_context* ctx, u32 image) {
  if (vm_base == nullptr || image == 0 || image > k_guest_top - SPU_IMAGE_RECORD_SIZE) return;
  const u32 table = be_load32(vm_base + image + 8);
  const i32 count = static_cast<i32>(be_load32(vm_base + image + 12));
  if (table == 0 || count <= 0) return;
  const u32 n = static_cast<u32>(count) < SPU_CONTEXT_SEGMENTS_MAX ? static_cast<u32>(count) : SPU_CONTEXT_SEGMENTS_MAX;
  for (u32 i = 0; i < n; i++) {
    const u64 e = static_cast<u64>(table) + static_cast<u64>(SPU_SEGMENT_SIZE) * i;
    if (e + SPU_SEGMENT_SIZE > k_guest_top) break;
    const u8* s = vm_base + e;
    const u32 type = be_load32(s);
    const u32 ls = be_load32(s + 4) & SPU_LS_MASK;
    u64 length = be_load32(s + 8);
    if (ls + length > SPU_LS_SIZE) length = SPU_LS_SIZE - ls;
    const u32 hi = be_load32(s + 16), lo = be_load32(s + 20);
    const u32 source = hi != 0 ? hi : lo;
    if (type == SPU_SEGMENT_FILL) {
      std::memset(ctx->ls_ptr + ls, static_cast<u8>(source), length);
    } else if (type == SPU_SEGMENT_COPY && source != 0) {
      if (source + length > k_guest_top) length = k_guest_top - source;
      std::memcpy(ctx->ls_ptr + ls, vm_base + source, length);
    }
  }
}

}  // namespace

void spu_context_init(spu_context* ctx, const spu_start_info* info) {
  std::memset(ctx, 0, sizeof(spu_context));
  ctx->ls_ptr = ctx->ls;
  ctx->thread_id = info->thread_id;
  ctx->group_id = info->group_id;
  ctx->pc = info->entry & SPU_LS_MASK;
  i32 image = info->image_id;
  if (image < 1) {
    image = spu_image_of_address(ctx->pc);
    if (image < 0) image = 0;
  }
  ctx->resv.image_id = image;
  apply_segments(ctx, info->image_addr);
  for (int i = 0; i < 4; ++i)
    ctx->gpr[3 + i] = {{static_cast<u32>(info->args[i] >> 32), static_cast<u32>(info->args[i]), 0, 0}};
}
