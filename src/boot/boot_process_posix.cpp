// Process settings of start-up on Linux: only standard output needs a change there
// (no DPI awareness, and sleeps already have a fine resolution).
#include <cstdio>

#include "boot/boot.h"

void boot_process_settings() { std::setvbuf(stdout, nullptr, _IONBF, 0); }
