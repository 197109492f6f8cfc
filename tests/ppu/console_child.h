// Child processes for the console tests: the test executable runs itself with one
// child action, its standard output and standard error both going to one pipe.
#pragma once
#include <string>

struct console_child_result {
  std::string output;  // everything the child wrote to the pipe
  bool exited;         // ended by returning or exit(), not by a signal or an exception
  int code;            // exit code when exited
};
// Runs `exe` with the arguments (appended to its quoted path) and collects the pipe.
console_child_result console_child_run(const std::string& exe, const std::string& args);
// In the child: ends the process at once, flushing nothing (no exit handlers, no
// runtime-library shutdown).
[[noreturn]] void console_child_exit_now();
// Whether console_child_exit_now really drops what is still buffered (under Wine the
// process end still flushes the runtime library's streams).
bool console_child_exit_drops_buffers();
// In the child: keeps a crash from opening a report dialog or debugger.
void console_child_quiet_crash();
