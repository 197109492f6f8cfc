// The host user's user-interface language on Windows.
#include <windows.h>

#include "sysutil/cellSysutil.h"

u32 sysutil_host_langid() { return GetUserDefaultUILanguage(); }
