// The game's window of the Windows build (class "halyard_d3d12") on the render thread:
// its procedure, message pump, placement and caption. The window is a Unicode one (W
// forms), its texts given in UTF-8.
#include <windows.h>

#include <cstdio>
#include <string>

#include "d3d12/d3d12.h"
#include "d3d12/d3d12_state.h"
#include "host/host_wide.h"

namespace {

HWND g_window = nullptr;  // made and used by the render thread only

// EnumThreadWindows callback: the first window of class D3D12_WINDOW_CLASS.
BOOL CALLBACK find_game_window(HWND hwnd, LPARAM out) {
  wchar_t cls[64] = {};
  std::string name;
  // GetClassNameW cuts a name to fit the 64-element buffer. The comparison is made in UTF-8, so a
  // name that does not convert counts as no match.
  if (GetClassNameW(hwnd, cls, 64) > 0 && host_narrow(cls, &name) && name == D3D12_WINDOW_CLASS) {
    *reinterpret_cast<HWND*>(out) = hwnd;
    // FALSE ends the enumeration, so the first match stands; without a match the caller's handle
    // stays null.
    return FALSE;
  }
  return TRUE;
}

}  // namespace

// Destroy posts the quit; close and Escape close the window; other keys are swallowed.
LRESULT CALLBACK d3d12_wndproc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_DESTROY:
      // Once this is null, d3d12_window_destroy and d3d12_window_set_title do nothing.
      if (hwnd == g_window) g_window = nullptr;
      PostQuitMessage(0);
      return 0;
    case WM_CLOSE:
      // DestroyWindow delivers WM_DESTROY before it returns. The flag outlives the single WM_QUIT
      // posted there, so every later pump still answers -1.
      g_d3d12.window_closed = true;
      DestroyWindow(hwnd);
      return 0;
    case WM_KEYDOWN:
      if (wp == VK_ESCAPE) {
        g_d3d12.window_closed = true;
        DestroyWindow(hwnd);
      }
      return 0;
    default:
      return DefWindowProcW(hwnd, msg, wp, lp);
  }
}

bool d3d12_window_open(u32 width, u32 height, const char* caption, u64* window) {
  HINSTANCE inst = GetModuleHandleW(nullptr);
  std::wstring wclass, wtitle;
  host_wide(D3D12_WINDOW_CLASS, &wclass);
  if (!host_wide(caption, &wtitle)) host_wide(D3D12_DEFAULT_TITLE, &wtitle);
  WNDCLASSEXW wc = {};
  wc.cbSize = sizeof(wc);
  wc.style = CS_HREDRAW | CS_VREDRAW;
  wc.lpfnWndProc = d3d12_wndproc;
  wc.hInstance = inst;
  wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  wc.lpszClassName = wclass.c_str();
  // The class is not unregistered on destroy, so a second open finds it registered and carries on.
  if (RegisterClassExW(&wc) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return false;
  const DWORD style = WS_OVERLAPPEDWINDOW | WS_VISIBLE;
  RECT r = {0, 0, static_cast<LONG>(width), static_cast<LONG>(height)};
  // Grows the client size to the outer size, moving left and top below zero; hence the differences
  // passed as width and height below.
  AdjustWindowRect(&r, style, FALSE);
  SetThreadExecutionState(ES_CONTINUOUS | ES_DISPLAY_REQUIRED | ES_SYSTEM_REQUIRED);  // keep the display awake
  g_window = CreateWindowExW(0, wclass.c_str(), wtitle.c_str(), style, CW_USEDEFAULT, CW_USEDEFAULT, r.right - r.left,
                             r.bottom - r.top, nullptr, nullptr, inst, nullptr);
  if (g_window == nullptr) return false;
  ShowWindow(g_window, SW_SHOW);
  UpdateWindow(g_window);
  *window = reinterpret_cast<u64>(g_window);
  return true;
}

// DestroyWindow runs d3d12_wndproc synchronously, so WM_QUIT is already pending when the loop
// starts. Left there, it would make the next d3d12_pump_messages answer -1. The loop drops all the
// thread's other waiting messages too, undispatched.
void d3d12_window_destroy() {
  if (g_window == nullptr) return;
  HWND w = g_window;
  g_window = nullptr;
  DestroyWindow(w);
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {}  // the quit it posted is ours, not the player's
}

void d3d12_window_set_title(const char* text) {
  std::wstring w;
  if (g_window != nullptr && host_wide(text, &w)) SetWindowTextW(g_window, w.c_str());
}

i32 d3d12_pump_messages() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    if (msg.message == WM_QUIT) return -1;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return g_d3d12.window_closed ? -1 : 0;
}

// Must run on the thread that owns the window, since only the calling thread's windows are
// searched. Full screen ignores width and height and covers the nearest monitor.
bool d3d12_place_window(bool fullscreen, int width, int height) {
  HWND hwnd = nullptr;
  EnumThreadWindows(GetCurrentThreadId(), find_game_window, reinterpret_cast<LPARAM>(&hwnd));
  if (hwnd == nullptr) return false;
  HMONITOR mon = MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST);
  MONITORINFO mi = {};
  mi.cbSize = sizeof(mi);
  if (mon == nullptr || !GetMonitorInfoW(mon, &mi)) return false;
  if (fullscreen) {
    LONG_PTR style = GetWindowLongPtrW(hwnd, GWL_STYLE);
    // Bits outside the mask survive: 0x14CF0000 becomes 0x94000000.
    style = (style & ~static_cast<LONG_PTR>(0x90CF0000)) | static_cast<LONG_PTR>(0x90000000);  // visible pop-up
    SetWindowLongPtrW(hwnd, GWL_STYLE, style);
    const RECT& m = mi.rcMonitor;
    // SWP_FRAMECHANGED makes the new style take effect on the frame. Without SWP_NOZORDER, the
    // null second argument also raises the window to the top.
    SetWindowPos(hwnd, nullptr, m.left, m.top, m.right - m.left, m.bottom - m.top,
                 SWP_FRAMECHANGED | SWP_NOACTIVATE);
    return true;
  }
  RECT r = {0, 0, width, height};
  // Width and height are the client size; the frame added is that of the window's current styles.
  AdjustWindowRectEx(&r, static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_STYLE)), FALSE,
                     static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_EXSTYLE)));
  const int win_w = r.right - r.left, win_h = r.bottom - r.top;
  const RECT& w = mi.rcWork;
  // In a 1920x1040 work area at 0,0, a 1296x759 window lands at 312,140. One 1100 high would get y
  // = -30, which is raised to 0 so that the caption stays on screen.
  const d3d12_point p = d3d12_centre(w.left, w.top, w.right - w.left, w.bottom - w.top, win_w, win_h);
  SetWindowPos(hwnd, nullptr, p.x, p.y, win_w, win_h, SWP_NOZORDER | SWP_NOACTIVATE);
  return true;
}
