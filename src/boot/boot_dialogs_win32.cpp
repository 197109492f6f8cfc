// The dialogs of interactive mode: a message box, the open-file dialog of comdlg32 and
// the folder browser of shell32, both loaded at run time so that start-up never
// depends on them (a missing library or function means nothing is chosen). Texts go
// in and paths come out through the W forms, as UTF-8 on this side.
#include <windows.h>
#include <commdlg.h>
#include <shlobj.h>

#include <cstring>
#include <string>

#include "boot/boot.h"
#include "host/host.h"
#include "host/host_wide.h"

namespace {

using get_open_file_name_fn = BOOL(WINAPI*)(OPENFILENAMEW*);
using browse_for_folder_fn = PIDLIST_ABSOLUTE(WINAPI*)(BROWSEINFOW*);
using path_from_id_list_fn = BOOL(WINAPI*)(PCIDLIST_ABSOLUTE, LPWSTR);
using co_initialize_ex_fn = HRESULT(WINAPI*)(LPVOID, DWORD);
using co_task_mem_free_fn = void(WINAPI*)(LPVOID);

std::wstring wide_text(const char* text) {
  std::wstring w;
  host_wide(text, &w);  // our own texts: always valid UTF-8
  return w;
}

// A chosen path into `out` (BOOT_PATH_MAX bytes) as UTF-8; false, leaving `out` empty,
// when it holds text that cannot be converted.
bool chosen_path(const wchar_t* path, char* out) {
  std::string utf8;
  out[0] = '\0';
  if (!host_narrow(path, &utf8) || utf8.empty() || utf8.size() >= BOOT_PATH_MAX) return false;
  std::memcpy(out, utf8.c_str(), utf8.size() + 1);
  return true;
}

boot_answer ask_source(const char* text, const char* caption) {
  switch (MessageBoxW(nullptr, wide_text(text).c_str(), wide_text(caption).c_str(), MB_YESNOCANCEL | MB_ICONQUESTION)) {
    case IDYES:
      return BOOT_ANSWER_YES;
    case IDNO:
      return BOOT_ANSWER_NO;
    default:
      return BOOT_ANSWER_CANCEL;
  }
}

void show_error(const char* text, const char* caption) {
  MessageBoxW(nullptr, wide_text(text).c_str(), wide_text(caption).c_str(), MB_OK | MB_ICONERROR);
}

bool browse_folder(const char* title, char* out) {
  out[0] = '\0';
  host_lib* shell = host_lib_open("shell32.dll");
  host_lib* ole = host_lib_open("ole32.dll");
  auto browse = reinterpret_cast<browse_for_folder_fn>(host_lib_symbol(shell, "SHBrowseForFolderW"));
  auto to_path = reinterpret_cast<path_from_id_list_fn>(host_lib_symbol(shell, "SHGetPathFromIDListW"));
  auto co_init = reinterpret_cast<co_initialize_ex_fn>(host_lib_symbol(ole, "CoInitializeEx"));
  auto co_free = reinterpret_cast<co_task_mem_free_fn>(host_lib_symbol(ole, "CoTaskMemFree"));
  bool chosen = false;
  if (browse != nullptr && to_path != nullptr) {
    if (co_init != nullptr) co_init(nullptr, COINIT_APARTMENTTHREADED);
    const std::wstring wtitle = wide_text(title);
    wchar_t display[MAX_PATH] = {};
    BROWSEINFOW b = {};
    b.pszDisplayName = display;
    b.lpszTitle = wtitle.c_str();
    b.ulFlags = BIF_RETURNONLYFSDIRS | BIF_NEWDIALOGSTYLE | BIF_NONEWFOLDERBUTTON;
    if (PIDLIST_ABSOLUTE list = browse(&b)) {
      wchar_t path[MAX_PATH] = {};
      if (to_path(list, path)) chosen = chosen_path(path, out);
      if (co_free != nullptr) co_free(list);
    }
  }
  // The libraries stay loaded: COM keeps state in them for the rest of the process.
  return chosen;
}

}  // namespace

// `filter` is pairs of NUL-terminated texts ending in an empty one, as the dialog takes.
bool boot_open_file_dialog(const char* title, const char* filter, char* out) {
  host_lib* lib = host_lib_open("comdlg32.dll");
  auto open = reinterpret_cast<get_open_file_name_fn>(host_lib_symbol(lib, "GetOpenFileNameW"));
  out[0] = '\0';
  if (open == nullptr) return false;
  std::wstring wfilter;
  for (const char* part = filter; part != nullptr && *part != '\0'; part += std::strlen(part) + 1) {
    wfilter += wide_text(part);
    wfilter.push_back(L'\0');
  }
  wfilter.push_back(L'\0');
  const std::wstring wtitle = wide_text(title);
  wchar_t file[MAX_PATH] = {};
  OPENFILENAMEW r = {};
  r.lStructSize = sizeof(r);
  r.lpstrFilter = wfilter.c_str();
  r.nFilterIndex = 1;
  r.lpstrFile = file;
  r.nMaxFile = MAX_PATH;
  r.lpstrTitle = wtitle.c_str();
  r.Flags = OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_NOCHANGEDIR;
  return open(&r) != FALSE && chosen_path(file, out);
}

boot_dialog_ops boot_platform_dialogs() { return {ask_source, show_error, boot_open_file_dialog, browse_folder}; }
