// The keyboard dialog's shared state and its calls. Three parties meet here: the guest
// thread calling the library, the dialog thread, and the pumping guest thread running
// osk_sysutil_status. Every change happens under osk_lock, a byte spin lock held for a
// few stores, and checks the request's token, so a late message from an old window
// cannot touch a newer request. Events are queued outside the lock.
#include "sysutil/osk.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

#include "guest_endian.h"
#include "host/host.h"
#include "ppu/store_protocol.h"
#include "ppu/vm.h"
#include "sysutil/cellSysutil.h"

osk_window_ops g_osk_window = osk_platform_window();

namespace {

constexpr u64 GUEST_END = 0x100000000ull;
constexpr u32 PENDING_LOADED = 0x1, PENDING_FINISHED = 0x2, PENDING_UNLOADED = 0x4;

enum : u32 { OSK_IDLE = 0, OSK_LOADING = 1, OSK_SHOWN = 2, OSK_FINISHED = 3, OSK_UNLOADED = 4 };

std::atomic<u8> osk_lock{0};
u32 osk_state = OSK_IDLE;
u64 osk_token = 0;
u32 osk_limit = 0;
u32 osk_prohibit = 0;
u32 osk_pending = 0;
u32 osk_result = OSK_RESULT_NONE;
u32 osk_text_len = 0;
u16 osk_text[OSK_TEXT_UNITS + 1];
u32 osk_seeded = 0;
u32 osk_initialised = 0;

struct osk_hold {
  osk_hold() {
    while (osk_lock.exchange(1, std::memory_order_acquire) != 0) {
    }
  }
  ~osk_hold() { osk_lock.store(0, std::memory_order_release); }
  osk_hold(const osk_hold&) = delete;
  osk_hold& operator=(const osk_hold&) = delete;
};

bool high_surrogate(u16 u) { return u >= 0xD800 && u <= 0xDBFF; }

// The game's UTF-16 string at ea into out (host order, terminated): at most
// OSK_TEXT_UNITS units, a longer string cut there. False when a unit would lie past
// the top of the guest space.
bool read_units(u32 ea, u16* out) {
  u32 n = 0;
  for (; n < OSK_TEXT_UNITS; n++) {
    const u64 at = u64{ea} + 2ull * n;
    if (at + 2 > GUEST_END) return false;
    const u16 u = be_load16(vm_ptr(static_cast<u32>(at)));
    if (u == 0) break;
    out[n] = u;
  }
  out[n] = 0;
  return true;
}

u32 units_length(const u16* s) {
  u32 n = 0;
  while (s[n] != 0) n++;
  return n;
}

bool is_current(u64 token) { return token == osk_token && token != 0; }

// Result 2 with no text, state 3, the finished event owed (lock held).
void finish_aborted() {
  osk_result = OSK_RESULT_ABORTED;
  osk_text_len = 0;
  osk_text[0] = 0;
  osk_state = OSK_FINISHED;
  osk_pending |= PENDING_FINISHED;
}

void osk_dialog_thread(void* arg) {
  osk_request* req = static_cast<osk_request*>(arg);
  bool run = false;
  {
    osk_hold hold;
    run = is_current(req->token) && osk_state == OSK_LOADING;
  }
  if (run && g_osk_window.run_dialog) g_osk_window.run_dialog(*req);
  osk_mark_closed(req->token);
  delete req;
}

// Copies the request to the heap and starts the dialog thread; a copy or thread that
// cannot be had finishes the request as aborted.
void osk_start_thread(const osk_request& r) {
  osk_request* copy = new (std::nothrow) osk_request(r);
  host_thread_handle* t = copy ? host_thread_start(osk_dialog_thread, copy, 0, nullptr) : nullptr;
  if (t == nullptr) {
    delete copy;
    osk_mark_closed(r.token);
    return;
  }
  host_thread_detach(t);
}

// Writes the result record (and the text for an OK result); with unload the dialog
// becomes unloaded and *token its token. 0 or the result code.
u32 osk_get_result(u32 out, bool unload, u64* token) {
  if (out == 0 || out > 0xFFFFFFF4u) return OSK_ERROR_PARAM;
  const i32 max = static_cast<i32>(be_load32(vm_ptr(out + 4)));
  if (max < 0) return OSK_ERROR_PARAM;
  const u32 text_addr = be_load32(vm_ptr(out + 8));
  osk_hold hold;
  if (osk_state == OSK_IDLE || osk_state == OSK_UNLOADED) return OSK_ERROR_NO_DIALOG;
  if (unload && osk_state != OSK_FINISHED) return OSK_ERROR_BUSY;
  const u32 result = unload ? osk_result : OSK_RESULT_NONE;
  if (result == OSK_RESULT_OK && text_addr != 0) {
    u32 count = osk_text_len;
    if (static_cast<u32>(max) < count) count = static_cast<u32>(max);
    if (OSK_LIMIT_MAX < count) count = OSK_LIMIT_MAX;
    if (count < osk_text_len && count > 0 && high_surrogate(osk_text[count - 1])) count--;
    if (u64{text_addr} + 2ull * (count + 1) > GUEST_END) return OSK_ERROR_PARAM;
    for (u32 i = 0; i < count; i++) vm_store16_hle(text_addr + 2 * i, osk_text[i]);
    vm_store16_hle(text_addr + 2 * count, 0);
  }
  vm_store32_hle(out, result);
  if (unload) {
    osk_state = OSK_UNLOADED;
    osk_pending |= PENDING_UNLOADED;
    *token = osk_token;
  }
  return 0;
}

}  // namespace

void osk_mark_entered(u64 token) {
  osk_hold hold;
  if (!is_current(token) || osk_state != OSK_LOADING) return;
  osk_state = OSK_SHOWN;
  osk_pending |= PENDING_LOADED;
}

bool osk_is_shown(u64 token) {
  osk_hold hold;
  return is_current(token) && osk_state == OSK_SHOWN;
}

void osk_set_result(u64 token, u32 result, const u16* text, u32 count) {
  if (result != OSK_RESULT_OK && result != OSK_RESULT_CANCELLED) return;
  osk_hold hold;
  if (!is_current(token) || osk_state != OSK_SHOWN) return;
  u32 kept = 0;
  if (result == OSK_RESULT_OK && text != nullptr) {
    u32 n = count < osk_limit ? count : osk_limit;
    if (count > osk_limit && n > 0 && high_surrogate(text[n - 1])) n--;  // never half a pair
    for (u32 i = 0; i < n && text[i] != 0; i++) {
      const u16 u = text[i];
      if ((osk_prohibit & OSK_PROHIBIT_SPACE) && u == 0x20) continue;
      if ((osk_prohibit & OSK_PROHIBIT_NEWLINE) && (u == 0x0A || u == 0x0D)) continue;
      osk_text[kept++] = u;
    }
  }
  osk_text[kept] = 0;
  osk_text_len = kept;
  osk_result = result;
  osk_state = OSK_FINISHED;
  osk_pending |= PENDING_FINISHED;
}

void osk_mark_closed(u64 token) {
  osk_hold hold;
  if (!is_current(token) || (osk_state != OSK_LOADING && osk_state != OSK_SHOWN)) return;
  finish_aborted();
}

void osk_sysutil_status() {
  u32 owed = 0;
  {
    osk_hold hold;
    owed = osk_pending;
    osk_pending = 0;
    if (owed & PENDING_UNLOADED) osk_state = OSK_IDLE;
  }
  const struct {
    u32 bit, status;
  } events[] = {{PENDING_LOADED, OSK_STATUS_LOADED},
                {PENDING_FINISHED, OSK_STATUS_FINISHED},
                {PENDING_UNLOADED, OSK_STATUS_UNLOADED}};
  for (const auto& e : events) {
    if (!(owed & e.bit)) continue;
    std::printf("[cellOskDialog] sysutil status=0x%X\n", e.status);
    for (u32 slot = 0; slot < SYSUTIL_CALLBACK_SLOTS; slot++) cellSysutilQueueEvent(slot, e.status, 0);
  }
}

// host_env_get gives UTF-8 on both hosts (Windows reads the wide environment), so a
// non-ASCII seed never passes through a code page.
bool osk_env_initial_text(char* out, std::size_t size, std::size_t* length) {
  const char* value = host_env_get("HALYARD_OSK_INITIAL_TEXT");
  if (value == nullptr) return false;
  const std::size_t n = std::strlen(value);
  if (n >= size) return false;
  std::memcpy(out, value, n + 1);
  *length = n;
  return true;
}

bool osk_initial_text(u16* text, u32 limit) {
  char bytes[OSK_ENV_TEXT_MAX];
  std::size_t length = 0;
  if (!osk_env_initial_text(bytes, sizeof bytes, &length)) return false;
  u16 units[OSK_TEXT_UNITS + 1];
  u32 count = 0;
  if (!osk_utf8_to_utf16(bytes, length, units, limit, &count)) return false;
  for (u32 i = 0; i < count; i++) text[i] = units[i];
  text[count] = 0;
  return true;
}

u32 cellOskDialogInit() {
  std::printf("[cellOskDialog] Init()\n");
  osk_hold hold;
  if (osk_initialised) return OSK_ERROR_INITIALIZED;
  osk_initialised = 1;
  return 0;
}

u32 cellOskDialogEnd() {
  std::printf("[cellOskDialog] End()\n");
  osk_hold hold;
  if (!osk_initialised) return OSK_ERROR_NOT_INITIALIZED;
  osk_initialised = 0;
  return 0;
}

// Every check of the game's records comes before any state changes; string reads are
// bounded in 64 bits against the top of the guest space.
u32 cellOskDialogLoadAsync(u32 /*container*/, u32 param, u32 field) {
  if (param == 0 || param > 0xFFFFFFECu || field == 0 || field > 0xFFFFFFF4u) return OSK_ERROR_PARAM;
  const u32 field_limit = be_load32(vm_ptr(field + 8));
  const u32 message_addr = be_load32(vm_ptr(field)), text_addr = be_load32(vm_ptr(field + 4));
  if (field_limit > OSK_TEXT_UNITS || message_addr == 0 || text_addr == 0) return OSK_ERROR_PARAM;
  osk_request r{};
  if (!read_units(message_addr, r.message) || !read_units(text_addr, r.text)) return OSK_ERROR_PARAM;
  r.panels = be_load32(vm_ptr(param));
  r.prohibit = be_load32(vm_ptr(param + 16));
  r.limit = field_limit == OSK_TEXT_UNITS ? OSK_LIMIT_MAX : field_limit;
  u32 n = units_length(r.text);
  if (n > r.limit) {
    n = r.limit;
    if (n > 0 && high_surrogate(r.text[n - 1])) n--;
    r.text[n] = 0;
  }
  cellSysutil_set_osk_pump(osk_sysutil_status);
  {
    osk_hold hold;
    if (osk_state != OSK_IDLE) return OSK_ERROR_BUSY;
    if (!(r.panels & OSK_PANEL_PASSWORD) && !osk_seeded) {
      osk_seeded = 1;
      osk_initial_text(r.text, r.limit);
    }
    r.token = ++osk_token;
    osk_state = OSK_LOADING;
    osk_limit = r.limit;
    osk_prohibit = r.prohibit;
    osk_pending = 0;
    osk_result = OSK_RESULT_NONE;
    osk_text_len = 0;
    osk_text[0] = 0;
  }
  std::printf("[cellOskDialog] LoadAsync native token=%llu limit=%u panels=0x%X\n",
              static_cast<unsigned long long>(r.token), r.limit, r.panels);
  osk_start_thread(r);
  return 0;
}

u32 cellOskDialogUnloadAsync(u32 out) {
  u64 token = 0;
  const u32 rc = osk_get_result(out, true, &token);
  if (rc == 0 && g_osk_window.close_window) g_osk_window.close_window(token);
  return rc;
}

u32 cellOskDialogGetInputText(u32 out) {
  u64 token = 0;
  return osk_get_result(out, false, &token);
}

u32 cellOskDialogAbort() {
  u64 token = 0;
  {
    osk_hold hold;
    if (osk_state != OSK_LOADING && osk_state != OSK_SHOWN) return OSK_ERROR_NO_DIALOG;
    finish_aborted();
    token = osk_token;
  }
  if (g_osk_window.close_window) g_osk_window.close_window(token);
  return 0;
}

u32 cellOskDialogGetSize(u32 width, u32 height) {
  if (width == 0 || height == 0) return OSK_ERROR_PARAM_SIZE;
  vm_store32_hle(width, OSK_WIDTH);
  vm_store32_hle(height, OSK_HEIGHT);
  return 0;
}

u32 cellOskDialogSetInitialKeyLayout(u32 layout) {
  std::printf("[cellOskDialog] SetInitialKeyLayout(%u)\n", layout);
  return 0;
}

u32 cellOskDialogSetLayoutMode(u32 mode) {
  std::printf("[cellOskDialog] SetLayoutMode(%u)\n", mode);
  return 0;
}

u32 cellOskDialogSetDefaultResponse(u32 /*text*/) { return 0; }

void osk_test_reset() {
  osk_hold hold;
  osk_state = OSK_IDLE;
  osk_token = 0;
  osk_limit = 0;
  osk_prohibit = 0;
  osk_pending = 0;
  osk_result = OSK_RESULT_NONE;
  osk_text_len = 0;
  osk_text[0] = 0;
  osk_seeded = 0;
  osk_initialised = 0;
  ime_jp_test_reset();
}
