// The kernel tests' crash setting on Windows: a crash ends the process at once, with
// no debugger report (for death tests).
#include <windows.h>

#include "lv2_test_util.h"

namespace {

LONG WINAPI end_on_crash(EXCEPTION_POINTERS*) { return EXCEPTION_EXECUTE_HANDLER; }

}  // namespace

void lv2_test_quiet_crash() {
  SetErrorMode(GetErrorMode() | SEM_NOGPFAULTERRORBOX);
  SetUnhandledExceptionFilter(end_on_crash);
}
