// The SPU interpreter's entry points, for code without a translation. Until the
// interpreter exists both answer "unresolved" (0) and leave the context untouched.
#pragma once
#include "spu_entry.h"

// Interprets from pc until control reaches translated code or return_ls; non-zero when
// it resolved the branch.
int spu_interp_run(spu_context* ctx, u32 pc, u32 return_ls);
// Interprets runtime-loaded code at pc (SPU_INTERP_UNLIFTED); non-zero when it ran.
int spu_interp_enter(spu_context* ctx, u32 pc);
