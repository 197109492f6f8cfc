// Stand-ins of the SPU interpreter: every request is unresolved.
#include "spu/spu_interp.h"

int spu_interp_run(spu_context*, u32, u32) { return 0; }
int spu_interp_enter(spu_context*, u32) { return 0; }
