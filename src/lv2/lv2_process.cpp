// The process and console system calls that the table initialisation sets itself.
// Their guest writes are direct big-endian stores (not the store protocol).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "guest_endian.h"
#include "host/host.h"
#include "lv2/lv2.h"
#include "ppu/env_switch.h"
#include "ppu/console.h"
#include "ppu/syscall.h"

lv2_process_hooks g_lv2_process_hooks;

namespace {


// A direct store of a guest word; skipped when the guest space is not reserved.
void put32(u32 ea, u32 v) {
  if (vm_base != nullptr) be_store32(vm_base + ea, v);
}
void put64(u32 ea, u64 v) {
  if (vm_base != nullptr) be_store64(vm_base + ea, v);
}

u32 fnv1a(const char* s, u32 h) {
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p; p++) h = (h ^ *p) * 0x01000193u;
  return h;
}

// One group of 8 characters, parsed as strtoul parses it in base 16.
u32 hex_group(const char* s) {
  char group[9];
  std::memcpy(group, s, 8);
  group[8] = '\0';
  return static_cast<u32>(std::strtoul(group, nullptr, 16));
}

}  // namespace

i64 process_getpid(ppu_context*) { return LV2_PROCESS_ID; }

i64 process_exit(ppu_context* ctx) {
  u32 code = lo32(ctx->gpr[3]);
  if (g_lv2_process_hooks.process_exit) g_lv2_process_hooks.process_exit(code);
  stdio_exit_process(static_cast<int>(code));
}

i64 process_is_spu_lock_line_reservation_address(ppu_context* ctx) {
  if (g_lv2_process_hooks.vm_addr_class == nullptr) return 0;
  return g_lv2_process_hooks.vm_addr_class(lo32(ctx->gpr[3]), ctx->gpr[4]);
}

i64 process_get_sdk_version(ppu_context* ctx) {
  // Guest addresses are the low 32 bits: a register whose low word is 0 is the null
  // pointer, and the direct store below must not land in the null page.
  u32 out = lo32(ctx->gpr[4]);
  if (out == 0) return lv2_code(CELL_EFAULT);
  // Read on every call: the variable may be changed by the launcher between runs of
  // the title's start-up code, and the call is rare.
  const char* v = env_text("PS3_SDK_VERSION");
  u32 version = (v != nullptr && v[0] != '\0') ? static_cast<u32>(std::strtoul(v, nullptr, 0)) : LV2_SDK_VERSION;
  put32(out, version);
  return 0;
}

i64 tty_read(ppu_context* ctx) {
  if (lo32(ctx->gpr[6]) != 0) put32(lo32(ctx->gpr[6]), 0);
  return 0;
}

// Reached only if a caller bypasses lv2_syscall, which answers 403 and 988 itself.
i64 tty_write(ppu_context* ctx) {
  sc_console_write(ctx);
  return 0;
}

i64 lv2_syscall_540(ppu_context* ctx) {
  for (int r = 4; r <= 6; r++)
    if (lo32(ctx->gpr[r]) != 0) put64(lo32(ctx->gpr[r]), 0);
  host_sleep_ms(LV2_SYSCALL_540_SLEEP_MS);
  return 0;
}

i64 ss_get_open_psid(ppu_context* ctx) {
  u32 out = lo32(ctx->gpr[3]);
  if (out == 0) return 0;
  u32 w[4] = {0, 0, 0, 0};
  const char* psid = env_text("PS3_OPEN_PSID");
  if (psid != nullptr && std::strlen(psid) >= LV2_OPEN_PSID_DIGITS) {
    for (int i = 0; i < 4; i++) w[i] = hex_group(psid + 8 * i);
  } else {
    const char* id = g_lv2_process_hooks.relay_identity ? g_lv2_process_hooks.relay_identity() : nullptr;
    if (id != nullptr && id[0] != '\0') {
      w[0] = fnv1a(id, 0x811C9DC5u);
      w[1] = fnv1a(id, w[0] ^ 0x9E3779B9u);
      w[2] = fnv1a(id, w[1] ^ 0x9E3779B9u);
      w[3] = fnv1a(id, w[2] ^ 0x9E3779B9u);
    }
  }
  for (int i = 0; i < 4; i++) put32(out + 4 * i, w[i]);
  return 0;
}

i64 lv2_return_ok(ppu_context*) { return 0; }
