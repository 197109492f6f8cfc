// The on-screen keyboard with a scripted dialog in place of the window (it comes up,
// enters a text, cancels, waits to be closed, or fails to build), driven through guest
// memory and the pump as the game drives it; the seed text's UTF-8 decoder against
// iconv (testdata/osk_utf8_corpus.txt, written at build time); the input method.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "sysutil/osk.h"
#include "sysutil_test_util.h"

namespace {

// The result record at OUT holds the result at +0, the game's maximum at +4 and the address of the
// text buffer at +8. CB is the first of four callback addresses, 8 bytes apart.
constexpr u32 PARAM = 0x54000, FIELD = 0x54100, MESSAGE = 0x54200, TEXT = 0x54800, OUT = 0x55000,
              RESULT_TEXT = 0x55100, CB = 0x31200;

// ok and cancel report a result at once, wait stays up until a close is asked for, and fail
// returns without ever reporting that the dialog came up.
enum class mode { ok, cancel, wait, fail };

// The scripted window side: what the next dialog does, and what it saw.
struct script {
  // Guards the fields below between the dialog's side and the test's side. run_dialog holds it for
  // its whole run, except while it waits on cv.
  std::mutex m;
  std::condition_variable cv;
  // Set next and typed before load(), because run_dialog reads them as soon as the dialog starts.
  mode next = mode::ok;
  std::vector<u16> typed;
  osk_request seen{};
  std::vector<u64> closed;  // tokens close_window was asked for
  bool up = false;
  // Stays true once set. A test that runs a second dialog in wait mode must clear it and up first.
  bool close_asked = false;

  // The window hooks get only a request or a token, no context pointer, so they reach the script
  // through this single shared instance.
  static script& get() {
    static script s;
    return s;
  }
  static void run_dialog(const osk_request& req) {
    script& s = get();
    std::unique_lock<std::mutex> hold(s.m);
    s.seen = req;
    // Returns before osk_mark_entered and without a result. The game then gets no loaded event,
    // only finished with the aborted result.
    if (s.next == mode::fail) return;
    // Must come before the result, since the loaded event is expected ahead of the finished one.
    osk_mark_entered(req.token);
    s.up = true;
    s.cv.notify_all();
    if (s.next == mode::ok) osk_set_result(req.token, OSK_RESULT_OK, s.typed.data(), static_cast<u32>(s.typed.size()));
    if (s.next == mode::cancel) osk_set_result(req.token, OSK_RESULT_CANCELLED, nullptr, 0);
    // The wait releases m, which lets wait_up see the dialog and close_window set the flag. No
    // result is set here: it comes from the abort or from the test itself.
    if (s.next == mode::wait) s.cv.wait(hold, [&] { return s.close_asked; });
  }
  static void close_window(u64 token) {
    script& s = get();
    std::lock_guard<std::mutex> hold(s.m);
    s.closed.push_back(token);
    s.close_asked = true;
    s.cv.notify_all();
  }
  // Returns at once if the dialog is already up. In wait mode it returns only after run_dialog has
  // begun waiting, as the lock is held until then.
  void wait_up() {
    std::unique_lock<std::mutex> hold(m);
    cv.wait(hold, [&] { return up; });
  }
};

std::vector<u16> units_of(const char* ascii) {
  std::vector<u16> out;
  // The cast through u8 keeps a char above 0x7F from being sign-extended: '\xEB' becomes 0x00EB,
  // not 0xFFEB. The seed text test relies on this.
  for (const char* c = ascii; *c; c++) out.push_back(static_cast<u8>(*c));
  return out;
}

// Adds a terminator, so n units take 2n + 2 bytes at ea.
void write_units(u32 ea, const std::vector<u16>& units) {
  for (std::size_t i = 0; i < units.size(); i++) kit_write16(ea + 2 * static_cast<u32>(i), units[i]);
  kit_write16(ea + 2 * static_cast<u32>(units.size()), 0);
}

// Stops at the terminator, which is not returned; max bounds the scan when there is none.
std::vector<u16> read_units(u32 ea, u32 max = 1024) {
  std::vector<u16> out;
  for (u32 i = 0; i < max; i++) {
    const u16 u = kit_read16(ea + 2 * i);
    if (u == 0) break;
    out.push_back(u);
  }
  return out;
}

// A case runs load, pump_until(finished), unload, pump_once. The last pump matters: until the
// unloaded event is delivered, the next load is refused as busy.
class Osk : public SysutilTest {
 protected:
  void SetUp() override {
    SysutilTest::SetUp();
    // A value from the shell would otherwise replace the initial text of the first dialog.
    host_env_unset("HALYARD_OSK_INITIAL_TEXT");
    osk_test_reset();
    script& s = script::get();
    s.next = mode::ok;
    s.typed.clear();
    s.closed.clear();
    s.up = false;
    s.close_asked = false;
    g_osk_window = {script::run_dialog, script::close_window};
    // Four slots with separate callback addresses, so one status shows up as four recorded calls.
    // pump_until and four() count on that number.
    for (u32 slot = 0; slot < 4; slot++) ASSERT_EQ(cellSysutilRegisterCallback(slot, CB + 8 * slot, slot), 0);
  }
  void TearDown() override {
    {
      script& s = script::get();
      // The lock ends with this block, before drain(): the abort in there can call close_window,
      // which takes the same mutex.
      std::lock_guard<std::mutex> hold(s.m);
      s.close_asked = true;
      s.cv.notify_all();
    }
    // Runs while the scripted window is still installed, so the dialog is finished through the
    // same hooks that started it.
    drain();
    g_osk_window = osk_platform_window();
    osk_test_reset();
    host_env_unset("HALYARD_OSK_INITIAL_TEXT");
    SysutilTest::TearDown();
  }
  // The game's records: panels, prohibit, message "Name?", the initial text, the limit.
  static u32 load(u32 limit, const std::vector<u16>& text = {}, u32 panels = 0, u32 prohibit = 0) {
    // Of the parameter record, the panels at +0 and the prohibit flags at +16 are written. The
    // field record below has the message address, the text address and the limit, in that order.
    kit_write32(PARAM, panels);
    kit_write32(PARAM + 16, prohibit);
    write_units(MESSAGE, units_of("Name?"));
    write_units(TEXT, text);
    kit_write32(FIELD, MESSAGE);
    kit_write32(FIELD + 4, TEXT);
    kit_write32(FIELD + 8, limit);
    u32 rc = 0;
    // output_of returns the printed text, here thrown away, so the call's own result is carried
    // out through rc.
    output_of([&] { rc = cellOskDialogLoadAsync(0, PARAM, FIELD); });
    return rc;
  }
  // Pumps until the status reached every slot (a bounded wait for the dialog thread);
  // the statuses delivered, in order, one entry per slot.
  static std::vector<u32> pump_until(u32 status) {
    std::vector<u32> got;
    for (int i = 0; i < 5000; i++) {
      output_of([] { cellSysutilCheckCallback(); });
      for (const recorded_call& c : calls()) got.push_back(static_cast<u32>(c.a[0]));
      // got grows over the pumps, since the events may arrive spread over several. The wait ends
      // when the status has been counted four times, once per slot.
      if (std::count(got.begin(), got.end(), status) == 4) return got;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Reached after 5000 tries with at least 1 ms between them, so after 5 seconds or more. The
    // failure is not fatal, and the caller still compares what did arrive.
    ADD_FAILURE() << "status 0x" << std::hex << status << " never came";
    return got;
  }
  // For events that must already be queued, or to show that none is: unlike pump_until it doesn't
  // wait.
  static std::vector<u32> pump_once() {
    output_of([] { cellSysutilCheckCallback(); });
    std::vector<u32> got;
    for (const recorded_call& c : calls()) got.push_back(static_cast<u32>(c.a[0]));
    return got;
  }
  // UnloadAsync with this maximum; the answer.
  static u32 unload(i32 max) {
    // 0xFFFF and 0xEEEE are markers. If they are still there afterwards, the call didn't write the
    // result or the text.
    kit_write32(OUT, 0xFFFF);
    kit_write32(OUT + 4, static_cast<u32>(max));
    kit_write32(OUT + 8, RESULT_TEXT);
    kit_write16(RESULT_TEXT, 0xEEEE);
    return cellOskDialogUnloadAsync(OUT);
  }
  // Ends whatever dialog is loaded, so the next case starts idle.
  static void drain() {
    // The answer is ignored, as there may be no dialog to abort.
    output_of([] { cellOskDialogAbort(); });
    // Busy means the dialog thread has not finished yet, so it tries again. Success and "no
    // dialog" both end the loop.
    for (int i = 0; i < 5000 && unload(0) == OSK_ERROR_BUSY; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Delivers the unloaded event, without which the module would stay busy.
    pump_once();
  }
};

std::vector<u32> four(u32 status) { return {status, status, status, status}; }
std::vector<u32> cat(std::vector<u32> a, const std::vector<u32>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(Osk, EveryRegisteredSlotSeesTheThreeEventsAndOkGivesTheText) {
  script::get().typed = units_of("ab c");
  ASSERT_EQ(load(16), 0u);
  // The whole sequence is compared, so the loaded event must reach all four slots before finished
  // reaches the first.
  EXPECT_EQ(pump_until(OSK_STATUS_FINISHED), cat(four(OSK_STATUS_LOADED), four(OSK_STATUS_FINISHED)));
  EXPECT_EQ(script::get().seen.limit, 16u);
  EXPECT_EQ(std::vector<u16>(script::get().seen.message, script::get().seen.message + 5), units_of("Name?"));
  ASSERT_EQ(unload(16), 0u);
  EXPECT_EQ(kit_read32(OUT), OSK_RESULT_OK);
  EXPECT_EQ(read_units(RESULT_TEXT), units_of("ab c"));
  // Tokens start at 1 after osk_test_reset, and the window was asked to close exactly once.
  EXPECT_EQ(script::get().closed, std::vector<u64>{1});
  EXPECT_EQ(pump_once(), four(OSK_STATUS_UNLOADED));
  // The unloaded event is not repeated.
  EXPECT_EQ(pump_once(), std::vector<u32>{});
}

TEST_F(Osk, CancelAndAFailedWindowFinishWithTheirResults) {
  struct row {
    mode m;
    u32 result;
    std::vector<u32> events;
  } rows[] = {{mode::cancel, OSK_RESULT_CANCELLED, cat(four(OSK_STATUS_LOADED), four(OSK_STATUS_FINISHED))},
              {mode::fail, OSK_RESULT_ABORTED, four(OSK_STATUS_FINISHED)}};
  for (const row& r : rows) {
    script::get().next = r.m;
    // Text is scripted for both rows although neither may deliver it; the marker check below shows
    // that it stays out of the guest buffer.
    script::get().typed = units_of("x");
    ASSERT_EQ(load(16), 0u);
    EXPECT_EQ(pump_until(OSK_STATUS_FINISHED), r.events);
    ASSERT_EQ(unload(16), 0u);
    EXPECT_EQ(kit_read32(OUT), r.result);
    EXPECT_EQ(kit_read16(RESULT_TEXT), 0xEEEE);  // no text for these results
    EXPECT_EQ(pump_once(), four(OSK_STATUS_UNLOADED));
  }
}

TEST_F(Osk, LimitsKeepWholeCharactersOnly) {
  std::vector<u16> long_text(600, 'x');
  std::vector<u16> pair_at_511(600, 'y');
  pair_at_511[510] = 0xD83D;  // the 511th unit begins a pair
  pair_at_511[511] = 0xDE00;
  // limit goes in with the load and max with the unload, and the smaller one decides. A max of 600
  // leaves the cut to the limit. For pair_at_511, 511 units would end on the first half of the
  // pair at index 510, so only 510 are kept.
  struct row {
    std::vector<u16> typed;
    u32 limit;
    i32 max;
    u32 expect;
  } rows[] = {
      {long_text, 512, 600, 511},    // 512 becomes 511
      {pair_at_511, 512, 600, 510},  // never half a pair
      {long_text, 4, 600, 4},
      {units_of("abcdef"), 16, 3, 3},  // the game's maximum
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.expect);
    script::get().typed = r.typed;
    ASSERT_EQ(load(r.limit), 0u);
    pump_until(OSK_STATUS_FINISHED);
    ASSERT_EQ(unload(r.max), 0u);
    EXPECT_EQ(read_units(RESULT_TEXT).size(), r.expect);
    pump_once();
  }
  // The initial text is cut to the limit the same way before the dialog sees it.
  script::get().typed.clear();
  ASSERT_EQ(load(512, pair_at_511), 0u);
  pump_until(OSK_STATUS_FINISHED);
  u32 n = 0;
  while (script::get().seen.text[n] != 0) n++;
  EXPECT_EQ(n, 510u);
  // Only ends this dialog so that the next load is accepted; the result doesn't matter here.
  unload(0);
  pump_once();
  // A longer initial text than 512 units is cut at 512, then to the limit.
  ASSERT_EQ(load(0, long_text), 0u);
  pump_until(OSK_STATUS_FINISHED);
  // With a limit of 0 the load still succeeds, and the dialog sees an empty text.
  EXPECT_EQ(script::get().seen.text[0], 0);
}

// Bit 0x1 removes spaces and bit 0x2 removes both \r and \n. With 0x2, "a\r\nb c" becomes "ab c"
// and keeps its space; with 0x1, "a \nb" keeps its line break.
TEST_F(Osk, ProhibitFlagsRemoveSpacesAndLineBreaks) {
  struct row {
    u32 prohibit;
    const char* typed;
    const char* expect;
  } rows[] = {{0x3, "a b", "ab"}, {0x2, "a\r\nb c", "ab c"}, {0x1, "a \nb", "a\nb"}, {0x0, "a b", "a b"}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.typed);
    script::get().typed = units_of(r.typed);
    ASSERT_EQ(load(16, {}, 0, r.prohibit), 0u);
    pump_until(OSK_STATUS_FINISHED);
    ASSERT_EQ(unload(16), 0u);
    EXPECT_EQ(read_units(RESULT_TEXT), units_of(r.expect));
    pump_once();
  }
}

TEST_F(Osk, WhileShownGetInputTextHasNoTextAndASecondLoadIsRefused) {
  script::get().next = mode::wait;
  ASSERT_EQ(load(16), 0u);
  // Without this the checks below could run before the dialog thread has reached the window.
  script::get().wait_up();
  kit_write32(OUT + 4, 16);
  kit_write32(OUT + 8, RESULT_TEXT);
  kit_write16(RESULT_TEXT, 0xEEEE);
  // The call succeeds while the dialog is shown, but it reports OSK_RESULT_NONE and leaves the
  // text buffer alone.
  ASSERT_EQ(cellOskDialogGetInputText(OUT), 0u);
  EXPECT_EQ(kit_read32(OUT), OSK_RESULT_NONE);
  EXPECT_EQ(kit_read16(RESULT_TEXT), 0xEEEE);
  EXPECT_EQ(unload(16), OSK_ERROR_BUSY);  // not finished
  EXPECT_EQ(load(16), OSK_ERROR_BUSY);
  // Abort closes the window; the game gets finished and then result 2.
  EXPECT_EQ(output_of([] { EXPECT_EQ(cellOskDialogAbort(), 0u); }), "");
  // Checked right after the abort and before any pump, so the close request comes from the abort
  // call itself.
  EXPECT_EQ(script::get().closed, std::vector<u64>{1});
  // Nothing was pumped while the dialog was up, so the loaded event is still waiting and comes
  // first.
  EXPECT_EQ(pump_until(OSK_STATUS_FINISHED), cat(four(OSK_STATUS_LOADED), four(OSK_STATUS_FINISHED)));
  // A finished dialog can't be aborted again, yet it still blocks a new load until it is unloaded
  // and that event is delivered.
  EXPECT_EQ(cellOskDialogAbort(), OSK_ERROR_NO_DIALOG);
  EXPECT_EQ(load(16), OSK_ERROR_BUSY);
  ASSERT_EQ(unload(16), 0u);
  EXPECT_EQ(kit_read32(OUT), OSK_RESULT_ABORTED);
  EXPECT_EQ(load(16), OSK_ERROR_BUSY);       // until the unloaded event is delivered
  EXPECT_EQ(cellOskDialogGetInputText(OUT), OSK_ERROR_NO_DIALOG);
  EXPECT_EQ(pump_once(), four(OSK_STATUS_UNLOADED));
  EXPECT_EQ(cellOskDialogGetInputText(OUT), OSK_ERROR_NO_DIALOG);
  script::get().next = mode::ok;
  EXPECT_EQ(load(16), 0u);
}

TEST_F(Osk, ALateMessageFromAnOldTokenChangesNothing) {
  script::get().typed = units_of("first");
  ASSERT_EQ(load(16), 0u);
  pump_until(OSK_STATUS_FINISHED);
  ASSERT_EQ(unload(16), 0u);
  pump_once();
  script::get().next = mode::wait;
  // The first dialog left both flags set. With close_asked still true the second dialog would not
  // wait, and with up still true wait_up could return before it is shown.
  script::get().close_asked = false;
  script::get().up = false;
  ASSERT_EQ(load(16), 0u);  // token 2
  script::get().wait_up();
  const std::vector<u16> late = units_of("late");
  // Three late messages for token 1: a result, a closed and an entered. If any of them were taken
  // for token 2, the unload below would not be busy or the final text would be wrong.
  osk_set_result(1, OSK_RESULT_OK, late.data(), 4);
  osk_mark_closed(1);
  osk_mark_entered(1);
  EXPECT_EQ(unload(16), OSK_ERROR_BUSY);  // token 2 is still shown
  const std::vector<u16> mine = units_of("second");
  // Finishes token 2 from the test thread while run_dialog is still waiting. The unload then works
  // without a pump in between, so it depends on the stored result and not on the finished event
  // being delivered.
  osk_set_result(2, OSK_RESULT_OK, mine.data(), 6);
  osk_set_result(2, OSK_RESULT_CANCELLED, nullptr, 0);  // already finished: no change
  ASSERT_EQ(unload(16), 0u);
  EXPECT_EQ(kit_read32(OUT), OSK_RESULT_OK);
  EXPECT_EQ(read_units(RESULT_TEXT), units_of("second"));
}

TEST_F(Osk, BadRecordsAreRefusedBeforeAnyStateChanges) {
  kit_write32(FIELD + 8, 16);
  // The addresses at the top miss by one byte. The parameter record is 20 bytes, so 0xFFFFFFED +
  // 20 passes 2^32 by 1, and the field record is 12 bytes, so 0xFFFFFFF5 + 12 does the same. A
  // limit of 512 is still accepted, 513 is not.
  struct row {
    const char* what;
    u32 param, field, limit, message, text;
  } rows[] = {
      {"param 0", 0, FIELD, 16, MESSAGE, TEXT},
      {"param at the top", 0xFFFFFFEDu, FIELD, 16, MESSAGE, TEXT},
      {"field 0", PARAM, 0, 16, MESSAGE, TEXT},
      {"field at the top", PARAM, 0xFFFFFFF5u, 16, MESSAGE, TEXT},
      {"limit 513", PARAM, FIELD, 513, MESSAGE, TEXT},
      {"message 0", PARAM, FIELD, 16, 0, TEXT},
      {"text 0", PARAM, FIELD, 16, MESSAGE, 0},
      {"text running past the top", PARAM, FIELD, 16, MESSAGE, 0xFFFFFFFEu},
      {"text ending at the top", PARAM, FIELD, 16, MESSAGE, 0xFFFFFFFCu},
  };
  kit_write16(0xFFFFFFFEu, 0x41);  // a unit with no terminator before the top
  kit_write16(0xFFFFFFFCu, 0x41);
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    write_units(MESSAGE, units_of("Name?"));
    kit_write16(TEXT, 0);
    // The rows with a bad field address never get as far as a record at FIELD, so there is nothing
    // to fill in for them.
    if (r.field == FIELD) {
      kit_write32(FIELD, r.message);
      kit_write32(FIELD + 4, r.text);
      kit_write32(FIELD + 8, r.limit);
    }
    kit_write16(0xFFFFFFFEu, 0x41);
    EXPECT_EQ(cellOskDialogLoadAsync(0, r.param, r.field), OSK_ERROR_PARAM);
  }
  EXPECT_EQ(cellOskDialogGetInputText(OUT), OSK_ERROR_NO_DIALOG);  // still idle
  // The result record: its address, a negative maximum, a text passing the top.
  script::get().typed = units_of("abc");
  ASSERT_EQ(load(16), 0u);
  pump_until(OSK_STATUS_FINISHED);
  EXPECT_EQ(cellOskDialogUnloadAsync(0), OSK_ERROR_PARAM);
  EXPECT_EQ(cellOskDialogUnloadAsync(0xFFFFFFF5u), OSK_ERROR_PARAM);
  // The maximum is read as signed, so this is a negative value and not a very large one.
  kit_write32(OUT + 4, 0x80000000u);
  EXPECT_EQ(cellOskDialogUnloadAsync(OUT), OSK_ERROR_PARAM);
  kit_write32(OUT + 4, 16);
  kit_write32(OUT + 8, 0xFFFFFFFAu);  // 3 units and the terminator need 8 bytes
  // Markers for the result word and the text buffer. Both must survive, which shows that the text
  // range is checked before anything is written.
  kit_write32(OUT, 0x7777);
  kit_write16(0xFFFFFFFAu, 0x5555);
  EXPECT_EQ(cellOskDialogUnloadAsync(OUT), OSK_ERROR_PARAM);
  EXPECT_EQ(kit_read32(OUT), 0x7777u);
  EXPECT_EQ(kit_read16(0xFFFFFFFAu), 0x5555u);
  ASSERT_EQ(unload(16), 0u);  // nothing changed: it still unloads with the text
  EXPECT_EQ(read_units(RESULT_TEXT), units_of("abc"));
}

// The password dialog gets the game's own text and doesn't use the seed up, so the next dialog
// still gets "Zoe". The third one is back to the game's text.
TEST_F(Osk, TheEnvironmentSeedsOnlyTheFirstDialogThatIsNotAPassword) {
  ASSERT_TRUE(host_env_set("HALYARD_OSK_INITIAL_TEXT", "Zoe"));
  const std::vector<u16> game_text = units_of("game");
  struct row {
    u32 panels;
    std::vector<u16> expect;
  } rows[] = {{OSK_PANEL_PASSWORD, units_of("game")}, {0, units_of("Zoe")}, {0, units_of("game")}};
  for (const row& r : rows) {
    script::get().typed.clear();
    ASSERT_EQ(load(16, game_text, r.panels), 0u);
    pump_until(OSK_STATUS_FINISHED);
    std::vector<u16> seen;
    for (u32 i = 0; script::get().seen.text[i] != 0; i++) seen.push_back(script::get().seen.text[i]);
    EXPECT_EQ(seen, r.expect);
    unload(0);
    pump_once();
  }
}

TEST_F(Osk, SeedTextIsCutToTheLimitOrIgnoredWhenMalformed) {
  // The last two values are malformed: "ab\xC3" ends inside a two-byte character, and ED A0 80
  // encodes the surrogate D800. Both leave the game's text as it was, while an empty value
  // replaces it with nothing.
  struct row {
    const char* value;
    u32 limit;
    const char* expect;
  } rows[] = {{"abcdef", 4, "abcd"}, {"Zo\xC3\xAB", 16, "Zo\xEB"}, {"", 16, ""}, {"ab\xC3", 16, "game"},
              {"\xED\xA0\x80", 16, "game"}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.value);
    // The seed is used only once, so without a reset the rows after the first would see the game's
    // text.
    osk_test_reset();
    // Windows holds only valid UTF-8 (and no empty value): those rows run natively.
    if (!host_env_set("HALYARD_OSK_INITIAL_TEXT", r.value)) continue;
    u16 text[OSK_TEXT_UNITS + 1];
    const std::vector<u16> game = units_of("game");
    // The loop runs one past the text to store the terminator. osk_initial_text then works in
    // place on this buffer.
    for (std::size_t i = 0; i <= game.size(); i++) text[i] = i < game.size() ? game[i] : 0;
    osk_initial_text(text, r.limit);
    std::vector<u16> got;
    for (u32 i = 0; text[i] != 0; i++) got.push_back(text[i]);
    if (r.value[0] == '\0' && got == game) continue;  // Windows cannot hold an empty value: unset
    EXPECT_EQ(got, units_of(r.expect));
  }
}

TEST(OskUtf8, TheDecoderAcceptsExactlyWhatIconvConverts) {
  std::ifstream in(kit_test_data() + "/osk_utf8_corpus.txt");
  ASSERT_TRUE(in.good());
  u32 cases = 0, accepted = 0;
  // A row is the input bytes in hex and a verdict; only an "ok" row has a third field, the
  // expected UTF-16 units. Reading that field for other rows would shift every later row.
  for (std::string hex, verdict; in >> hex >> verdict; cases++) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    std::vector<u16> expect;
    if (verdict == "ok") {
      std::string units;
      in >> units;
      for (std::size_t i = 0; i + 3 < units.size(); i += 4) expect.push_back(static_cast<u16>(std::stoi(units.substr(i, 4), nullptr, 16)));
    }
    SCOPED_TRACE(hex);
    u16 out[64];
    // A marker: when the input is refused, count must be left untouched.
    u32 count = 7777;
    const bool ok = osk_utf8_to_utf16(bytes.data(), bytes.size(), out, 64, &count);
    EXPECT_EQ(ok, verdict == "ok");
    if (!ok) {
      EXPECT_EQ(count, 7777u);
      continue;
    }
    accepted++;
    EXPECT_EQ(std::vector<u16>(out, out + count), expect);
  }
  // Keeps a cut-off or nearly empty corpus from passing because hardly anything was compared.
  EXPECT_GT(cases, 300u);
  EXPECT_GT(accepted, 40u);
  // Characters past the room are dropped from the first that does not fit on, and the
  // rest is still checked.
  const char pair_then_a[] = "a\xF0\x9F\x98\x80" "b";
  u16 out[4];
  u32 count = 0;
  // Room for 2 units: 'a' takes one and the pair needs two, so it is dropped, and 'b' goes with it
  // although it would fit. The count is 1.
  ASSERT_TRUE(osk_utf8_to_utf16(pair_then_a, 6, out, 2, &count));
  EXPECT_EQ(count, 1u);
  // The broken byte lies beyond the single unit of room, but the input is still refused.
  EXPECT_FALSE(osk_utf8_to_utf16("ab\xC3", 3, out, 1, &count));
}

TEST(ImeJp, HandlesBuffersAndTheirCodes) {
  kit_guest_space();
  osk_test_reset();
  constexpr u32 H = 0x56000, MODE = 0x56010, BUF = 0x56100, LEN = 0x56800;
  kit_write32(MODE, 3);
  // The refused open must not use up a handle: the four opens that follow get 0 to 3.
  EXPECT_EQ(cellImeJpOpen(MODE, 0), IMEJP_ERROR_PARAM);
  for (u32 i = 0; i < 4; i++) {
    // Only the first open passes a mode record, whose value 3 is read back below; address 0 is
    // accepted for the others.
    ASSERT_EQ(cellImeJpOpen(i == 0 ? MODE : 0, H + 4 * i), 0u);
    EXPECT_EQ(kit_read32(H + 4 * i), i);
  }
  EXPECT_EQ(cellImeJpOpen(0, H), IMEJP_ERROR_FULL);
  ASSERT_EQ(cellImeJpGetInputMode(0, H + 32), 0u);
  EXPECT_EQ(kit_read32(H + 32), 3u);
  ASSERT_EQ(cellImeJpSetInputMode(1, 9), 0u);
  ASSERT_EQ(cellImeJpGetInputMode(1, H + 32), 0u);
  EXPECT_EQ(kit_read32(H + 32), 9u);
  EXPECT_EQ(cellImeJpGetInputMode(1, 0), IMEJP_ERROR_PARAM);
  // 255 characters fill the buffer, and the next one is refused. They cycle through three codes so
  // that a shifted or cut result can be noticed.
  for (u32 i = 0; i < 255; i++) ASSERT_EQ(cellImeJpAddChar(0, 0x3042 + (i % 3)), 0u) << i;
  EXPECT_EQ(cellImeJpAddChar(0, 0x3042), IMEJP_ERROR_FULL);
  ASSERT_EQ(cellImeJpBackspace(0), 0u);
  kit_write32(LEN, 1000);
  ASSERT_EQ(cellImeJpGetInputString(0, BUF, LEN), 0u);
  EXPECT_EQ(kit_read32(LEN), 254u);
  EXPECT_EQ(kit_read16(BUF), 0x3042u);
  // The backspace removed index 254, so index 253 is now the last. 253 % 3 is 1, which gives
  // 0x3043.
  EXPECT_EQ(kit_read16(BUF + 2 * 253), 0x3042u + 253 % 3);
  // LEN goes in as the room in units and comes back as the number written. With room for 2, the
  // marker in the third unit must stay.
  kit_write32(LEN, 2);
  kit_write16(BUF + 4, 0xEEEE);
  ASSERT_EQ(cellImeJpGetConvertedString(0, BUF, LEN), 0u);
  EXPECT_EQ(kit_read32(LEN), 2u);
  EXPECT_EQ(kit_read16(BUF + 4), 0xEEEEu);  // no terminator
  EXPECT_EQ(cellImeJpGetInputString(0, 0, LEN), IMEJP_ERROR_PARAM);
  ASSERT_EQ(cellImeJpReset(0), 0u);
  kit_write32(LEN, 10);
  ASSERT_EQ(cellImeJpGetInputString(0, BUF, LEN), 0u);
  EXPECT_EQ(kit_read32(LEN), 0u);
  ASSERT_EQ(cellImeJpBackspace(0), 0u);  // nothing to remove
  EXPECT_EQ(cellImeJpConfirm(0), 0u);
  ASSERT_EQ(cellImeJpClose(2), 0u);
  // Handle 2 was just closed and handle 4 never exists. Both get the same parameter error,
  // including a second Close.
  for (u32 (*call)(u32) : {cellImeJpClose, cellImeJpReset, cellImeJpBackspace, cellImeJpConfirm}) {
    EXPECT_EQ(call(2), IMEJP_ERROR_PARAM);  // closed
    EXPECT_EQ(call(4), IMEJP_ERROR_PARAM);  // above 3
  }
  EXPECT_EQ(cellImeJpAddChar(2, 'a'), IMEJP_ERROR_PARAM);
  EXPECT_EQ(cellImeJpSetInputMode(4, 0), IMEJP_ERROR_PARAM);
  ASSERT_EQ(cellImeJpOpen(0, H), 0u);
  // Handles 0, 1 and 3 are still open, so the new open must reuse the closed 2.
  EXPECT_EQ(kit_read32(H), 2u);
  osk_test_reset();
}

TEST(OskCalls, InitEndSizeAndTheLoggingCalls) {
  kit_guest_space();
  osk_test_reset();
  // End is refused before Init and a second Init is refused before End, so the calls have to come
  // in pairs.
  EXPECT_EQ(cellOskDialogEnd(), OSK_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(cellOskDialogInit(), 0u);
  EXPECT_EQ(cellOskDialogInit(), OSK_ERROR_INITIALIZED);
  EXPECT_EQ(cellOskDialogEnd(), 0u);
  constexpr u32 W = 0x56000, H = 0x56004;
  EXPECT_EQ(cellOskDialogGetSize(0, H), OSK_ERROR_PARAM_SIZE);
  EXPECT_EQ(cellOskDialogGetSize(W, 0), OSK_ERROR_PARAM_SIZE);
  ASSERT_EQ(cellOskDialogGetSize(W, H), 0u);
  EXPECT_EQ(kit_read32(W), 640u);
  EXPECT_EQ(kit_read32(H), 240u);
  // One capture spans the three calls, and the expected text has two lines: SetDefaultResponse
  // succeeds without printing.
  testing::internal::CaptureStdout();
  EXPECT_EQ(cellOskDialogSetInitialKeyLayout(2), 0u);
  EXPECT_EQ(cellOskDialogSetLayoutMode(5), 0u);
  EXPECT_EQ(cellOskDialogSetDefaultResponse(W), 0u);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[cellOskDialog] SetInitialKeyLayout(2)\n[cellOskDialog] SetLayoutMode(5)\n");
}

}  // namespace
