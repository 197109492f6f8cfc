// Threads on Windows: CreateThread with the stack size as the reservation, and the
// description through SetThreadDescription, looked up at run time (missing on older
// hosts and on some Wine versions, where nothing is set).
#include "host.h"
#include "host_proc_win32.h"
#include "host_wide.h"

#include <windows.h>

#include <string>

struct host_thread_handle {
  HANDLE handle;
  bool suspended;  // started suspended and not resumed yet
};

namespace {

using set_description_fn = HRESULT(WINAPI*)(HANDLE, PCWSTR);
using get_description_fn = HRESULT(WINAPI*)(HANDLE, PWSTR*);

set_description_fn set_description() {
  static const set_description_fn fn = host_win32_proc<set_description_fn>(L"kernel32.dll", "SetThreadDescription");
  return fn;
}

get_description_fn get_description() {
  static const get_description_fn fn = host_win32_proc<get_description_fn>(L"kernel32.dll", "GetThreadDescription");
  return fn;
}

// What the new thread needs; it owns and frees this, so a detached handle can go first.
struct thread_start {
  host_thread_fn fn;
  void* arg;
  bool named;
  std::string name;
};

DWORD WINAPI host_thread_entry(void* p) {
  thread_start* start = static_cast<thread_start*>(p);
  if (start->named) host_thread_set_name(start->name.c_str());
  host_thread_fn fn = start->fn;
  void* arg = start->arg;
  delete start;
  fn(arg);
  return 0;
}

host_thread_handle* start_thread(host_thread_fn fn, void* arg, std::size_t stack_size, const char* name, bool suspended) {
  thread_start* start = new thread_start{fn, arg, name != nullptr, name != nullptr ? name : ""};
  // With STACK_SIZE_PARAM_IS_A_RESERVATION the size is the stack's reserve, which is
  // what bounds its depth; 0 takes the executable's default.
  DWORD flags = stack_size != 0 ? STACK_SIZE_PARAM_IS_A_RESERVATION : 0;
  if (suspended) flags |= CREATE_SUSPENDED;
  HANDLE h = CreateThread(nullptr, stack_size, host_thread_entry, start, flags, nullptr);
  if (h == nullptr) {
    delete start;
    return nullptr;
  }
  return new host_thread_handle{h, suspended};
}

}  // namespace

host_thread_handle* host_thread_start(host_thread_fn fn, void* arg, std::size_t stack_size, const char* name) {
  return start_thread(fn, arg, stack_size, name, false);
}

host_thread_handle* host_thread_start_suspended(host_thread_fn fn, void* arg, std::size_t stack_size, const char* name) {
  return start_thread(fn, arg, stack_size, name, true);
}

void host_thread_resume(host_thread_handle* t) {
  if (t == nullptr || !t->suspended) return;
  t->suspended = false;
  ResumeThread(t->handle);
}

bool host_thread_wait(host_thread_handle* t, int timeout_ms) {
  if (t == nullptr) return true;
  DWORD timeout = timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms);
  return WaitForSingleObject(t->handle, timeout) == WAIT_OBJECT_0;
}

std::uint64_t host_thread_cpu_time_us(host_thread_handle* t) {
  if (t == nullptr) return 0;
  FILETIME created, exited, kernel, user;
  if (!GetThreadTimes(t->handle, &created, &exited, &kernel, &user)) return 0;
  auto ticks = [](const FILETIME& f) {
    return (static_cast<std::uint64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime;
  };
  return (ticks(kernel) + ticks(user)) / 10;  // 100 ns units
}

void host_thread_raise_priority(host_thread_handle* t) {
  if (t != nullptr) SetThreadPriority(t->handle, THREAD_PRIORITY_ABOVE_NORMAL);
}

void host_thread_yield() { SwitchToThread(); }

void host_thread_join(host_thread_handle* t) {
  if (t == nullptr) return;
  WaitForSingleObject(t->handle, INFINITE);
  CloseHandle(t->handle);
  delete t;
}

void host_thread_detach(host_thread_handle* t) {
  if (t == nullptr) return;
  CloseHandle(t->handle);
  delete t;
}

void host_thread_set_name(const char* name) {
  set_description_fn fn = set_description();
  if (fn == nullptr || name == nullptr) return;
  std::wstring wide;
  host_wide(name, &wide);  // a name that does not convert is left empty
  fn(GetCurrentThread(), wide.c_str());
}

namespace {

std::string description_of(HANDLE thread) {
  get_description_fn fn = get_description();
  if (fn == nullptr) return std::string();
  PWSTR text = nullptr;
  if (FAILED(fn(thread, &text)) || text == nullptr) return std::string();
  std::string name;
  host_narrow(text, &name);
  LocalFree(text);
  return name;
}

}  // namespace

std::string host_thread_get_name() { return description_of(GetCurrentThread()); }

std::string host_thread_name_of(host_thread_handle* t) { return t == nullptr ? std::string() : description_of(t->handle); }

std::uint64_t host_thread_id() { return GetCurrentThreadId(); }

bool host_thread_set_stack_guarantee(std::size_t bytes) {
  ULONG size = static_cast<ULONG>(bytes);
  return SetThreadStackGuarantee(&size) != 0;
}
