// Child processes of the console tests on Linux: popen with both streams on the pipe.
#include "console_child.h"

#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

console_child_result console_child_run(const std::string& exe, const std::string& args) {
  console_child_result r{"", false, -1};
  const std::string command = "'" + exe + "' " + args + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return r;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) r.output.append(buffer, n);
  const int status = pclose(pipe);
  r.exited = status != -1 && WIFEXITED(status);
  r.code = r.exited ? WEXITSTATUS(status) : -1;
  return r;
}

void console_child_quiet_crash() {}

void console_child_exit_now() { _exit(0); }

bool console_child_exit_drops_buffers() { return true; }
