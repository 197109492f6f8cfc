// The keyboard dialog on Linux: there is no dialog, so each request finishes as a
// dialog that could not be built does (aborted, result 2).
#include "sysutil/osk.h"

osk_window_ops osk_platform_window() { return {nullptr, nullptr}; }
