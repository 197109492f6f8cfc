// The message dialog (see msgdialog.h). One dialog at a time. Guest threads open and
// close it while the pumping thread ticks it, so the callback is taken with an atomic
// exchange: whoever takes it queues it, and it is queued at most once.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "host/host.h"
#include "ppu/env_switch.h"
#include "sysutil/cellSysutil.h"
#include "sysutil/msgdialog.h"
#include "sysutil/sysutil_internal.h"

// Opening a dialog prints its text and then takes one of two paths. Most kinds are answered at
// once by queuing the guest callback with a result; progress dialogs, and no-button ones when the
// environment asks for it, stay open until cellMsgDialogClose, cellMsgDialogAbort or the deadline
// checked by cellMsgDialog_tick. The open flag, callback, user data and deadline are separate
// atomics, while the bars are guarded by g_bar_lock. Deadlines are set and tested through this
// clock pointer, so both sides must use the same time base.
u64 (*g_msgdialog_clock_ms)() = msgdialog_host_clock_ms;

namespace {

struct msgdialog_switches {
  bool nobutton_waits;  // MSGDIALOG_NOBUTTON_WAITS is present
  char answer;          // first character of MSGDIALOG_ANSWER (0: unset)
  u32 autodismiss_ms;   // MSGDIALOG_AUTODISMISS_MS (values below 1: 0)
};
env_switch_table<msgdialog_switches> g_switches;

msgdialog_switches read_switches() {
  msgdialog_switches s{};
  s.nobutton_waits = env_present("MSGDIALOG_NOBUTTON_WAITS");
  const char* answer = env_text("MSGDIALOG_ANSWER");
  s.answer = answer != nullptr ? answer[0] : 0;
  const char* dismiss = env_text("MSGDIALOG_AUTODISMISS_MS");
  // Text that is not a number, zero and negative values all end as 0, which cellMsgDialogOpen2
  // treats as no deadline; "250" gives 250 ms. Only an unset variable takes the default.
  if (dismiss != nullptr) {
    const int v = std::atoi(dismiss);
    s.autodismiss_ms = v < 1 ? 0 : static_cast<u32>(v);
  } else {
    s.autodismiss_ms = MSGDIALOG_AUTODISMISS_DEFAULT_MS;
  }
  return s;
}
const msgdialog_switches& sw() { return g_switches.get(read_switches); }

struct msgdialog_bar {
  u32 percent;
  char msg[MSGDIALOG_BAR_MSG_MAX + 1];
};

std::atomic<u8> msgdialog_open{0};
std::atomic<u64> msgdialog_callback{0};
std::atomic<u64> msgdialog_userdata{0};
// An absolute time in milliseconds on the g_msgdialog_clock_ms scale, not a duration; 0 means no
// deadline.
std::atomic<u64> msgdialog_dismiss_at{0};
std::mutex g_bar_lock;
msgdialog_bar msgdialog_progress[MSGDIALOG_BARS];

// Takes the callback and queues it with `result`; 0 without a callback.
i32 queue_callback(u64 result) {
  const u64 userdata = msgdialog_userdata.load(std::memory_order_acquire);
  const u64 cb = msgdialog_callback.exchange(0, std::memory_order_acq_rel);
  // Zero means either that the dialog was opened without a callback or that another thread has
  // already taken it; both count as success.
  if (cb == 0) return 0;
  return cellSysutilQueueGuestCallback(static_cast<u32>(cb), result, userdata);
}

// Only the text is lowered, and only for A to Z, so word must be given in lower case. Matches
// inside longer words count: "Quitting" contains "quit". Empty text never matches.
bool contains_nocase(const char* text, const char* word) {
  const std::size_t n = std::strlen(word);
  for (const char* p = text; *p != '\0'; ++p) {
    std::size_t i = 0;
    while (i < n && p[i] != '\0') {
      char c = p[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != word[i]) break;
      ++i;
    }
    if (i == n) return true;
  }
  return false;
}

// The answer to a YES/NO question under MSGDIALOG_ANSWER.
u64 yes_no_answer(const char* text) {
  const char mode = sw().answer;
  // YES is the default for an unset or unknown letter. In automatic mode "Cancel the download?"
  // gets NO and "Save the game?" gets YES.
  bool no = mode == 'N' || mode == 'n';
  const bool automatic = mode == 'A' || mode == 'a';
  if (automatic) no = contains_nocase(text, "cancel") || contains_nocase(text, "quit") || contains_nocase(text, "abort");
  std::printf("[cellMsgDialog] Auto-responding: %s%s\n", no ? "NO" : "YES",
              automatic && no ? " (prompt offers to abort)" : "");
  return no ? MSGDIALOG_RESULT_NO : MSGDIALOG_RESULT_YES;
}

// The bar index and open checks of the progress-bar calls; 0 when the call may go on.
i32 bar_check(u32 bar) {
  if (bar >= MSGDIALOG_BARS) return static_cast<i32>(CELL_MSGDIALOG_ERROR_PARAM);
  if (msgdialog_open.load(std::memory_order_acquire) == 0) return static_cast<i32>(CELL_MSGDIALOG_ERROR_NOT_OPEN);
  return 0;
}

}  // namespace

u64 msgdialog_host_clock_ms() {
  const u64 f = host_perf_frequency();
  const u64 t = host_perf_counter();
  // Whole seconds and the remainder are scaled separately, because t * 1000 could overflow on a
  // large counter. With f = 10,000,000 and t = 25,000,000 this is 2 * 1000 + 5,000,000 * 1000 / f
  // = 2500 ms.
  return f != 0 ? (t / f) * 1000 + (t % f) * 1000 / f : 0;
}

i32 cellMsgDialogOpen2(u32 type, u32 msg, u32 callback, u32 userdata, u32) {
  char local[MSGDIALOG_TEXT_MAX + 1];
  if (msg != 0) sysutil_read_guest_text(msg, local, sizeof local);
  std::printf("[cellMsgDialog] Open2(type=0x%08X, msg='%s')\n", type, msg != 0 ? local : "<null>");
  // An open dialog does not make the call fail; its callback is overwritten below and is not
  // queued by this call.
  if (msgdialog_open.load(std::memory_order_acquire) != 0) {
    std::printf("[cellMsgDialog] WARNING: dialog already open, closing previous\n");
  }
  msgdialog_userdata.store(userdata, std::memory_order_release);
  msgdialog_callback.store(callback, std::memory_order_release);
  {
    std::lock_guard<std::mutex> hold(g_bar_lock);
    for (auto& bar : msgdialog_progress) bar = {0, ""};
  }
  // The flag is raised last, with release order, so a thread that sees the dialog open also sees
  // its callback, user data and emptied bars.
  msgdialog_open.store(1, std::memory_order_release);
  if (msg != 0) {
    std::printf("========================================\n");
    std::printf("[DIALOG] %s\n", local);
    std::printf("========================================\n");
  }
  const u32 buttons = type & MSGDIALOG_TYPE_BUTTON_MASK;
  // This test precedes the button tests, so a progress dialog waits even when button bits are set.
  // Storing 0 removes a deadline left by an earlier dialog.
  if ((type & MSGDIALOG_TYPE_PROGRESS_MASK) != 0) {
    std::printf("[cellMsgDialog] %s dialog opened (waits for Close/Abort)\n", "Progress bar");
    msgdialog_dismiss_at.store(0, std::memory_order_release);
    return 0;
  }
  if (buttons == 0 && sw().nobutton_waits) {
    std::printf("[cellMsgDialog] %s dialog opened (waits for Close/Abort)\n", "No-button");
    const u32 after = sw().autodismiss_ms;
    // At clock 5000 with a delay of 3000 the deadline is 8000.
    msgdialog_dismiss_at.store(after != 0 ? g_msgdialog_clock_ms() + after : 0, std::memory_order_release);
    return 0;
  }
  u64 result;
  if (buttons == MSGDIALOG_TYPE_BUTTON_OK) {
    std::printf("[cellMsgDialog] Auto-responding: OK\n");
    result = MSGDIALOG_RESULT_YES;
  } else if (buttons == MSGDIALOG_TYPE_BUTTON_YESNO) {
    result = yes_no_answer(msg != 0 ? local : "");
  } else {
    std::printf("[cellMsgDialog] Auto-responding: NONE (no buttons)\n");
    result = MSGDIALOG_RESULT_NONE;
  }
  // The dialog is marked closed before its callback is queued, so a callback that opens another
  // dialog does not find this one still open.
  msgdialog_open.store(0, std::memory_order_release);
  return queue_callback(result);
}

i32 cellMsgDialogOpen(u32 type, u32 msg, u32 callback, u32 userdata, u32 ext_param) {
  return cellMsgDialogOpen2(type, msg, callback, userdata, ext_param);
}

i32 cellMsgDialogClose(float delay_ms) {
  std::printf("[cellMsgDialog] Close(delay=%.1f ms)\n", static_cast<double>(delay_ms));
  // The exchange lets just one of several competing closers, cellMsgDialog_tick included, go on to
  // queue the callback.
  if (msgdialog_open.exchange(0, std::memory_order_acq_rel) == 0) return static_cast<i32>(CELL_MSGDIALOG_ERROR_NOT_OPEN);
  msgdialog_dismiss_at.store(0, std::memory_order_release);
  return queue_callback(MSGDIALOG_RESULT_NONE);
}

i32 cellMsgDialogAbort() {
  std::printf("[cellMsgDialog] Abort()\n");
  msgdialog_open.store(0, std::memory_order_release);
  msgdialog_dismiss_at.store(0, std::memory_order_release);
  // Unlike Close, Abort discards the callback, so the guest gets no result, and it succeeds even
  // when no dialog is open.
  msgdialog_callback.store(0, std::memory_order_release);
  msgdialog_userdata.store(0, std::memory_order_release);
  return 0;
}

i32 cellMsgDialogProgressBarSetMsg(u32 bar, u32 msg) {
  if (const i32 err = bar_check(bar)) return err;
  if (msg == 0) return 0;
  char text[MSGDIALOG_BAR_MSG_MAX + 1];
  // Guest text is read into a local buffer first, so the lock is held only for the copy.
  sysutil_read_guest_text(msg, text, sizeof text);
  {
    std::lock_guard<std::mutex> hold(g_bar_lock);
    std::memcpy(msgdialog_progress[bar].msg, text, sizeof text);
  }
  std::printf("[cellMsgDialog] ProgressBar[%u] msg='%s'\n", bar, text);
  return 0;
}

i32 cellMsgDialogProgressBarReset(u32 bar) {
  if (const i32 err = bar_check(bar)) return err;
  {
    std::lock_guard<std::mutex> hold(g_bar_lock);
    msgdialog_progress[bar].percent = 0;
  }
  std::printf("[cellMsgDialog] ProgressBar[%u] reset to 0%%\n", bar);
  return 0;
}

i32 cellMsgDialogProgressBarInc(u32 bar, u32 delta) {
  if (const i32 err = bar_check(bar)) return err;
  u32 percent;
  {
    std::lock_guard<std::mutex> hold(g_bar_lock);
    // The sum is 64-bit so that a huge delta cannot wrap: 90 + 0xFFFFFFFF would become 89 in 32
    // bits, but here it is capped at 100.
    const u64 sum = static_cast<u64>(msgdialog_progress[bar].percent) + delta;
    percent = sum > 100 ? 100 : static_cast<u32>(sum);
    msgdialog_progress[bar].percent = percent;
  }
  std::printf("[cellMsgDialog] ProgressBar[%u] = %u%%\n", bar, percent);
  return 0;
}

void cellMsgDialog_tick() {
  const u64 at = msgdialog_dismiss_at.load(std::memory_order_acquire);
  if (at == 0 || msgdialog_open.load(std::memory_order_acquire) == 0) return;
  // The deadline itself counts as reached: for 8000, a tick at 7999 returns and one at 8000
  // dismisses.
  if (g_msgdialog_clock_ms() < at) return;
  // One pumping thread wins the dismissal; a concurrent Close finds the dialog closed.
  u64 expected = at;
  // If the dialog was reopened with a different deadline since the load above, the values differ
  // and this stale tick leaves the new dialog alone.
  if (!msgdialog_dismiss_at.compare_exchange_strong(expected, 0, std::memory_order_acq_rel)) return;
  if (msgdialog_open.exchange(0, std::memory_order_acq_rel) == 0) return;
  std::printf("[cellMsgDialog] no-button dialog auto-dismissed after %u ms\n", sw().autodismiss_ms);
  queue_callback(MSGDIALOG_RESULT_NONE);
}

void msgdialog_reset() {
  // A pending callback is dropped here without being queued.
  msgdialog_open.store(0);
  msgdialog_callback.store(0);
  msgdialog_userdata.store(0);
  msgdialog_dismiss_at.store(0);
  {
    std::lock_guard<std::mutex> hold(g_bar_lock);
    for (auto& bar : msgdialog_progress) bar = {0, ""};
  }
  g_switches.reset();
}

u32 msgdialog_bar_percent(u32 bar) {
  // An index out of range reads as 0, the same as an empty bar.
  if (bar >= MSGDIALOG_BARS) return 0;
  std::lock_guard<std::mutex> hold(g_bar_lock);
  return msgdialog_progress[bar].percent;
}

bool msgdialog_is_open() { return msgdialog_open.load(std::memory_order_acquire) != 0; }
