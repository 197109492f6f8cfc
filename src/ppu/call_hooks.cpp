// The hook slots shared by the firmware-call dispatcher and the system-call entry.
#include "ppu/call_hooks.h"

ppu_call_hooks g_ppu_call_hooks;
