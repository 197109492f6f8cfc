// The runtime's wiring: fills start-up's seams (g_boot_hooks) with the subsystems
// this build has. Slots of subsystems that are not built yet stay null. The product
// and the firmware script runner both call it, so a slot wired here serves both.
#pragma once

void boot_wire_runtime();
