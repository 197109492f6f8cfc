// Crashes in death tests on Windows (and Wine): an unhandled exception ends the
// process at once, with no error box and no debugger.
#include "guest_kit.h"

#include <windows.h>

namespace {

LONG WINAPI end_on_crash(EXCEPTION_POINTERS*) { return EXCEPTION_EXECUTE_HANDLER; }

}  // namespace

void kit_quiet_crash() {
  SetErrorMode(GetErrorMode() | SEM_NOGPFAULTERRORBOX);
  SetUnhandledExceptionFilter(end_on_crash);
}
