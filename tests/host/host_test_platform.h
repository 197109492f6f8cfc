// What the platform-layer tests need to know of the host they run on, answered by
// host_test_platform_posix.cpp / host_test_platform_win32.cpp.
#pragma once
#include <cstddef>
#include <string>

// A library every host of this build has, and one function it exports.
struct host_test_library {
  const char* name;
  const char* symbol;
};
host_test_library host_test_known_library();

// The name host_thread_get_name reports after host_thread_set_name(given); "" when
// this host has no way to read a thread's name back.
std::string host_test_name_read_back(const std::string& given);

// The size of the calling thread's stack as the host reports it (0 when unknown).
std::size_t host_test_stack_size();

// The bytes the calling thread keeps for handling a stack overflow: Linux, the size of
// its alternate signal stack (0 without one); Windows, the stack guarantee.
std::size_t host_test_overflow_reserve();

// The executable's file name as the host spells it, without folders.
const char* host_test_exe_name();

// Makes a crash of this process end it quietly (Windows: no debugger report), for
// tests that expect a death.
void host_test_quiet_crash();
