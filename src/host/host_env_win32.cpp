// Environment on Windows, in UTF-8: values are read from the process environment
// (GetEnvironmentVariableW, which child processes inherit) and set there and in the C
// runtime's copy (_wputenv_s, so that getenv in libraries sees ASCII values too). The
// narrow C-runtime forms are not used: they pass through the ANSI code page.
#include "host.h"
#include "host_internal.h"
#include "host_wide.h"

#include <windows.h>

#include <stdlib.h>

#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

namespace {

// host_env_get hands out pointers into this store. A changed value gets a new string;
// the old one is kept, so that a pointer taken earlier never dangles.
struct env_store {
  std::mutex lock;
  std::unordered_map<std::string, const std::string*> current;
  std::deque<std::string> texts;
};
env_store& store() {
  static env_store* s = new env_store;  // never destroyed: exit handlers may still read it
  return *s;
}

bool wide_name(const char* name, std::wstring* out) { return host_env_name_valid(name) && host_wide(name, out); }

}  // namespace

const char* host_env_get(const char* name) {
  std::wstring wname;
  if (name == nullptr || !wide_name(name, &wname)) return nullptr;
  std::wstring value(64, L'\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    DWORD n = GetEnvironmentVariableW(wname.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return nullptr;
    if (n < value.size()) {
      value.resize(n);
      break;
    }
    value.resize(n);  // n is the size needed, with the terminator
  }
  std::string text;
  if (!host_narrow(value, &text)) return nullptr;
  env_store& s = store();
  std::lock_guard<std::mutex> hold(s.lock);
  const std::string*& slot = s.current[name];
  if (slot == nullptr || *slot != text) slot = &s.texts.emplace_back(std::move(text));
  return slot->c_str();
}

bool host_env_set(const char* name, const char* value) {
  std::wstring wname, wvalue;
  if (value == nullptr || !wide_name(name, &wname) || !host_wide(value, &wvalue)) return false;
  if (_wputenv_s(wname.c_str(), wvalue.c_str()) != 0) return false;
  SetEnvironmentVariableW(wname.c_str(), wvalue.empty() ? nullptr : wvalue.c_str());
  return true;
}

bool host_env_unset(const char* name) {
  std::wstring wname;
  if (!wide_name(name, &wname)) return false;
  if (_wputenv_s(wname.c_str(), L"") != 0) return false;  // an empty value removes the entry
  SetEnvironmentVariableW(wname.c_str(), nullptr);
  return true;
}

bool host_stderr_is_terminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}
