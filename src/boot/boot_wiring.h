// The product's wiring: fills start-up's seams (g_boot_hooks) with the subsystems
// this build has. Slots of subsystems that are not built yet stay null.
#pragma once

void boot_wire_runtime();
