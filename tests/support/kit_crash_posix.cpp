// Crashes in death tests on Linux: the default action of the fault signal ends the
// child quietly already.
#include "guest_kit.h"

void kit_quiet_crash() {}
