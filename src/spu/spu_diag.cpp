// Stand-ins of the LS watch hooks and the unresolved-dispatch dump (see spu_diag.h).
#include "spu/spu_diag.h"

void spu_ls_write_hook(spu_context*, u32, const spu_reg*) {}
void spu_ls_read_hook(spu_context*, u32) {}
void spu_miss_dump(spu_context*, u32) {}
