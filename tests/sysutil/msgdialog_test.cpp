// The message dialog with an injected millisecond clock: the automatic answers, the
// waiting no-button dialog and its dismissal, the progress bars, Close and Abort. The
// callback always runs at a later pump, through the guest-callback FIFO.
#include <thread>

#include "sysutil_test_util.h"

namespace {

// Guest addresses: CB stands for the game's callback, MSG is filled in SetUp, and MSG2 is
// rewritten by tests that need another text. The two messages lie 0x400 bytes apart, so a longer
// text at MSG would run into MSG2.
constexpr u32 CB = 0x31100, MSG = 0x53000, MSG2 = 0x53400;
constexpr u32 TYPE_OK = 0x20, TYPE_YESNO = 0x10, TYPE_NONE = 0x00, TYPE_PROGRESS = 0x1000;

// Time moves only when a test adds to this, so a timeout can be checked to the exact millisecond
// without sleeping.
u64 g_now_ms = 0;
u64 fake_clock() { return g_now_ms; }

class MsgDialog : public SysutilTest {
 protected:
  void SetUp() override {
    SysutilTest::SetUp();
    g_now_ms = 100000;
    // The dialog code reads time through this hook. TearDown must put the host clock back, or
    // later tests would run on a clock that stands still.
    g_msgdialog_clock_ms = fake_clock;
    kit_write_string(MSG, "Save the game?");
  }
  void TearDown() override {
    g_msgdialog_clock_ms = msgdialog_host_clock_ms;
    SysutilTest::TearDown();
  }
  // Pumps once; the dialog results delivered, as (result, userdata) pairs.
  static std::vector<std::pair<u64, u64>> pump() {
    // The list covers this pump alone: a second pump with nothing queued yields an empty one,
    // which the tests use to show that a callback ran once.
    cellSysutilCheckCallback();
    std::vector<std::pair<u64, u64>> out;
    for (const recorded_call& c : calls()) {
      // Checked for every delivery, so a call to any address other than CB fails here even when
      // its result and userdata look right.
      EXPECT_EQ(c.opd, CB);
      out.push_back({c.a[0], c.a[1]});
    }
    return out;
  }
  using results = std::vector<std::pair<u64, u64>>;
};

TEST_F(MsgDialog, OkAnswersAtTheNextPumpAndThenCountsAsClosed) {
  const std::string out = output_of([] { EXPECT_EQ(cellMsgDialogOpen2(TYPE_OK, MSG, CB, 0x44, 0), 0); });
  EXPECT_EQ(out,
            "[cellMsgDialog] Open2(type=0x00000020, msg='Save the game?')\n"
            "========================================\n[DIALOG] Save the game?\n"
            "========================================\n[cellMsgDialog] Auto-responding: OK\n");
  EXPECT_TRUE(calls().empty());  // never inside the open call
  EXPECT_EQ(pump(), (results{{1, 0x44}}));
  // The automatic answer already ended the dialog, so Close finds none open. The cast is there
  // because the error codes are written as unsigned values with the top bit set.
  EXPECT_EQ(static_cast<u32>(cellMsgDialogClose(0.0f)), 0x8002B010u);
  EXPECT_EQ(pump(), results{});
  // Open (the older name) behaves the same, also without a message.
  EXPECT_EQ(output_of([] { cellMsgDialogOpen(TYPE_OK, 0, CB, 1, 0); }).rfind("[cellMsgDialog] Open2(type=0x00000020, msg='<null>')\n", 0), 0u);
  EXPECT_EQ(pump(), (results{{1, 1}}));
}

// Only the "auto" spellings look at the prompt: "Quit?" still gets YES under "yes", and "Quit the
// game?" gets YES with the variable unset. Under "auto", the words quit, cancel and abort turn the
// answer to NO in any letter case.
TEST_F(MsgDialog, YesNoAnswersFollowMsgdialogAnswer) {
  struct row {
    const char* answer;  // null: unset
    const char* text;
    u64 result;
    const char* line;
  } rows[] = {
      {nullptr, "Quit the game?", 1, "[cellMsgDialog] Auto-responding: YES\n"},
      {"no", "Continue?", 2, "[cellMsgDialog] Auto-responding: NO\n"},
      {"yes", "Quit?", 1, "[cellMsgDialog] Auto-responding: YES\n"},
      {"auto", "Do you want to QUIT now?", 2, "[cellMsgDialog] Auto-responding: NO (prompt offers to abort)\n"},
      {"Auto", "Cancel the download", 2, "[cellMsgDialog] Auto-responding: NO (prompt offers to abort)\n"},
      {"a", "Really aBoRt?", 2, "[cellMsgDialog] Auto-responding: NO (prompt offers to abort)\n"},
      {"auto", "Overwrite the save data?", 1, "[cellMsgDialog] Auto-responding: YES\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    msgdialog_reset();
    // The null row removes the variable, so a value left by the row before or set in the shell
    // can't decide the answer.
    if (r.answer) host_env_set("MSGDIALOG_ANSWER", r.answer);
    else host_env_unset("MSGDIALOG_ANSWER");
    kit_write_string(MSG2, r.text);
    const std::string out = output_of([] { EXPECT_EQ(cellMsgDialogOpen2(TYPE_YESNO, MSG2, CB, 7, 0), 0); });
    EXPECT_HAS(out, r.line);
    EXPECT_EQ(pump(), (results{{r.result, 7}}));
  }
  host_env_unset("MSGDIALOG_ANSWER");
}

TEST_F(MsgDialog, NoButtonDialogs) {
  // Without MSGDIALOG_NOBUTTON_WAITS: answered at once with -1 (also type 0x30).
  for (u32 type : {TYPE_NONE, 0x30u}) {
    const std::string out = output_of([&] { EXPECT_EQ(cellMsgDialogOpen2(type, MSG, CB, 2, 0), 0); });
    EXPECT_HAS(out, "[cellMsgDialog] Auto-responding: NONE (no buttons)\n");
    EXPECT_EQ(pump(), (results{{MSGDIALOG_RESULT_NONE, 2}}));
    EXPECT_FALSE(msgdialog_is_open());
  }
  // With it: open until the first pump at least 2000 ms later.
  msgdialog_reset();
  host_env_set("MSGDIALOG_NOBUTTON_WAITS", "1");
  std::string out = output_of([] { EXPECT_EQ(cellMsgDialogOpen2(TYPE_NONE, MSG, CB, 3, 0), 0); });
  EXPECT_HAS(out, "[cellMsgDialog] No-button dialog opened (waits for Close/Abort)\n");
  // The dialog opened at some time T. At T + 1999 it must still be open, and the one millisecond
  // added below reaches T + 2000, where it must go: the limit itself counts as elapsed.
  g_now_ms += 1999;
  EXPECT_EQ(pump(), results{});
  EXPECT_TRUE(msgdialog_is_open());
  g_now_ms += 1;
  // One pump both notices the timeout and delivers the callback, so the dismissal is queued before
  // the FIFO is emptied.
  out = output_of([&] { EXPECT_EQ(pump(), (results{{MSGDIALOG_RESULT_NONE, 3}})); });
  EXPECT_HAS(out, "[cellMsgDialog] no-button dialog auto-dismissed after 2000 ms\n");
  EXPECT_FALSE(msgdialog_is_open());
  EXPECT_EQ(pump(), results{});
  // MSGDIALOG_AUTODISMISS_MS=0: it waits for Close, however long.
  msgdialog_reset();
  host_env_set("MSGDIALOG_AUTODISMISS_MS", "0");
  cellMsgDialogOpen2(TYPE_NONE, MSG, CB, 4, 0);
  // MSGDIALOG_NOBUTTON_WAITS is still set from above, so the dialog waits; 1000 seconds is far
  // past the default 2000 ms.
  g_now_ms += 1000000;
  EXPECT_EQ(pump(), results{});
  out = output_of([] { EXPECT_EQ(cellMsgDialogClose(250.0f), 0); });
  EXPECT_EQ(out, "[cellMsgDialog] Close(delay=250.0 ms)\n");
  // The clock has not moved since Close, so the 250 ms delay is logged but doesn't hold the
  // callback back.
  EXPECT_EQ(pump(), (results{{MSGDIALOG_RESULT_NONE, 4}}));
  host_env_unset("MSGDIALOG_AUTODISMISS_MS");
  host_env_unset("MSGDIALOG_NOBUTTON_WAITS");
}

TEST_F(MsgDialog, ProgressBars) {
  EXPECT_EQ(static_cast<u32>(cellMsgDialogProgressBarInc(0, 10)), 0x8002B010u);  // nothing open
  EXPECT_EQ(static_cast<u32>(cellMsgDialogProgressBarInc(2, 10)), 0x8002B001u);  // index before the open check
  // TYPE_NONE is 0, so the type passed is plain 0x1000. The dialog waits although
  // MSGDIALOG_NOBUTTON_WAITS is not set here.
  const std::string opened = output_of([] { EXPECT_EQ(cellMsgDialogOpen2(TYPE_PROGRESS | TYPE_NONE, MSG, CB, 5, 0), 0); });
  EXPECT_HAS(opened, "[cellMsgDialog] Progress bar dialog opened (waits for Close/Abort)\n");
  // 100 seconds pass and nothing is delivered: the automatic dismissal of no-button dialogs
  // doesn't apply to progress dialogs.
  g_now_ms += 100000;
  EXPECT_EQ(pump(), results{});
  std::string out = output_of([] {
    // Increments add up and stop at 100: 0 + 60 gives 60, then 60 + 60 = 120 is held at 100.
    EXPECT_EQ(cellMsgDialogProgressBarInc(0, 60), 0);
    EXPECT_EQ(cellMsgDialogProgressBarInc(0, 60), 0);
  });
  EXPECT_EQ(out, "[cellMsgDialog] ProgressBar[0] = 60%\n[cellMsgDialog] ProgressBar[0] = 100%\n");
  EXPECT_EQ(msgdialog_bar_percent(0), 100u);
  EXPECT_EQ(cellMsgDialogProgressBarInc(1, 0xFFFFFFFFu), 0);  // no wrap-around
  EXPECT_EQ(msgdialog_bar_percent(1), 100u);
  out = output_of([] { EXPECT_EQ(cellMsgDialogProgressBarReset(0), 0); });
  EXPECT_EQ(out, "[cellMsgDialog] ProgressBar[0] reset to 0%\n");
  EXPECT_EQ(msgdialog_bar_percent(0), 0u);
  kit_write_string(MSG2, "Copying...");
  out = output_of([] { EXPECT_EQ(cellMsgDialogProgressBarSetMsg(1, MSG2), 0); });
  EXPECT_EQ(out, "[cellMsgDialog] ProgressBar[1] msg='Copying...'\n");
  // Address 0 is accepted as a bar message, unlike a bad index, which is refused.
  EXPECT_EQ(cellMsgDialogProgressBarSetMsg(1, 0), 0);
  EXPECT_EQ(static_cast<u32>(cellMsgDialogProgressBarReset(5)), 0x8002B001u);
  EXPECT_EQ(cellMsgDialogClose(0.0f), 0);
  EXPECT_EQ(pump(), (results{{MSGDIALOG_RESULT_NONE, 5}}));
  EXPECT_EQ(static_cast<u32>(cellMsgDialogProgressBarReset(0)), 0x8002B010u);
}

// Abort drops the callback where Close would queue it with MSGDIALOG_RESULT_NONE. The dialog is
// gone afterwards, so the Close that follows gets the not-open error.
TEST_F(MsgDialog, AbortThenCloseRunsNoCallback) {
  cellMsgDialogOpen2(TYPE_PROGRESS, MSG, CB, 6, 0);
  EXPECT_EQ(output_of([] { EXPECT_EQ(cellMsgDialogAbort(), 0); }), "[cellMsgDialog] Abort()\n");
  EXPECT_EQ(static_cast<u32>(cellMsgDialogClose(0.0f)), 0x8002B010u);
  EXPECT_EQ(pump(), results{});
  EXPECT_EQ(cellMsgDialogAbort(), 0);  // also when nothing is open
}

TEST_F(MsgDialog, ANewOpenReplacesTheOldCallbackWithoutCallingIt) {
  // The first dialog gets a different callback address, so if the replacement called it, the
  // address check in pump() would fail.
  cellMsgDialogOpen2(TYPE_PROGRESS, MSG, CB + 0x10, 1, 0);
  const std::string out = output_of([] { cellMsgDialogOpen2(TYPE_OK, MSG, CB, 2, 0); });
  EXPECT_HAS(out, "[cellMsgDialog] WARNING: dialog already open, closing previous\n");
  EXPECT_EQ(pump(), (results{{1, 2}}));
}

TEST_F(MsgDialog, AFailedQueueLosesTheCallbackAndSaysSo) {
  // An OK dialog queues its answer inside the open call, so the failed allocation shows up as the
  // result of Open2 itself.
  sysutil_fail_next_fifo_allocs(1);
  EXPECT_EQ(static_cast<u32>(cellMsgDialogOpen2(TYPE_OK, MSG, CB, 1, 0)), 0x80010004u);
  EXPECT_EQ(pump(), results{});
  cellMsgDialogOpen2(TYPE_PROGRESS, MSG, CB, 1, 0);
  // Armed only after the open, so that the failure hits the queueing done by Close.
  sysutil_fail_next_fifo_allocs(1);
  EXPECT_EQ(static_cast<u32>(cellMsgDialogClose(0.0f)), 0x80010004u);
}

// Close on a guest thread and the dismissal on a pumping thread race for one dialog:
// its callback is queued once, never twice.
TEST_F(MsgDialog, CloseAndTheTickQueueTheCallbackOnce) {
  host_env_set("MSGDIALOG_NOBUTTON_WAITS", "1");
  // With a 1 ms limit and 5 ms added per round, the dialog is overdue whenever the tick looks at
  // it, so both threads have a reason to end it.
  host_env_set("MSGDIALOG_AUTODISMISS_MS", "1");
  std::fflush(stdout);
  ::testing::internal::CaptureStdout();
  u32 total = 0;
  for (int round = 0; round < 100; round++) {
    cellMsgDialogOpen2(TYPE_NONE, 0, CB, round, 0);
    // The clock is moved before the closer starts, so no other thread of the test is running when
    // it is written.
    g_now_ms += 5;
    // The result of Close is not checked, because either side may win: if the tick came first,
    // Close finds nothing open.
    std::thread closer([] { cellMsgDialogClose(0.0f); });
    cellMsgDialog_tick();
    // Both sides must be done before the pump, or a callback queued late would be counted in the
    // wrong round.
    closer.join();
    cellSysutilCheckCallback();
    total += static_cast<u32>(calls().size());
  }
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(total, 100u);
  host_env_unset("MSGDIALOG_NOBUTTON_WAITS");
  host_env_unset("MSGDIALOG_AUTODISMISS_MS");
}

}  // namespace
