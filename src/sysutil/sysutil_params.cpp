// System parameters: the integer ids with their fixed answers, the two strings, and the
// language, decided once from PS3_LANG or the host user's language.
#include <atomic>
#include <cstdio>
#include <mutex>

#include "host/host.h"
#include "sysutil/cellSysutil.h"
#include "sysutil/sysutil_internal.h"

namespace {

// Answers system parameter queries from two constant tables searched by id, and writes the result
// into guest memory. An integer row holds a fixed answer or -1, which sends the query to the
// language id; that id is decided by the first query that needs it and then kept in an atomic. An
// unknown id is logged and answered with 0 or an empty string.
struct param_int_row {
  u32 id;
  i32 answer;  // -1: the language id
};
constexpr param_int_row k_param_ints[] = {
    {0x0111, -1}, {0x0112, 1}, {0x0141, 1}, {0x0152, 1}, {0x0114, 0}, {0x0115, 0}, {0x0116, 0},
    {0x0117, 0},  {0x0121, 0}, {0x0123, 0}, {0x0151, 0}, {0x0153, 0}, {0x0156, 0},
};

struct param_string_row {
  u32 id;
  const char* text;
};
constexpr param_string_row k_param_strings[] = {
    {0x0113, "halyard_user"},  // the user name
    {0x0131, "User"},
};

std::mutex g_language_lock;                // the deciding query prints once
std::atomic<i32> sysutil_language{-1};     // -1 until the first query

// A PS3_LANG that is set but not recognised gives English and does not fall back to the host; the
// host language counts only when the variable is unset or empty.
i32 decide_language() {
  i32 id = SYSUTIL_LANG_ENGLISH;
  const char* source = "default";
  const char* env = host_env_get("PS3_LANG");
  if (env != nullptr && env[0] != '\0') {
    const i32 named = sysutil_language_from_name(env);
    if (named >= 0) {
      id = named;
      source = "PS3_LANG";
    } else {
      std::printf("[cellSysutil] PS3_LANG=%s not recognised, using English\n", env);
    }
  } else {
    id = sysutil_language_from_langid(sysutil_host_langid(), &source);
  }
  std::printf("[cellSysutil] system language %d (%s)\n", id, source);
  return id;
}

i32 language_id() {
  i32 id = sysutil_language.load(std::memory_order_acquire);
  if (VM_LIKELY(id >= 0)) return id;
  std::lock_guard<std::mutex> hold(g_language_lock);
  // Looks again under the lock: a thread that waited here while another decided must take that
  // answer, not decide and print a second time. Relaxed is enough because the mutex orders the
  // two.
  id = sysutil_language.load(std::memory_order_relaxed);
  if (id < 0) {
    id = decide_language();
    sysutil_language.store(id, std::memory_order_release);
  }
  return id;
}

}  // namespace

i32 cellSysutilGetSystemParamInt(u32 id, u32 value_addr) {
  if (value_addr == 0) return static_cast<i32>(CELL_SYSUTIL_ERROR_VALUE);
  i32 answer = 0;
  bool known = false;
  for (const param_int_row& row : k_param_ints) {
    if (row.id != id) continue;
    answer = row.answer < 0 ? language_id() : row.answer;
    known = true;
    break;
  }
  if (!known) std::printf("[cellSysutil] GetSystemParamInt: unknown id 0x%04X\n", id);
  vm_write32(value_addr, static_cast<u32>(answer));
  return 0;
}

i32 cellSysutilGetSystemParamString(u32 id, u32 buf, u32 size) {
  if (buf == 0 || size == 0) return static_cast<i32>(CELL_SYSUTIL_ERROR_VALUE);
  const char* text = nullptr;
  for (const param_string_row& row : k_param_strings)
    if (row.id == id) text = row.text;
  if (text == nullptr) {
    std::printf("[cellSysutil] GetSystemParamString: unknown id 0x%04X\n", id);
    text = "";
  }
  // n ends as the text length or size - 1, whichever is smaller: with size 5, "halyard_user" gives
  // n = 4, so "haly" and a terminator are written. Size 1 writes the terminator alone.
  u32 n = 0;
  while (text[n] != '\0' && n + 1 < size) ++n;
  // The text and its terminator must fit below the top of the guest space.
  if (!sysutil_guest_range_ok(buf, static_cast<u64>(n) + 1)) return static_cast<i32>(CELL_SYSUTIL_ERROR_VALUE);
  for (u32 i = 0; i < n; i++) vm_write8(buf + i, static_cast<u8>(text[i]));
  vm_write8(buf + n, 0);
  return 0;
}

// The next language query decides afresh, reading PS3_LANG again.
void sysutil_params_reset() { sysutil_language.store(-1, std::memory_order_relaxed); }
