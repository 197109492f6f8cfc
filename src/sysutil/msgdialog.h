// The message dialog: no window is shown; the dialog's text goes to the console and the
// dialog answers by itself according to its type and three switches
// (MSGDIALOG_NOBUTTON_WAITS, MSGDIALOG_ANSWER, MSGDIALOG_AUTODISMISS_MS). Results reach
// the game only through the guest-callback FIFO, so the dialog callback runs inside a
// later cellSysutilCheckCallback, never inside these calls.
#pragma once
#include "guest_types.h"

// Dialog type bits.
inline constexpr u32 MSGDIALOG_TYPE_PROGRESS_MASK = 0xF000;  // any set: a progress-bar dialog
inline constexpr u32 MSGDIALOG_TYPE_BUTTON_MASK = 0x30;
inline constexpr u32 MSGDIALOG_TYPE_BUTTON_YESNO = 0x10;
inline constexpr u32 MSGDIALOG_TYPE_BUTTON_OK = 0x20;
// Results passed to the callback.
inline constexpr u64 MSGDIALOG_RESULT_YES = 1;  // also OK
inline constexpr u64 MSGDIALOG_RESULT_NO = 2;
inline constexpr u64 MSGDIALOG_RESULT_NONE = ~0ull;  // -1: closed, dismissed, or no buttons

// ---- Firmware handlers (main registry) ---------------------------------------------------
i32 cellMsgDialogOpen2(u32 type, u32 msg, u32 callback, u32 userdata, u32 ext_param);
i32 cellMsgDialogOpen(u32 type, u32 msg, u32 callback, u32 userdata, u32 ext_param);
i32 cellMsgDialogClose(float delay_ms);
i32 cellMsgDialogAbort();
i32 cellMsgDialogProgressBarSetMsg(u32 bar, u32 msg);
i32 cellMsgDialogProgressBarReset(u32 bar);
i32 cellMsgDialogProgressBarInc(u32 bar, u32 delta);
// The pump's first step: dismisses a waiting no-button dialog whose time has come.
void cellMsgDialog_tick();

// ---- Clock and tests ------------------------------------------------------------------------
// The millisecond tick the dismissal uses; the host's counter unless a test injects one.
extern u64 (*g_msgdialog_clock_ms)();
u64 msgdialog_host_clock_ms();
// Closes the dialog without a callback, clears the bars and re-reads the switches at
// the next open. For tests only.
void msgdialog_reset();
// Bar state (tests).
u32 msgdialog_bar_percent(u32 bar);
bool msgdialog_is_open();
