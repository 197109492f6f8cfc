// The on-screen keyboard and the Japanese input method. The game's keyboard dialog is a
// small native dialog on a thread of its own (osk_win32.cpp; the Linux build shows no
// dialog and finishes each request as aborted); its progress reaches the game as the
// library's system events (loaded 0x502, finished 0x503, unloaded 0x504) through the
// event ring, queued by the pump's keyboard hook, and the entered text is handed over
// in UTF-16 when the game unloads the dialog. The input method keeps a plain character
// buffer per handle, with no conversion.
#pragma once
#include <cstddef>

#include "guest_types.h"
#include "sysutil/sysutil_limits.h"

// ---- Result codes -------------------------------------------------------------------------
inline constexpr u32 OSK_ERROR_NOT_INITIALIZED = 0x8002B301;  // End before Init
inline constexpr u32 OSK_ERROR_INITIALIZED = 0x8002B302;      // a second Init
inline constexpr u32 OSK_ERROR_PARAM_SIZE = 0x8002B303;       // GetSize with an address of 0
inline constexpr u32 OSK_ERROR_BUSY = 0x8002B105;             // a dialog is loaded; unload (with result) first
inline constexpr u32 OSK_ERROR_PARAM = 0x8002B504;            // a bad guest record or string
inline constexpr u32 OSK_ERROR_NO_DIALOG = 0x8002B310;        // no dialog loaded (GetInputText, Unload, Abort)
inline constexpr u32 IMEJP_ERROR_PARAM = 0x80040603;          // handle above 3 or closed, address of 0
inline constexpr u32 IMEJP_ERROR_FULL = 0x80040604;           // no closed handle; the buffer holds 255 characters

// The library's system events, queued to slots 0..3 with param 0.
inline constexpr u32 OSK_STATUS_LOADED = 0x502;
inline constexpr u32 OSK_STATUS_FINISHED = 0x503;
inline constexpr u32 OSK_STATUS_UNLOADED = 0x504;

// Results the game reads back.
inline constexpr u32 OSK_RESULT_OK = 0;
inline constexpr u32 OSK_RESULT_CANCELLED = 1;
inline constexpr u32 OSK_RESULT_ABORTED = 2;
inline constexpr u32 OSK_RESULT_NONE = 3;  // no result stored (yet)

inline constexpr u32 OSK_PANEL_PASSWORD = 0x20000000;  // the allowed-panel bit of the password panel
inline constexpr u32 OSK_PROHIBIT_SPACE = 0x1;
inline constexpr u32 OSK_PROHIBIT_NEWLINE = 0x2;

// The dialog thread's copy of an accepted request (UTF-16, host order, terminated).
struct osk_request {
  u64 token;
  u32 limit;
  u32 panels;
  u32 prohibit;
  u16 message[OSK_TEXT_UNITS + 1];
  u16 text[OSK_TEXT_UNITS + 1];
};

// ---- The window side (platform pair osk_win32 / osk_posix, or a test's script) ------------
struct osk_window_ops {
  // Runs the dialog of `req` on the dialog thread until it ends: brings the window up
  // (then osk_mark_entered), and reports OK or Cancel through osk_set_result. Whatever
  // it leaves undone, osk_mark_closed finishes after it returns.
  void (*run_dialog)(const osk_request& req);
  // Asks the dialog of `token`, when one is on screen, to end (any thread).
  void (*close_window)(u64 token);
};
extern osk_window_ops g_osk_window;
// The platform's own window side (the value g_osk_window starts with).
osk_window_ops osk_platform_window();

// ---- State changes of the dialog side (each only for the current token) -------------------
void osk_mark_entered(u64 token);
void osk_set_result(u64 token, u32 result, const u16* text, u32 count);
void osk_mark_closed(u64 token);
// True while the dialog of `token` is the current one and on screen.
bool osk_is_shown(u64 token);

// ---- Internals, exposed for the tests -----------------------------------------------------
// Seeds text (units, terminated, at most limit units kept) from the UTF-8 value of
// HALYARD_OSK_INITIAL_TEXT: unset changes nothing; malformed UTF-8 anywhere changes
// nothing; characters that do not fit are dropped. True when the text was replaced.
bool osk_initial_text(u16* text, u32 limit);
// The decoder itself: UTF-8 bytes to UTF-16 units (at most `room`, characters that do
// not fit dropped whole). False, with *count untouched, for malformed input.
bool osk_utf8_to_utf16(const char* bytes, std::size_t size, u16* out, u32 room, u32* count);
// The HALYARD_OSK_INITIAL_TEXT value as UTF-8, or false when unset, not convertible or
// longer than size - 1 bytes.
bool osk_env_initial_text(char* out, std::size_t size, std::size_t* length);
// The pump's keyboard hook.
void osk_sysutil_status();
// Back to a fresh process: idle, no token, not seeded, not initialised, handles closed.
void osk_test_reset();
void ime_jp_test_reset();

// ---- Firmware handlers (main registry) ---------------------------------------------------
u32 cellOskDialogInit();
u32 cellOskDialogEnd();
u32 cellOskDialogLoadAsync(u32 container, u32 param, u32 field);
u32 cellOskDialogUnloadAsync(u32 out);
u32 cellOskDialogGetInputText(u32 out);
u32 cellOskDialogAbort();
u32 cellOskDialogGetSize(u32 width, u32 height);
u32 cellOskDialogSetInitialKeyLayout(u32 layout);
u32 cellOskDialogSetLayoutMode(u32 mode);
u32 cellOskDialogSetDefaultResponse(u32 text);

u32 cellImeJpOpen(u32 first, u32 handle_out);
u32 cellImeJpClose(u32 handle);
u32 cellImeJpReset(u32 handle);
u32 cellImeJpSetInputMode(u32 handle, u32 mode);
u32 cellImeJpGetInputMode(u32 handle, u32 out);
u32 cellImeJpAddChar(u32 handle, u32 character);
u32 cellImeJpBackspace(u32 handle);
u32 cellImeJpConfirm(u32 handle);
u32 cellImeJpGetInputString(u32 handle, u32 buffer, u32 length);
u32 cellImeJpGetConvertedString(u32 handle, u32 buffer, u32 length);
