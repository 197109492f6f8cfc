// The renderer's operations table as registered with the RSX method state.
#include "d3d12/d3d12.h"
#include "d3d12/d3d12_state.h"

void d3d12_register_backend() { d3d12_register_log_backend(); }
