// The processor check of the EDGE engine. This file is built with the baseline
// instruction set (unlike the other edge_* files), so it runs on any x86-64 processor.
#include "spurs/edge_engine.h"

bool edge_cpu_supported() { return cpu_has_avx2_fma(); }
