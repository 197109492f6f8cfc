// Ending the process at once (Windows): TerminateProcess skips the libraries' detach
// routines, which ExitProcess (and so _Exit) would run after stopping the other threads.
#include <windows.h>

#include "host/host.h"

void host_exit_now(int code) {
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
  for (;;) Sleep(INFINITE);  // TerminateProcess does not return for the calling process
}
