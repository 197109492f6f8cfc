// The pad library's state, its poll, and Init/End.
#include "host/host.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <thread>

#include "sysutil/pad.h"

// Turns controller or keyboard input into one record per host port and publishes it for readers on
// other threads. pad_poll asks XInput for each port, lets the keyboard fill in for port 0, then
// hands the records to port_write; pad_port_read returns a consistent copy without taking a lock.
// pad_poll_busy keeps polls, Init and End apart, and also covers the plain arrays and the XInput
// loading. cellPadInit must succeed before cellPad_poll has any effect.
std::atomic<u8> pad_initialised{0};
std::atomic<u32> pad_max_connect{0};
std::atomic<u32> pad_port_setting[PAD_PORTS];
std::atomic<u32> pad_data_changed[PAD_HOST_PORTS];
std::atomic<u32> pad_assign_changed[PAD_HOST_PORTS];
u32 pad_prev_connected[PAD_HOST_PORTS];
// The tick in milliseconds before which a port is not asked again; 0 means no wait.
u64 pad_retry_at[PAD_HOST_PORTS];
std::atomic<u64> pad_last_poll{0};
std::atomic<u8> pad_poll_busy{0};
pad_xinput_get_fn xinput_get_state = nullptr;
pad_xinput_set_fn xinput_set_state = nullptr;
pad_hooks g_pad_hooks = {};

namespace {

// The four records, each behind a sequence count: the poll (the only writer, under
// pad_poll_busy) makes the count odd while it writes, so a reader that saw it change
// copies again. Records are kept and copied as whole atomic words, so no access races.
constexpr u32 RECORD_WORDS = sizeof(pad_port_state) / sizeof(u64);
struct pad_port_slot {
  std::atomic<u32> seq{0};
  std::atomic<u64> words[RECORD_WORDS];
};
pad_port_slot g_ports[PAD_HOST_PORTS];

// The count goes from, say, 4 to 5 while the words change and to 6 when they are complete. Callers
// must hold pad_poll_busy or otherwise be the sole writer, because the count is read and stored in
// separate steps.
void port_write(u32 i, const pad_port_state& rec) {
  // The record's size must be a whole number of 8-byte words, since RECORD_WORDS rounds down.
  u64 w[RECORD_WORDS];
  std::memcpy(w, &rec, sizeof w);
  pad_port_slot& s = g_ports[i];
  const u32 seq = s.seq.load(std::memory_order_relaxed);
  s.seq.store(seq + 1, std::memory_order_relaxed);
  // Keeps the odd count ahead of the word stores; otherwise a reader could pick up new words and
  // still see the old even count.
  std::atomic_thread_fence(std::memory_order_release);
  for (u32 k = 0; k < RECORD_WORDS; k++) s.words[k].store(w[k], std::memory_order_relaxed);
  s.seq.store(seq + 2, std::memory_order_release);
}

bool g_xinput_loaded = false;  // once per process, under pad_poll_busy
std::atomic<u8> g_keyboard_noted{0};

// Spins on pad_poll_busy, yielding between tries.
void busy_take() {
  while (pad_poll_busy.exchange(1, std::memory_order_acquire) != 0) std::this_thread::yield();
}
void busy_release() { pad_poll_busy.store(0, std::memory_order_release); }

void xinput_load_once() {
  if (g_xinput_loaded) return;
  // Set before the attempt, so a failed load is not tried again by a later Init.
  g_xinput_loaded = true;
  pad_xinput_get_fn get = nullptr;
  pad_xinput_set_fn set = nullptr;
  const char* name = g_pad_host.xinput_open ? g_pad_host.xinput_open(&get, &set) : nullptr;
  if (name != nullptr && get != nullptr && set != nullptr) {
    xinput_get_state = get;
    xinput_set_state = set;
    std::printf("[cellPad] XInput from %s\n", name);
  } else {
    xinput_get_state = nullptr;
    xinput_set_state = nullptr;
    std::printf("[cellPad] no XInput DLL (XInput1_4, XInput1_3, XInput9_1_0): no XInput pads\n");
  }
  std::fflush(stdout);
}

u8 clamp_byte(i32 v) { return static_cast<u8>(std::clamp(v, 0, 255)); }

void fill_from_xinput(pad_port_state* rec, const pad_xinput_gamepad& g) {
  u16 word = 0;
  for (const pad_button_row& b : k_pad_buttons) {
    // A trigger counts as a pressed button only above 30: at 30 the bit stays clear and at 31 it
    // is set. The l2 and r2 fields keep the raw value either way.
    const bool on = b.trigger == 1 ? g.left_trigger > 30 : b.trigger == 2 ? g.right_trigger > 30 : (g.buttons & b.xinput) != 0;
    if (on) word |= b.bit;
  }
  rec->connected = 1;
  rec->buttons = word;
  // A centred stick has offset 0 and gives 128. The vertical axes are subtracted because XInput
  // counts up as positive: an offset of 100 gives lx 228 but ly 28. The clamp catches the ends,
  // such as 128 + 128 = 256, which becomes 255.
  rec->lx = clamp_byte(pad_stick_offset(g.lx) + 128);
  rec->ly = clamp_byte(128 - pad_stick_offset(g.ly));
  rec->rx = clamp_byte(pad_stick_offset(g.rx) + 128);
  rec->ry = clamp_byte(128 - pad_stick_offset(g.ry));
  rec->l2 = g.left_trigger;
  rec->r2 = g.right_trigger;
  for (u32 k = 0; k < PAD_PRESS_COUNT; k++) rec->press[k] = (word & k_pad_press_bits[k]) ? 255 : 0;
}

// Port 0 from the keyboard while this process's window is in front.
void keyboard_fallback(pad_port_state* rec) {
  rec->connected = 1;
  rec->rx = rec->ry = 128;
  // With the window behind another, the port stays connected but neutral, so switching windows
  // releases the keys without looking like an unplugged pad.
  if (!g_pad_host.window_in_front || !g_pad_host.window_in_front()) {
    rec->buttons = 0;
    rec->lx = rec->ly = 128;
    rec->l2 = rec->r2 = 0;
    return;
  }
  u16 word = 0;
  for (const pad_button_row& b : k_pad_buttons)
    if (b.key != 0 && g_pad_host.key_held(b.key)) word |= b.bit;
  rec->buttons = word;
  // The stick follows the button word. When both opposing bits are set the first test wins, so
  // 0x0080 with 0x0020 gives 0, and with neither it rests at 128.
  rec->lx = (word & 0x0080) ? 0 : (word & 0x0020) ? 255 : 128;
  rec->ly = (word & 0x0010) ? 0 : (word & 0x0040) ? 255 : 128;
  rec->l2 = (word & 0x0100) ? 255 : 0;
  rec->r2 = (word & 0x0200) ? 255 : 0;
  if (word != 0 && g_keyboard_noted.exchange(1) == 0) {
    std::printf("[cellPad] keyboard fallback active on port 0 (no controller)\n");
    std::fflush(stdout);
  }
}

}  // namespace

u64 pad_host_tick_ms() {
  static const u64 freq = host_perf_frequency();
  const u64 t = host_perf_counter();
  // Whole seconds and the remainder are scaled separately, so the full counter is never multiplied
  // by 1000 and cannot overflow that way. With a frequency of 10,000,000, a count of 25,000,000
  // gives 2000 + 500 = 2500.
  return (t / freq) * 1000u + (t % freq) * 1000u / freq;
}

pad_port_state pad_port_read(u32 i) {
  pad_port_slot& s = g_ports[i];
  pad_port_state out;
  for (;;) {
    const u32 before = s.seq.load(std::memory_order_acquire);
    if ((before & 1) == 0) {
      u64 w[RECORD_WORDS];
      for (u32 k = 0; k < RECORD_WORDS; k++) w[k] = s.words[k].load(std::memory_order_relaxed);
      std::atomic_thread_fence(std::memory_order_acquire);
      // The fence keeps the word loads ahead of this second look at the count. An unchanged even
      // count means no write overlapped the copy; otherwise the loop starts over.
      if (s.seq.load(std::memory_order_relaxed) == before) {
        std::memcpy(&out, w, sizeof out);
        return out;
      }
    }
    std::this_thread::yield();
  }
}

void pad_poll() {
  // 1. Rate limit, then skip when another poll runs.
  const u64 now = g_pad_host.tick_ms();
  const u64 last = pad_last_poll.load(std::memory_order_relaxed);
  // A last poll time of 0 means none has run yet, so the limit does not apply.
  if (last != 0 && now - last < PAD_POLL_MS) return;
  // Tries once instead of waiting, so a caller that loses the race returns at once and the
  // published records stay as they are.
  if (pad_poll_busy.exchange(1, std::memory_order_acquire) != 0) return;
  // 2.
  pad_last_poll.store(now, std::memory_order_relaxed);
  // Every port is flagged on each poll that gets this far, whether or not its values differ.
  for (auto& f : pad_data_changed) f.store(1, std::memory_order_relaxed);
  // 3. XInput users, each behind its own retry back-off.
  const u64 base = g_pad_host.tick_ms();
  pad_port_state recs[PAD_HOST_PORTS];
  for (u32 i = 0; i < PAD_HOST_PORTS; i++) {
    recs[i] = pad_port_read(i);
    if (pad_retry_at[i] != 0 && base < pad_retry_at[i]) {
      // The copied record may be the keyboard's from the previous poll, marked connected. Clearing
      // that lets the keyboard step run again for port 0 during the back-off.
      recs[i].connected = 0;
      continue;
    }
    pad_xinput_gamepad g{};
    if (xinput_get_state == nullptr || xinput_get_state(i, &g) != 0) {
      recs[i] = PAD_CLEARED_RECORD;
      // The extra step per port spreads the retries out, so ports that failed together are not all
      // asked again in the same poll.
      pad_retry_at[i] = base + PAD_RETRY_MS + PAD_RETRY_STEP_MS * i;
      continue;
    }
    pad_retry_at[i] = 0;
    fill_from_xinput(&recs[i], g);
  }
  // 4. The keyboard stands in for a missing controller on port 0.
  if (recs[0].connected == 0 && !pad_sw().no_keyboard) keyboard_fallback(&recs[0]);
  for (u32 i = 0; i < PAD_HOST_PORTS; i++) port_write(i, recs[i]);
  // 5. Port 0 always counts as connected; ports 1..3 report their changes.
  for (u32 i = 1; i < PAD_HOST_PORTS; i++) {
    if (recs[i].connected != pad_prev_connected[i]) {
      pad_prev_connected[i] = recs[i].connected;
      pad_assign_changed[i].store(1, std::memory_order_relaxed);
    }
  }
  // 6.
  busy_release();
}

u32 cellPadInit(u32 max_connect) {
  std::printf("[cellPad] Init(max_connect=%u)\n", max_connect);
  std::fflush(stdout);
  if (pad_initialised.load() != 0) return PAD_ERROR_ALREADY_INITIALIZED;
  if (max_connect == 0 || max_connect > PAD_MAX_CONNECT_ARG) return PAD_ERROR_INVALID_PARAMETER;
  // 1.
  pad_max_connect.store(std::min(max_connect, PAD_PORTS));
  for (auto& s : pad_port_setting) s.store(0);
  busy_take();
  for (u32 i = 0; i < PAD_HOST_PORTS; i++) port_write(i, PAD_CLEARED_RECORD);
  // 2.
  xinput_load_once();
  // Must be released before pad_poll, which returns without polling when it finds the flag taken.
  busy_release();
  pad_initialised.store(1);
  // 3. (the first poll is never rate-limited away: the records were just cleared)
  pad_last_poll.store(0);
  pad_poll();
  // 4.
  busy_take();
  // Pads found by the first poll are the starting state, not a change. The flags are cleared and
  // the previous states taken from the records, so only later differences are reported.
  for (auto& f : pad_assign_changed) f.store(0);
  pad_prev_connected[0] = 1;
  for (u32 i = 1; i < PAD_HOST_PORTS; i++) pad_prev_connected[i] = pad_port_read(i).connected;
  busy_release();
  return 0;
}

// Waits out a running poll, clears the state and gives the flag back, so that a later
// Init polls again.
u32 cellPadEnd() {
  // The loaded XInput functions and the records stay; the next Init reuses the functions and
  // clears the records.
  std::printf("[cellPad] End()\n");
  std::fflush(stdout);
  if (pad_initialised.load() == 0) return PAD_ERROR_UNINITIALIZED;
  busy_take();
  pad_initialised.store(0);
  pad_max_connect.store(0);
  busy_release();
  return 0;
}

u32 cellPad_poll() {
  if (pad_initialised.load() != 0) pad_poll();
  return 0;
}

// Writes the records and frees the busy flag without taking it, so no poll may be running on
// another thread.
void pad_test_reset() {
  pad_initialised.store(0);
  pad_max_connect.store(0);
  for (auto& s : pad_port_setting) s.store(0);
  for (u32 i = 0; i < PAD_HOST_PORTS; i++) {
    pad_data_changed[i].store(0);
    pad_assign_changed[i].store(0);
    pad_prev_connected[i] = 0;
    pad_retry_at[i] = 0;
    port_write(i, PAD_CLEARED_RECORD);
  }
  pad_last_poll.store(0);
  pad_poll_busy.store(0);
  xinput_get_state = nullptr;
  xinput_set_state = nullptr;
  g_xinput_loaded = false;
  g_keyboard_noted.store(0);
  void pad_data_test_reset();
  void pad_info_test_reset();
  void pad_switches_test_reset();
  pad_data_test_reset();
  pad_info_test_reset();
  pad_switches_test_reset();
}
