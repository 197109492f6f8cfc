// The pad's test switches: injected buttons and stick positions for unattended runs.
// Each switch is read once; their counters and parsed scripts live for the process.
// They act on the GetData caller's copy of a port record, under one lock (they are
// diagnostic, and every one of them is off by default).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "ppu/env_switch.h"
#include "sysutil/pad.h"

namespace {

// Produces pad input from environment switches, so that a run can press buttons and move sticks by
// itself. cellPadGetData calls pad_switches_before on its copy of the record, ahead of the
// connection check, and then, for port 0, pad_switches_buttons on the digital word. Both return
// without locking when none of their switches is on; otherwise they take g_switch_lock, start the
// shared clock once and advance the counters in g_state. Press lengths are counted in calls, while
// start times come from the millisecond tick or the game's flip count.
env_switch_table<pad_switches> g_pad_switches;

pad_switches read_switches() {
  pad_switches sw{};
  sw.no_keyboard = env_present("PAD_NO_KEYBOARD");
  sw.always_change = env_present("PAD_ALWAYS_CHANGE");
  sw.autopress = env_present("PAD_AUTOPRESS");
  sw.inject = env_present("QOPH_INJECT_PAD");
  sw.inject_buttons = static_cast<u16>(env_u32("QOPH_PAD_BTN", 0x0008, 0));
  sw.inject_delay = env_u64("QOPH_PAD_DELAY", 3000, 0);
  sw.clock_flips = env_equals("PAD_CLOCK", "flips");
  sw.script = env_text("PAD_SCRIPT");
  const char* file = env_text("PAD_FILE");
  // An empty or overlong path turns the switch off.
  sw.file = file != nullptr && file[0] != '\0' && std::strlen(file) <= PAD_FILE_PATH_MAX ? file : nullptr;
  const char* stick = env_text("PAD_STICK");
  sw.stick = stick != nullptr;
  int v[4] = {128, 128, 128, 128};
  sw.stick_from = 0;
  sw.stick_to = 1e30;
  // sscanf leaves fields it does not reach untouched, so the defaults above must be set first.
  // "0,128" gives lx 0, the other axes 128, and a window covering the whole run.
  if (stick) std::sscanf(stick, "%d,%d,%d,%d,%lf,%lf", &v[0], &v[1], &v[2], &v[3], &sw.stick_from, &sw.stick_to);
  for (int k = 0; k < 4; k++) sw.stick_values[k] = static_cast<u8>(v[k] < 0 ? 0 : v[k] > 255 ? 255 : v[k]);
  const char* sweep = env_text("PAD_SWEEP");
  const int n = sweep ? std::atoi(sweep) : 0;
  // Text that is not a number, or a number below 1, leaves the sweep off, which also keeps the
  // later division from dividing by zero.
  sw.sweep_seconds = n >= 1 ? n : 0;
  return sw;
}

struct script_event {
  double at;
  u16 word;
};

// The nine PAD_SWEEP positions: lx, ly, rx, ry.
constexpr u8 k_sweep[9][4] = {{128, 128, 128, 128}, {128, 0, 128, 128}, {128, 255, 128, 128},
                              {0, 128, 128, 128},   {255, 128, 128, 128}, {128, 128, 128, 0},
                              {128, 128, 128, 255}, {128, 128, 0, 128},   {128, 128, 255, 128}};

// Everything here is read and written under g_switch_lock, and a fresh value is the state of a new
// process.
struct switch_state {
  bool started = false;  // the first GetData that reached the switches
  u64 start_ms = 0;
  // QOPH_INJECT_PAD
  u32 inject_calls = 0;
  bool inject_checked = false;
  u64 inject_check_ms = 0;
  bool inject_armed = false;
  // PAD_SWEEP
  i32 sweep_step = -1;
  // PAD_AUTOPRESS
  u32 autopress_calls = 0;
  // PAD_SCRIPT
  bool script_parsed = false;
  u64 script_ms = 0;
  script_event events[PAD_SCRIPT_EVENTS];
  u32 event_count = 0;
  u32 next_event = 0;
  u16 script_word = 0;
  u32 script_left = 0;
  // PAD_FILE
  u16 file_word = 0;
  i32 file_left = 0;
};
std::mutex g_switch_lock;
switch_state g_state;

bool flip_clock(const pad_switches& sw) { return sw.clock_flips && g_pad_hooks.flip_request_count != nullptr; }

// Script and stick time: seconds since `since_ms`, or the flip-request count.
double switch_time(const pad_switches& sw, u64 since_ms) {
  // The flip count is used as it stands and since_ms is ignored, so script and stick times are
  // then absolute flip numbers.
  if (flip_clock(sw)) return static_cast<double>(g_pad_hooks.flip_request_count());
  return static_cast<double>(g_pad_host.tick_ms() - since_ms) / 1000.0;
}

// The caller must already hold g_switch_lock. The first call fixes the zero point for PAD_STICK
// and PAD_SWEEP.
void start_once() {
  if (g_state.started) return;
  g_state.started = true;
  g_state.start_ms = g_pad_host.tick_ms();
  const pad_switches& sw = pad_sw();
  if (sw.clock_flips && g_pad_hooks.flip_request_count == nullptr) {
    std::printf("[cellPad] PAD_CLOCK=flips: no flip counter in this build, times stay in seconds\n");
    std::fflush(stdout);
  }
}

// Reads entries of the form time:buttons, split by commas or spaces. "5:0x4000, 8:0x8" becomes {5,
// 0x4000} and {8, 0x0008}. Script time starts here, at the first call that needs the script, not
// at start_ms.
void parse_script(const char* text) {
  g_state.script_parsed = true;
  g_state.script_ms = g_pad_host.tick_ms();
  const char* p = text;
  bool truncated = false;
  for (;;) {
    while (*p == ',' || *p == ' ') p++;
    if (*p == '\0') break;
    char* end = nullptr;
    const double at = std::strtod(p, &end);
    if (end == p || *end != ':') {  // not an entry: skip to the next separator
      while (*p != '\0' && *p != ',' && *p != ' ') p++;
      continue;
    }
    p = end + 1;
    const u16 word = static_cast<u16>(std::strtoul(p, &end, 0));
    p = end;
    // Tested after an entry has been read, so trailing separators behind a full table do not count
    // as truncation.
    if (g_state.event_count >= PAD_SCRIPT_EVENTS) {
      truncated = true;
      break;
    }
    g_state.events[g_state.event_count++] = {at, word};
  }
  std::printf("[cellPad] PAD_SCRIPT: %d event(s)%s\n", static_cast<int>(g_state.event_count),
              truncated ? " -- TRUNCATED at 256, the rest are ignored" : "");
  std::fflush(stdout);
}

u16 script_press(const pad_switches& sw) {
  if (!g_state.script_parsed) parse_script(sw.script);
  // At most one event starts per call, in the order written. An event due while another is still
  // pressed replaces it, and one listed behind a later time waits for that one.
  if (g_state.next_event < g_state.event_count) {
    const double t = switch_time(sw, g_state.script_ms);
    const script_event& e = g_state.events[g_state.next_event];
    if (t >= e.at) {
      g_state.next_event++;
      g_state.script_word = e.word;
      g_state.script_left = PAD_SCRIPT_PRESS_CALLS;
      std::printf("[cellPad] PAD_SCRIPT t=%.1fs press 0x%04X\n", t, e.word);
      std::fflush(stdout);
    }
  }
  // The starting call is counted too, so a press lasts exactly PAD_SCRIPT_PRESS_CALLS calls unless
  // replaced.
  if (g_state.script_left == 0) return 0;
  g_state.script_left--;
  return g_state.script_word;
}

u16 file_press(const pad_switches& sw, i32 len) {
  // The file is looked at only when no press is running, so a line written during a press waits
  // for its end.
  if (g_state.file_left <= 0 && g_pad_host.file_read_line != nullptr) {
    char line[128];
    if (g_pad_host.file_read_line(sw.file, line, sizeof line)) {
      const char* end = nullptr;
      const u16 word = static_cast<u16>(env_parse_u64(line, 0, &end));
      const i64 count = static_cast<i64>(std::strtoll(end, nullptr, 0));
      if (word != 0) {
        g_state.file_word = word;
        // A missing count or one below 1 gives the usual press length.
        g_state.file_left = count < 1 ? static_cast<i32>(PAD_SCRIPT_PRESS_CALLS) : static_cast<i32>(count);
        std::printf("[cellPad] PAD_FILE press 0x%04X\n", word);
        std::fflush(stdout);
        // Without emptying the file the same line would be read again and the press would repeat.
        if (g_pad_host.file_empty) g_pad_host.file_empty(sw.file);
      }
    }
  }
  if (g_state.file_left <= 0) return 0;
  const u16 word = g_state.file_word;
  // Only calls that report data use up the press, so its count is in reports with a non-zero
  // length; PAD_SCRIPT counts every call instead.
  if (len > 0) g_state.file_left--;
  return word;
}

}  // namespace

const pad_switches& pad_sw() { return g_pad_switches.get(read_switches); }

// The port is not looked at, so calls for ports 0 to 3 share one set of counters. Setting
// connected makes the caller fill in a port that has no controller. The sweep comes last and
// overrides PAD_STICK.
void pad_switches_before(u32, pad_port_state* rec) {
  const pad_switches& sw = pad_sw();
  if (!sw.inject && !sw.stick && sw.sweep_seconds == 0) return;
  std::lock_guard<std::mutex> hold(g_switch_lock);
  start_once();
  if (sw.inject) {
    const u32 c = g_state.inject_calls++;
    // The clock is asked on every 256th call only, and the first of these starts the delay. Arming
    // therefore happens at the first such call after the delay has passed, and is final.
    if (!g_state.inject_armed && c % 256 == 0) {
      const u64 now = g_pad_host.tick_ms();
      if (!g_state.inject_checked) {
        g_state.inject_checked = true;
        g_state.inject_check_ms = now;
      }
      if ((now - g_state.inject_check_ms) / 1000 >= sw.inject_delay) g_state.inject_armed = true;
    }
    if (g_state.inject_armed) {
      // Once armed, the buttons are down for 15 of every 180 calls. In the others they are
      // cleared, which also hides a real press of the same buttons.
      if ((c + 1) % 180 <= 14) rec->buttons |= sw.inject_buttons;
      else rec->buttons &= static_cast<u16>(~sw.inject_buttons);
      rec->connected = 1;
    }
  }
  if (sw.stick) {
    const double t = switch_time(sw, g_state.start_ms);
    // The window includes its start and excludes its end: from 2 to 5, time 2.0 applies and 5.0
    // does not.
    if (t >= sw.stick_from && t < sw.stick_to) {
      rec->lx = sw.stick_values[0];
      rec->ly = sw.stick_values[1];
      rec->rx = sw.stick_values[2];
      rec->ry = sw.stick_values[3];
      rec->connected = 1;
    }
  }
  if (sw.sweep_seconds != 0) {
    const u64 elapsed_s = (g_pad_host.tick_ms() - g_state.start_ms) / 1000;
    // With PAD_SWEEP=3, second 7 gives 7 / 3 = 2, the position with ly 255, and second 27 is back
    // at step 0. PAD_CLOCK has no effect here.
    const i32 step = static_cast<i32>((elapsed_s / static_cast<u64>(sw.sweep_seconds)) % 9);
    const u8* pos = k_sweep[step];
    // The stored step starts at -1, so step 0 is printed as well.
    if (step != g_state.sweep_step) {
      g_state.sweep_step = step;
      std::fprintf(stderr, "[PADSWEEP] step %d: l=(%u,%u) r=(%u,%u)%c", step, pos[0], pos[1], pos[2], pos[3], '\n');
    }
    rec->lx = pos[0];
    rec->ly = pos[1];
    rec->rx = pos[2];
    rec->ry = pos[3];
    rec->connected = 1;
  }
}

// Bits are only added, so real presses stay. The caller uses the resulting word for the pressure
// values too, so an injected button reads 255 in press mode.
void pad_switches_buttons(u16* word, i32 len) {
  const pad_switches& sw = pad_sw();
  if (!sw.autopress && sw.script == nullptr && sw.file == nullptr) return;
  std::lock_guard<std::mutex> hold(g_switch_lock);
  start_once();
  if (sw.autopress) {
    // A cycle of 240 calls: CROSS for calls 0 to 11, START for 120 to 131, nothing in between.
    const u32 n = g_state.autopress_calls++ % 240;
    if (n <= 11) *word |= 0x4000;                   // CROSS
    if (n >= 120 && n <= 131) *word |= 0x0008;      // START
  }
  if (sw.script != nullptr) *word |= script_press(sw);
  if (sw.file != nullptr) *word |= file_press(sw, len);
}

void pad_switches_test_reset() {
  std::lock_guard<std::mutex> hold(g_switch_lock);
  g_state = switch_state{};
  // Dropping the cached switches makes the next pad_sw read the environment again, so a test can
  // change the variables after this.
  g_pad_switches.reset();
}
