// spu_context_init (see spu_context_init.h).
#include "spu/spu_context_init.h"

#include <cstring>

#include "spu/spu_registry.h"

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
  for (int i = 0; i < 4; ++i)
    ctx->gpr[3 + i] = {{static_cast<u32>(info->args[i] >> 32), static_cast<u32>(info->args[i]), 0, 0}};
}
