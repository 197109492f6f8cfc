// The renderer stand-in of the Windows build: the game's window (class "halyard_d3d12")
// on the render thread, its message pump, its placement and the close that ends the run.
// The Direct3D 12 device comes with the renderer; until then the window shows black.
// The window is a Unicode one (W forms), its title given in UTF-8.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "d3d12/d3d12.h"
#include "host/host_wide.h"

namespace {

HWND g_window = nullptr;                // made and used by the render thread only
std::atomic<bool> g_window_closed{false};  // set by the window procedure

LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_CLOSE:
      g_window_closed.store(true);
      DestroyWindow(hwnd);
      return 0;
    case WM_DESTROY:
      g_window_closed.store(true);
      if (hwnd == g_window) g_window = nullptr;
      return 0;
    default:
      return DefWindowProcW(hwnd, msg, wp, lp);
  }
}

// EnumThreadWindows callback: the first window of class D3D12_WINDOW_CLASS.
BOOL CALLBACK find_game_window(HWND hwnd, LPARAM out) {
  wchar_t cls[64] = {};
  std::string name;
  if (GetClassNameW(hwnd, cls, 64) > 0 && host_narrow(cls, &name) && name == D3D12_WINDOW_CLASS) {
    *reinterpret_cast<HWND*>(out) = hwnd;
    return FALSE;
  }
  return TRUE;
}

}  // namespace

i32 rsx_backend_init(u32 width, u32 height, const char* title) {
  if (width == 0) width = D3D12_DEFAULT_WIDTH;
  if (height == 0) height = D3D12_DEFAULT_HEIGHT;
  HINSTANCE inst = GetModuleHandleW(nullptr);
  std::wstring wclass, wtitle;
  host_wide(D3D12_WINDOW_CLASS, &wclass);
  if (!host_wide(title ? title : D3D12_DEFAULT_TITLE, &wtitle)) host_wide(D3D12_DEFAULT_TITLE, &wtitle);
  WNDCLASSEXW wc = {};
  wc.cbSize = sizeof(wc);
  wc.style = CS_HREDRAW | CS_VREDRAW;
  wc.lpfnWndProc = window_proc;
  wc.hInstance = inst;
  wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  wc.hbrBackground = static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH));
  wc.lpszClassName = wclass.c_str();
  if (RegisterClassExW(&wc) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    std::fprintf(stderr, "[rsx] could not register the window class (error %lu)\n", GetLastError());
    return -1;
  }
  const DWORD style = WS_OVERLAPPEDWINDOW | WS_VISIBLE;
  RECT r = {0, 0, static_cast<LONG>(width), static_cast<LONG>(height)};
  AdjustWindowRectEx(&r, style, FALSE, 0);
  g_window = CreateWindowExW(0, wclass.c_str(), wtitle.c_str(), style, CW_USEDEFAULT, CW_USEDEFAULT, r.right - r.left,
                             r.bottom - r.top, nullptr, nullptr, inst, nullptr);
  if (g_window == nullptr) {
    std::fprintf(stderr, "[rsx] could not create the window (error %lu)\n", GetLastError());
    return -1;
  }
  SetThreadExecutionState(ES_CONTINUOUS | ES_DISPLAY_REQUIRED | ES_SYSTEM_REQUIRED);  // keep the display awake
  ShowWindow(g_window, SW_SHOW);
  UpdateWindow(g_window);
  d3d12_register_log_backend();
  return 0;
}

i32 d3d12_pump_messages() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    if (msg.message == WM_QUIT) return -1;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return g_window_closed.load() ? -1 : 0;
}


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
    style = (style & ~static_cast<LONG_PTR>(0x90CF0000)) | static_cast<LONG_PTR>(0x90000000);  // visible pop-up
    SetWindowLongPtrW(hwnd, GWL_STYLE, style);
    const RECT& m = mi.rcMonitor;
    SetWindowPos(hwnd, nullptr, m.left, m.top, m.right - m.left, m.bottom - m.top,
                 SWP_FRAMECHANGED | SWP_NOACTIVATE);
    return true;
  }
  RECT r = {0, 0, width, height};
  AdjustWindowRectEx(&r, static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_STYLE)), FALSE,
                     static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_EXSTYLE)));
  const int win_w = r.right - r.left, win_h = r.bottom - r.top;
  const RECT& w = mi.rcWork;
  const d3d12_point p = d3d12_centre(w.left, w.top, w.right - w.left, w.bottom - w.top, win_w, win_h);
  SetWindowPos(hwnd, nullptr, p.x, p.y, win_w, win_h, SWP_NOZORDER | SWP_NOACTIVATE);
  return true;
}
