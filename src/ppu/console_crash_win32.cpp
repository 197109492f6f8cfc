// Crash flush on Windows: the unhandled-exception filter flushes the console buffers
// and chains to the filter that was there before.
#include "ppu/console.h"

#include <windows.h>

namespace {

LPTOP_LEVEL_EXCEPTION_FILTER g_previous_filter = nullptr;

}  // namespace

LONG WINAPI stdio_crash_filter(EXCEPTION_POINTERS* info) {
  stdio_sync_flush();
  LONG answer = EXCEPTION_CONTINUE_SEARCH;
  if (g_previous_filter != nullptr) {
    answer = g_previous_filter(info);
    if (answer == EXCEPTION_CONTINUE_EXECUTION) return answer;
  }
  stdio_sync_flush();
  return answer;
}

void stdio_crash_handlers_install() { g_previous_filter = SetUnhandledExceptionFilter(stdio_crash_filter); }
