// The basic pass of the frame replay (d3d12_basic_pass.cpp).
#pragma once
#include "d3d12/d3d12_state.h"

// Draws the records without guest shaders with the built-in pipelines; nothing without
// a ready pipeline or without records. Runs after the on-screen target is bound.
void d3d12_basic_pass(d3d12_backend_state& s);
