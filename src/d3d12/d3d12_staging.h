// The staging copies of the frame replay (d3d12_staging.cpp).
#pragma once
#include "d3d12/d3d12_state.h"

// After pass 1 and before any draw: the used part of the current upload half of the
// vertex ring, the index ring and the GPU-fetch raw ring copied to the start of its
// GPU-local staging buffer, which pass 2 binds whenever it exists. A ring without a
// staging buffer, or with nothing written, is left alone.
void d3d12_staging_copies(d3d12_backend_state& s);
