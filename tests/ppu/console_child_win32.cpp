// Child processes of the console tests on Windows: CreateProcess with both standard
// handles on one inherited pipe.
#include "console_child.h"

#include <windows.h>

console_child_result console_child_run(const std::string& exe, const std::string& args) {
  console_child_result r{"", false, -1};
  SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &sa, 0)) return r;
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOA si = {};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = write_end;
  si.hStdError = write_end;
  PROCESS_INFORMATION pi = {};
  std::string command = "\"" + exe + "\" " + args;
  const BOOL started =
      CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
  CloseHandle(write_end);
  if (started) {
    char buffer[4096];
    DWORD n = 0;
    while (ReadFile(read_end, buffer, sizeof buffer, &n, nullptr) && n > 0) r.output.append(buffer, n);
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    // An unhandled exception ends the process with its exception code (0xC0000005 ...).
    r.exited = (code & 0xC0000000u) != 0xC0000000u;
    r.code = static_cast<int>(code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
  CloseHandle(read_end);
  // The child's streams are in text mode: line ends arrive as "\r\n".
  std::string text;
  for (char c : r.output) {
    if (c != '\r') text += c;
  }
  r.output = text;
  return r;
}

// An unhandled exception then ends the process with its code, without a debugger or a
// crash dialog (under Wine on a display, the debugger's dialog would wait forever).
static LONG WINAPI end_quietly(EXCEPTION_POINTERS*) { return EXCEPTION_EXECUTE_HANDLER; }

void console_child_quiet_crash() {
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  SetUnhandledExceptionFilter(end_quietly);
}

void console_child_exit_now() {
  TerminateProcess(GetCurrentProcess(), 0);
  for (;;) Sleep(1000);
}

bool console_child_exit_drops_buffers() { return false; }
