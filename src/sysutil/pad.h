// The pad library: XInput users 0..3 become pad ports 0..3, and the keyboard serves
// port 0 while no controller is there and the game's window is in front. A poll, run at
// most every 4 ms from inside the library's own calls, refreshes one record per host
// port; the firmware calls turn the records into the firmware's big-endian records.
#pragma once
#include <atomic>

#include "guest_types.h"
#include "sysutil/sysutil_limits.h"

// ---- Results ------------------------------------------------------------------------
inline constexpr u32 PAD_ERROR_INVALID_PARAMETER = 0x80121102;
inline constexpr u32 PAD_ERROR_ALREADY_INITIALIZED = 0x80121103;
inline constexpr u32 PAD_ERROR_UNINITIALIZED = 0x80121104;
inline constexpr u32 PAD_ERROR_NO_DEVICE = 0x80121107;

// Port-setting bits.
inline constexpr u32 PAD_SETTING_PRESS = 0x2;
inline constexpr u32 PAD_SETTING_SENSOR = 0x4;

// ---- The host's side: one table, so that tests can stand in for every part of it ------

// One XInput gamepad report, in XInput's own units.
struct pad_xinput_gamepad {
  u16 buttons;  // XInput button bits
  u8 left_trigger, right_trigger;
  i16 lx, ly, rx, ry;  // y grows upwards
};
// 0 when the user answered (ERROR_SUCCESS), anything else when it did not.
using pad_xinput_get_fn = u32 (*)(u32 user, pad_xinput_gamepad* out);
using pad_xinput_set_fn = u32 (*)(u32 user, u16 left_motor, u16 right_motor);

struct pad_host_ops {
  // Finds the XInput library (called once per process, under pad_poll_busy): fills both
  // entry points and answers the library's file name, or answers null and leaves both null.
  const char* (*xinput_open)(pad_xinput_get_fn* get, pad_xinput_set_fn* set);
  // True when the foreground window belongs to this process.
  bool (*window_in_front)();
  // True while the key with this Windows virtual-key code is held, asked now.
  bool (*key_held)(u32 virtual_key);
  // The millisecond tick (monotonic; only differences matter).
  u64 (*tick_ms)();
  // PAD_FILE: reads the file's first line (at most cap - 1 bytes, NUL-terminated);
  // false when it cannot be read. file_empty cuts the file to 0 bytes.
  bool (*file_read_line)(const char* path, char* line, u32 cap);
  void (*file_empty)(const char* path);
};
// The platform's table (pad_win32.cpp / pad_posix.cpp). Tests replace slots before the
// library runs and restore the table after.
extern pad_host_ops g_pad_host;
// The default tick: host_perf_counter in milliseconds.
u64 pad_host_tick_ms();

// Services of later subsystems; a null slot is one not built yet.
struct pad_hooks {
  // The number of flips the game has requested so far (GCM); PAD_CLOCK=flips measures
  // script and stick times in it. Null: those times stay in seconds.
  u64 (*flip_request_count)();
};
extern pad_hooks g_pad_hooks;

// ---- Library state --------------------------------------------------------------------

// A host port's record. Written by the poll only; read by the handlers through
// pad_port_read, which never hands out a half-written record.
struct alignas(8) pad_port_state {
  u32 connected;
  u16 buttons;  // low byte: the firmware's first digital byte; high byte: its second
  u8 lx, ly, rx, ry;  // 0..255, centre 128, y grows downwards
  u8 l2, r2;
  u8 press[PAD_PRESS_COUNT];  // RIGHT, LEFT, UP, DOWN, TRIANGLE, CIRCLE, CROSS, SQUARE, L1, R1
};
static_assert(sizeof(pad_port_state) == 24);
inline constexpr pad_port_state PAD_CLEARED_RECORD = {0, 0, 128, 128, 128, 128, 0, 0, {}};

extern std::atomic<u8> pad_initialised;
extern std::atomic<u32> pad_max_connect;
extern std::atomic<u32> pad_port_setting[PAD_PORTS];
extern std::atomic<u32> pad_data_changed[PAD_HOST_PORTS];
extern std::atomic<u32> pad_assign_changed[PAD_HOST_PORTS];
extern u32 pad_prev_connected[PAD_HOST_PORTS];  // poll and Init only (under pad_poll_busy)
extern u64 pad_retry_at[PAD_HOST_PORTS];        // poll only
extern std::atomic<u64> pad_last_poll;
extern std::atomic<u8> pad_poll_busy;
extern pad_xinput_get_fn xinput_get_state;
extern pad_xinput_set_fn xinput_set_state;

// A consistent copy of host port i's record.
pad_port_state pad_port_read(u32 i);

#include "sysutil/pad_buttons.h"

// ---- Poll and firmware calls -------------------------------------------------------------

// Refreshes the four records (rate-limited, skipped while another poll runs).
void pad_poll();

u32 cellPadInit(u32 max_connect);
u32 cellPadEnd();
u32 cellPadGetData(u32 port, u32 data);
u32 cellPadGetInfo(u32 info);
u32 cellPadGetInfo2(u32 info);
u32 cellPadPeriphGetInfo(u32 info);
u32 cellPadSetPortSetting(u32 port, u32 setting);
u32 cellPadInfoPressMode(u32 port);
u32 cellPadInfoSensorMode(u32 port);
u32 cellPadSetPressMode(u32 port, u32 mode);
u32 cellPadSetSensorMode(u32 port, u32 mode);
u32 cellPadGetCapabilityInfo(u32 port, u32 info);
u32 cellPadSetActDirect(u32 port, u32 param);
u32 cellPadClearBuf(u32 port);
u32 cellPad_poll();

// ---- Test switches (pad_switches.cpp) -----------------------------------------------------

// The pad's environment switches, read once.
struct pad_switches {
  bool no_keyboard;    // PAD_NO_KEYBOARD
  bool always_change;  // PAD_ALWAYS_CHANGE
  bool autopress;      // PAD_AUTOPRESS
  bool inject;         // QOPH_INJECT_PAD
  u16 inject_buttons;  // QOPH_PAD_BTN
  u64 inject_delay;    // QOPH_PAD_DELAY (seconds)
  bool clock_flips;    // PAD_CLOCK=flips
  const char* script;  // PAD_SCRIPT (null: off)
  const char* file;    // PAD_FILE (null: off)
  bool stick;          // PAD_STICK given
  u8 stick_values[4];  // lx, ly, rx, ry
  double stick_from, stick_to;
  i32 sweep_seconds;   // PAD_SWEEP (0: off)
};
const pad_switches& pad_sw();

// What the switches do to one GetData call, on the caller's copy of the port record.
// Before the connection check (ports 0..3): QOPH_INJECT_PAD, PAD_STICK, PAD_SWEEP.
void pad_switches_before(u32 port, pad_port_state* rec);
// After the digital word went into button[2]/[3] (port 0 only): PAD_AUTOPRESS,
// PAD_SCRIPT and PAD_FILE add their bits; len is this call's reported length.
void pad_switches_buttons(u16* word, i32 len);

// ---- Tests ----------------------------------------------------------------------------------
// Everything back to a fresh process: the state, XInput not loaded yet, the switches
// and their counters. No other thread may be in the library.
void pad_test_reset();
