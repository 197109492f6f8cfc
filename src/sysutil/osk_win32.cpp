// The keyboard dialog on Windows: a modal dialog from an in-memory template on the
// dialog thread, with the game's prompt, an edit box seeded with its initial text, and
// OK and Cancel. The window registry {window, token} lets another thread ask the
// dialog of a token to end (WM_APP + 1) under a reader/writer lock.
#include <windows.h>

#include <vector>

#include "sysutil/osk.h"

namespace {

// Runs one modal dialog per request and reports how it ended to the shared keyboard state.
// run_dialog blocks the dialog thread; WM_INITDIALOG builds the controls, registers the window and
// marks the request entered, and OK, Cancel or closing the window calls osk_set_result before
// EndDialog. That order matters: once run_dialog returns, osk_mark_closed turns a request still
// without a result into an aborted one. The request is reached through GWLP_USERDATA and must
// outlive the modal call.
constexpr UINT WM_OSK_CLOSE = WM_APP + 1;
constexpr int ID_EDIT = 100;
// Without DS_SETFONT the template carries no font data, so it ends after the caption.
constexpr DWORD DIALOG_STYLE = 0x80C80880;  // WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_CENTER | DS_MODALFRAME
constexpr const wchar_t* CAPTION = L"Velmora Tessel - Text input";

SRWLOCK osk_window_lock = SRWLOCK_INIT;
HWND osk_window = nullptr;
u64 osk_window_token = 0;

// The in-memory template: no controls, 260 x 83 dialog units, the caption; WORD-aligned
// as DialogBoxIndirectParamW requires.
std::vector<WORD> dialog_template() {
  // The header must be filled in before the first push_back, which may move the storage and leave
  // d dangling.
  std::vector<WORD> t(sizeof(DLGTEMPLATE) / sizeof(WORD), 0);
  DLGTEMPLATE* d = reinterpret_cast<DLGTEMPLATE*>(t.data());
  d->style = DIALOG_STYLE;
  d->dwExtendedStyle = WS_EX_TOPMOST;
  d->cdit = 0;
  d->x = 0;
  d->y = 0;
  d->cx = 260;
  d->cy = 83;
  t.push_back(0);  // no menu
  t.push_back(0);  // the predefined dialog class
  for (const wchar_t* c = CAPTION; *c; c++) t.push_back(static_cast<WORD>(*c));
  t.push_back(0);
  return t;
}

HWND child(HWND dialog, DWORD ex_style, const wchar_t* cls, const wchar_t* text, DWORD style, RECT r, int id) {
  // The rectangles are in dialog units and become pixels here, so the width and height must be
  // taken afterwards. The edit box {8, 34, 252, 51} is 244 by 17 units.
  MapDialogRect(dialog, &r);
  HWND h = CreateWindowExW(ex_style, cls, text, WS_CHILD | WS_VISIBLE | style, r.left, r.top, r.right - r.left,
                           r.bottom - r.top, dialog, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                           GetModuleHandleW(nullptr), nullptr);
  if (h) SendMessageW(h, WM_SETFONT, reinterpret_cast<WPARAM>(GetStockObject(DEFAULT_GUI_FONT)), TRUE);
  return h;
}

const osk_request* request_of(HWND dialog) {
  return reinterpret_cast<const osk_request*>(GetWindowLongPtrW(dialog, GWLP_USERDATA));
}

INT_PTR init_dialog(HWND dialog, const osk_request* req) {
  SetWindowLongPtrW(dialog, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(req));
  const DWORD password = (req->panels & OSK_PANEL_PASSWORD) ? ES_PASSWORD : 0;
  HWND message = child(dialog, 0, L"STATIC", reinterpret_cast<const wchar_t*>(req->message), 0, {8, 8, 252, 30}, -1);
  HWND edit = child(dialog, WS_EX_CLIENTEDGE, L"EDIT", reinterpret_cast<const wchar_t*>(req->text),
                    WS_TABSTOP | ES_AUTOHSCROLL | password, {8, 34, 252, 51}, ID_EDIT);
  HWND ok = child(dialog, 0, L"BUTTON", L"OK", WS_TABSTOP | BS_DEFPUSHBUTTON, {144, 59, 195, 75}, IDOK);
  HWND cancel = child(dialog, 0, L"BUTTON", L"Cancel", WS_TABSTOP | BS_PUSHBUTTON, {201, 59, 252, 75}, IDCANCEL);
  if (!message || !edit || !ok || !cancel) {
    // No result is reported here, so the request ends as aborted once run_dialog returns.
    EndDialog(dialog, -1);
    return TRUE;
  }
  // EM_SETLIMITTEXT takes 0 to mean the default maximum, not "no text". A limit of 0 therefore
  // becomes 1, and the box is made read-only so that nothing can be typed.
  SendMessageW(edit, EM_SETLIMITTEXT, req->limit == 0 ? 1 : req->limit, 0);
  if (req->limit == 0) SendMessageW(edit, EM_SETREADONLY, TRUE, 0);
  SendMessageW(dialog, DM_SETDEFID, IDOK, 0);
  // Registration must come before the osk_is_shown check. An abort that comes before it finds no
  // window to close but has already changed the state, so the check ends the dialog; a later abort
  // finds the window and posts to it.
  AcquireSRWLockExclusive(&osk_window_lock);
  osk_window = dialog;
  osk_window_token = req->token;
  ReleaseSRWLockExclusive(&osk_window_lock);
  osk_mark_entered(req->token);
  if (!osk_is_shown(req->token)) {  // aborted or replaced meanwhile
    EndDialog(dialog, -1);
    return TRUE;
  }
  SetForegroundWindow(dialog);
  SetFocus(edit);
  // Selects the whole seed text, so the first key typed replaces it.
  SendMessageW(edit, EM_SETSEL, 0, -1);
  return FALSE;  // the focus is set
}

INT_PTR CALLBACK osk_dialog_proc(HWND dialog, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_INITDIALOG:
      return init_dialog(dialog, reinterpret_cast<const osk_request*>(lp));
    case WM_OSK_CLOSE:
      EndDialog(dialog, -1);
      return TRUE;
    case WM_COMMAND: {
      const osk_request* req = request_of(dialog);
      if (req == nullptr) return FALSE;
      if (LOWORD(wp) == IDOK) {
        wchar_t text[OSK_TEXT_UNITS + 1] = {};
        // Both an empty box and a failed call give 0, which is reported as OK with empty text.
        const int n = GetWindowTextW(GetDlgItem(dialog, ID_EDIT), text, OSK_TEXT_UNITS + 1);
        osk_set_result(req->token, OSK_RESULT_OK, reinterpret_cast<const u16*>(text), n > 0 ? static_cast<u32>(n) : 0);
        EndDialog(dialog, 1);
        return TRUE;
      }
      if (LOWORD(wp) == IDCANCEL) {
        osk_set_result(req->token, OSK_RESULT_CANCELLED, nullptr, 0);
        EndDialog(dialog, 2);
        return TRUE;
      }
      return FALSE;
    }
    case WM_CLOSE: {
      if (const osk_request* req = request_of(dialog)) osk_set_result(req->token, OSK_RESULT_CANCELLED, nullptr, 0);
      EndDialog(dialog, 2);
      return TRUE;
    }
    case WM_NCDESTROY:
      AcquireSRWLockExclusive(&osk_window_lock);
      // A newer request's dialog may already have registered itself while this one was closing;
      // its entry must stay.
      if (osk_window == dialog) {
        osk_window = nullptr;
        osk_window_token = 0;
      }
      ReleaseSRWLockExclusive(&osk_window_lock);
      return FALSE;
    default:
      return FALSE;
  }
}

// The owner is the foreground window when it belongs to this process.
HWND owner_window() {
  HWND fg = GetForegroundWindow();
  DWORD pid = 0;
  if (fg) GetWindowThreadProcessId(fg, &pid);
  return fg && pid == GetCurrentProcessId() ? fg : nullptr;
}

// The return value is not needed: a dialog that cannot be created leaves the request without a
// result, and it finishes as aborted.
void run_dialog(const osk_request& req) {
  static_assert(sizeof(wchar_t) == sizeof(u16), "the request's units are the dialog's characters");
  const std::vector<WORD> t = dialog_template();
  DialogBoxIndirectParamW(GetModuleHandleW(nullptr), reinterpret_cast<const DLGTEMPLATE*>(t.data()), owner_window(),
                          osk_dialog_proc, reinterpret_cast<LPARAM>(&req));
}

void close_window(u64 token) {
  AcquireSRWLockShared(&osk_window_lock);
  // Posting does not wait for the dialog thread. The shared lock also holds off WM_NCDESTROY's
  // exclusive one, so the handle cannot be unregistered between the comparison and the post.
  if (osk_window != nullptr && osk_window_token == token) PostMessageW(osk_window, WM_OSK_CLOSE, 0, 0);
  ReleaseSRWLockShared(&osk_window_lock);
}

}  // namespace

osk_window_ops osk_platform_window() { return {run_dialog, close_window}; }
