// The dialogs of interactive mode: a message box, the open-file dialog of comdlg32 and
// the folder browser of shell32, both loaded at run time so that start-up never
// depends on them (a missing library or function means nothing is chosen).
#include <windows.h>
#include <commdlg.h>
#include <shlobj.h>

#include <cstring>

#include "boot/boot.h"
#include "host/host.h"

namespace {

using get_open_file_name_fn = BOOL(WINAPI*)(OPENFILENAMEA*);
using browse_for_folder_fn = PIDLIST_ABSOLUTE(WINAPI*)(BROWSEINFOA*);
using path_from_id_list_fn = BOOL(WINAPI*)(PCIDLIST_ABSOLUTE, LPSTR);
using co_initialize_ex_fn = HRESULT(WINAPI*)(LPVOID, DWORD);
using co_task_mem_free_fn = void(WINAPI*)(LPVOID);

boot_answer ask_source(const char* text, const char* caption) {
  switch (MessageBoxA(nullptr, text, caption, MB_YESNOCANCEL | MB_ICONQUESTION)) {
    case IDYES:
      return BOOT_ANSWER_YES;
    case IDNO:
      return BOOT_ANSWER_NO;
    default:
      return BOOT_ANSWER_CANCEL;
  }
}

void show_error(const char* text, const char* caption) { MessageBoxA(nullptr, text, caption, MB_OK | MB_ICONERROR); }

bool browse_folder(const char* title, char* out) {
  out[0] = '\0';
  host_lib* shell = host_lib_open("shell32.dll");
  host_lib* ole = host_lib_open("ole32.dll");
  auto browse = reinterpret_cast<browse_for_folder_fn>(host_lib_symbol(shell, "SHBrowseForFolderA"));
  auto to_path = reinterpret_cast<path_from_id_list_fn>(host_lib_symbol(shell, "SHGetPathFromIDListA"));
  auto co_init = reinterpret_cast<co_initialize_ex_fn>(host_lib_symbol(ole, "CoInitializeEx"));
  auto co_free = reinterpret_cast<co_task_mem_free_fn>(host_lib_symbol(ole, "CoTaskMemFree"));
  bool chosen = false;
  if (browse != nullptr && to_path != nullptr) {
    if (co_init != nullptr) co_init(nullptr, COINIT_APARTMENTTHREADED);
    char display[MAX_PATH] = {};
    BROWSEINFOA b = {};
    b.pszDisplayName = display;
    b.lpszTitle = title;
    b.ulFlags = BIF_RETURNONLYFSDIRS | BIF_NEWDIALOGSTYLE | BIF_NONEWFOLDERBUTTON;
    if (PIDLIST_ABSOLUTE list = browse(&b)) {
      char path[MAX_PATH] = {};
      if (to_path(list, path) && path[0] != '\0') {
        std::strncpy(out, path, BOOT_PATH_MAX - 1);
        out[BOOT_PATH_MAX - 1] = '\0';
        chosen = true;
      }
      if (co_free != nullptr) co_free(list);
    }
  }
  // The libraries stay loaded: COM keeps state in them for the rest of the process.
  return chosen;
}

}  // namespace

bool boot_open_file_dialog(const char* title, const char* filter, char* out) {
  host_lib* lib = host_lib_open("comdlg32.dll");
  auto open = reinterpret_cast<get_open_file_name_fn>(host_lib_symbol(lib, "GetOpenFileNameA"));
  if (open == nullptr) return false;
  std::memset(out, 0, BOOT_PATH_MAX);
  OPENFILENAMEA r = {};
  r.lStructSize = sizeof(r);
  r.lpstrFilter = filter;
  r.nFilterIndex = 1;
  r.lpstrFile = out;
  r.nMaxFile = static_cast<DWORD>(BOOT_PATH_MAX);
  r.lpstrTitle = title;
  r.Flags = OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_NOCHANGEDIR;
  return open(&r) != FALSE && out[0] != '\0';
}

boot_dialog_ops boot_platform_dialogs() { return {ask_source, show_error, boot_open_file_dialog, browse_folder}; }
