// The pad's host side on Windows: XInput from the system folder (never the program's
// folder, where a stray copy could be planted), the foreground-window test and the
// asynchronous key state of the keyboard fallback, and PAD_FILE through the W calls.
#include <windows.h>
#include <xinput.h>

#include <string>

#include "sysutil/pad.h"

namespace {

// The table's XInput bits and keys are the published values.
static_assert(k_pad_buttons[0].xinput == XINPUT_GAMEPAD_BACK && k_pad_buttons[0].key == VK_TAB);
// These checks tie each index of k_pad_buttons to one XInput bit or key, so reordering the table
// or mistyping a value stops the build instead of silently swapping buttons.
static_assert(k_pad_buttons[1].xinput == XINPUT_GAMEPAD_LEFT_THUMB && k_pad_buttons[2].xinput == XINPUT_GAMEPAD_RIGHT_THUMB);
static_assert(k_pad_buttons[3].xinput == XINPUT_GAMEPAD_START && k_pad_buttons[3].key == VK_RETURN);
static_assert(k_pad_buttons[4].xinput == XINPUT_GAMEPAD_DPAD_UP && k_pad_buttons[4].key == VK_UP);
static_assert(k_pad_buttons[5].xinput == XINPUT_GAMEPAD_DPAD_RIGHT && k_pad_buttons[5].key == VK_RIGHT);
static_assert(k_pad_buttons[6].xinput == XINPUT_GAMEPAD_DPAD_DOWN && k_pad_buttons[6].key == VK_DOWN);
static_assert(k_pad_buttons[7].xinput == XINPUT_GAMEPAD_DPAD_LEFT && k_pad_buttons[7].key == VK_LEFT);
static_assert(k_pad_buttons[10].xinput == XINPUT_GAMEPAD_LEFT_SHOULDER && k_pad_buttons[11].xinput == XINPUT_GAMEPAD_RIGHT_SHOULDER);
static_assert(k_pad_buttons[12].xinput == XINPUT_GAMEPAD_Y && k_pad_buttons[13].xinput == XINPUT_GAMEPAD_B);
static_assert(k_pad_buttons[14].xinput == XINPUT_GAMEPAD_A && k_pad_buttons[15].xinput == XINPUT_GAMEPAD_X);

using get_state_fn = DWORD(WINAPI*)(DWORD, XINPUT_STATE*);
using set_state_fn = DWORD(WINAPI*)(DWORD, XINPUT_VIBRATION*);
// Both pointers stay null until xinput_open succeeds. The two wrappers below call through them
// unchecked, so they may run only after that, which holds as long as callers get them from
// xinput_open.
get_state_fn g_get = nullptr;
set_state_fn g_set = nullptr;

// On failure the XInput error code goes back unchanged and *out keeps its old contents; the fields
// are copied only after ERROR_SUCCESS, which is 0 like the final return.
u32 get_state(u32 user, pad_xinput_gamepad* out) {
  XINPUT_STATE st = {};
  const DWORD r = g_get(user, &st);
  if (r != ERROR_SUCCESS) return r;
  out->buttons = st.Gamepad.wButtons;
  out->left_trigger = st.Gamepad.bLeftTrigger;
  out->right_trigger = st.Gamepad.bRightTrigger;
  out->lx = st.Gamepad.sThumbLX;
  out->ly = st.Gamepad.sThumbLY;
  out->rx = st.Gamepad.sThumbRX;
  out->ry = st.Gamepad.sThumbRY;
  return 0;
}

u32 set_state(u32 user, u16 left_motor, u16 right_motor) {
  XINPUT_VIBRATION v = {left_motor, right_motor};
  return g_set(user, &v);
}

// The first library of the list that exports both entry points; one lacking either is freed.
const char* xinput_open(pad_xinput_get_fn* get, pad_xinput_set_fn* set) {
  // The wide spelling is for the loader, the narrow one is what the caller gets back. The order is
  // the order of preference.
  static const struct {
    const wchar_t* wide;
    const char* name;
  } k_libraries[] = {{L"XInput1_4.dll", "XInput1_4.dll"}, {L"XInput1_3.dll", "XInput1_3.dll"},
                     {L"XInput9_1_0.dll", "XInput9_1_0.dll"}};
  for (const auto& lib : k_libraries) {
    HMODULE m = LoadLibraryExW(lib.wide, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (m == nullptr) continue;
    // The detour through void* keeps compilers from warning about a cast between unrelated
    // function pointer types.
    auto g = reinterpret_cast<get_state_fn>(reinterpret_cast<void*>(GetProcAddress(m, "XInputGetState")));
    auto s = reinterpret_cast<set_state_fn>(reinterpret_cast<void*>(GetProcAddress(m, "XInputSetState")));
    if (g == nullptr || s == nullptr) {
      FreeLibrary(m);
      continue;
    }
    // The globals are set before the wrappers are handed out, since the wrappers depend on them.
    g_get = g;
    g_set = s;
    *get = get_state;
    *set = set_state;
    return lib.name;  // stays loaded for the life of the process
  }
  // No library fitted: *get and *set were not written, so the caller must test the result before
  // using them.
  return nullptr;
}

// Process ids are compared rather than window handles, so a foreground window of this process
// counts whichever one it is. There may be no foreground window at all, for instance while
// activation changes, and that answers false.
bool window_in_front() {
  HWND w = GetForegroundWindow();
  if (w == nullptr) return false;
  DWORD pid = 0;
  GetWindowThreadProcessId(w, &pid);
  return pid == GetCurrentProcessId();
}

// The top bit of the 16-bit result means down right now. The lowest bit, pressed since an earlier
// query, is masked off because it would report keys that are already released.
bool key_held(u32 virtual_key) { return (GetAsyncKeyState(static_cast<int>(virtual_key)) & 0x8000) != 0; }

std::wstring wide(const char* utf8) {
  // The length -1 makes the count include the NUL: "pad" gives n = 4, and the resize below cuts
  // the string back to 3. A failed conversion gives an empty string, with which CreateFileW then
  // fails.
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8, -1, nullptr, 0);
  if (n <= 0) return std::wstring();
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8, -1, w.data(), n);
  w.resize(static_cast<std::size_t>(n - 1));
  return w;
}

bool file_read_line(const char* path, char* line, u32 cap) {
  HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD got = 0;
  // One byte is held back for the NUL, so cap must be at least 1; with 0 the subtraction would
  // wrap. Text beyond cap - 1 bytes is not read.
  const BOOL ok = ReadFile(h, line, cap - 1, &got, nullptr);
  CloseHandle(h);
  if (!ok) return false;
  line[got] = '\0';
  // Turning line ends into NULs makes the C string stop after the first line: "ab\r\ncd" reads as
  // "ab".
  for (DWORD k = 0; k < got; k++)
    if (line[k] == '\n' || line[k] == '\r') line[k] = '\0';
  return true;
}

void file_empty(const char* path) {
  // TRUNCATE_EXISTING empties the file as it opens, so closing the handle is all that is left to
  // do. It fails on a file that does not exist, so none is created here.
  HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         TRUNCATE_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
}

}  // namespace

// The initialisers are positional: their order must follow the fields of pad_host_ops.
pad_host_ops g_pad_host = {xinput_open, window_in_front, key_held, pad_host_tick_ms, file_read_line, file_empty};
