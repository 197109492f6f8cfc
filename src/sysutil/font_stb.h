// stb_truetype as the font library calls it. The header comes from the system's stb
// folder (a SYSTEM include directory of this library); the implementation is compiled
// once, in stb_impl.cpp.
#pragma once

#include <stb_truetype.h>
