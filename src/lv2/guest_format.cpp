// The format engine behind _sys_printf, _sys_sprintf and _sys_snprintf. Each conversion
// is rendered by the host's printf family with the collected directive, after the
// length modifiers have been replaced by the ones that match the value actually passed
// (64 bits for "ll" and "q", else the low 32 bits), so that both builds render C99
// text: MinGW's ANSI printf family is selected below for that (its exponents keep two
// digits). Guest text is read in place and never past the top of the guest space.
#ifndef __USE_MINGW_ANSI_STDIO
#define __USE_MINGW_ANSI_STDIO 1
#endif
#include <cstdio>
#include <cstring>

#include "guest_endian.h"
#include "host_thread_state.h"
#include "lv2/sys_prx.h"
#include "ppu/vm.h"

namespace {

constexpr u64 k_space_top = 0x100000000ull;
constexpr char k_spec_chars[] = "-+ #0123456789.*lhLqjzt";

bool in_spec_set(char c) { return c != '\0' && std::strchr(k_spec_chars, c) != nullptr; }

// The guest byte at ea, or 0 at and above the top of the guest space (strings end there).
char guest_char(u64 ea) { return ea < k_space_top ? static_cast<char>(vm_base[ea]) : '\0'; }

struct slot_reader {
  const guest_format_slots& s;
  u32 next = 0;
  u64 take() {
    const u32 i = next++;
    if (i < s.reg_count) return s.regs[i];
    if (s.sp == 0) return 0;
    // Slots past the registers: the caller's parameter save area, one doubleword per
    // argument counted from r3's place, at r1 + PRX_PARAM_SAVE_OFFSET.
    const u64 ea = u64{s.sp} + PRX_PARAM_SAVE_OFFSET + 8ull * (s.stack_word + (i - s.reg_count));
    return ea + 8 <= k_space_top ? be_load64(vm_base + ea) : 0;
  }
};

// Renders one conversion into scratch (at most PRX_FORMAT_SCRATCH - 1 characters);
// returns the length rendered.
u32 render(char conv, const char* spec, u32 spec_len, slot_reader& slots, char* scratch) {
  if (conv == '%') {
    scratch[0] = '%';
    return 1;
  }
  // The host directive: flags, width and precision with every "*" replaced by its
  // slot's value, and h/hh kept; the other length modifiers are dropped.
  char host[PRX_FORMAT_SPEC_MAX * 12 + 8];
  u32 n = 0;
  host[n++] = '%';
  bool wide = false;
  for (u32 i = 0; i < spec_len; i++) {
    const char c = spec[i];
    if (c == '*') {
      const i32 v = static_cast<i32>(lo32(slots.take()));
      if (v < 0 && n > 1 && host[n - 1] == '.') {
        n--;  // a negative precision counts as none
        continue;
      }
      n += static_cast<u32>(std::snprintf(host + n, sizeof host - n, "%d", v));
    } else if (c == 'l' || c == 'L' || c == 'q' || c == 'j' || c == 'z' || c == 't') {
      if (c == 'q' || (c == 'l' && i + 1 < spec_len && spec[i + 1] == 'l')) wide = true;
    } else {
      host[n++] = c;
    }
  }
  const u64 value = slots.take();
  int r = 0;
  switch (conv) {
    case 'd': case 'i': case 'o': case 'u': case 'x': case 'X':
      if (wide) {
        host[n++] = 'l';
        host[n++] = 'l';
        host[n++] = conv;
        host[n] = '\0';
        r = std::snprintf(scratch, PRX_FORMAT_SCRATCH, host, static_cast<unsigned long long>(value));
      } else {
        host[n++] = conv;
        host[n] = '\0';
        r = std::snprintf(scratch, PRX_FORMAT_SCRATCH, host, static_cast<unsigned>(lo32(value)));
      }
      break;
    case 'c':
      host[n++] = 'c';
      host[n] = '\0';
      r = std::snprintf(scratch, PRX_FORMAT_SCRATCH, host, static_cast<int>(lo32(value)));
      break;
    case 'e': case 'f': case 'g': case 'E': case 'F': case 'G': {
      double d;
      std::memcpy(&d, &value, sizeof d);
      host[n++] = conv;
      host[n] = '\0';
      r = std::snprintf(scratch, PRX_FORMAT_SCRATCH, host, d);
      break;
    }
    case 'p':
      r = std::snprintf(scratch, PRX_FORMAT_SCRATCH, "0x%08X", lo32(value));
      break;
    case 's': {
      // The first PRX_FORMAT_SCRATCH - 1 characters are all a rendering can show.
      char text[PRX_FORMAT_SCRATCH];
      const u32 ea = lo32(value);
      if (ea == 0)
        std::memcpy(text, "(null)", 7);
      else
        vm_read_cstring(ea, text, sizeof text);
      host[n++] = 's';
      host[n] = '\0';
      r = std::snprintf(scratch, PRX_FORMAT_SCRATCH, host, text);
      break;
    }
    default: {
      // Any other conversion (n among them) is shown as written: it never writes
      // memory and never follows its value.
      u32 len = 0;
      scratch[len++] = '%';
      for (u32 i = 0; i < spec_len && len < PRX_FORMAT_SCRATCH - 2; i++) scratch[len++] = spec[i];
      scratch[len++] = conv;
      return len;
    }
  }
  if (r < 0) return 0;
  return static_cast<u32>(r) < PRX_FORMAT_SCRATCH ? static_cast<u32>(r) : PRX_FORMAT_SCRATCH - 1;
}

// The slots of a main-registry call whose fixed arguments take `fixed` of r3..r10.
guest_format_slots call_slots(const u64* regs, u32 fixed) {
  const ppu_context* ctx = host_thread()->current_ctx;
  return guest_format_slots{regs + fixed, 8 - fixed, 8, ctx != nullptr ? lo32(ctx->gpr[1]) : 0};
}

// The limit for a guest buffer at ea, cut at the top of the guest space.
u32 guest_limit(u32 ea, u64 limit) {
  const u64 room = k_space_top - ea;
  return static_cast<u32>(limit < room ? limit : room);
}

}  // namespace

u32 sys_guest_format(char* out, u32 limit, u32 format, const guest_format_slots& slots) {
  if (format == 0 || limit < 2 || vm_base == nullptr || guest_char(format) == '\0') {
    if (limit != 0) out[0] = '\0';
    return 0;
  }
  slot_reader reader{slots};
  char scratch[PRX_FORMAT_SCRATCH];
  u32 len = 0;
  u64 ea = format;
  const u32 room = limit - 1;
  while (len < room) {
    const char c = guest_char(ea++);
    if (c == '\0') break;
    if (c != '%') {
      out[len++] = c;
      continue;
    }
    char spec[PRX_FORMAT_SPEC_MAX];
    u32 spec_len = 0;
    char conv = guest_char(ea++);
    while (spec_len < PRX_FORMAT_SPEC_MAX && in_spec_set(conv)) {
      spec[spec_len++] = conv;
      conv = guest_char(ea++);
    }
    if (conv == '\0') break;  // the format ends inside a directive
    const u32 n = render(conv, spec, spec_len, reader, scratch);
    const u32 take = n < room - len ? n : room - len;
    std::memcpy(out + len, scratch, take);
    len += take;
  }
  out[len] = '\0';
  return len;
}

u64 _sys_printf(SYS_PRX_ARGS) {
  const u64 regs[8] = {a3, a4, a5, a6, a7, a8, a9, a10};
  char buffer[PRX_PRINTF_BUFFER];
  const u32 n = sys_guest_format(buffer, sizeof buffer, lo32(a3), call_slots(regs, 1));
  std::printf("[PS3] %s", buffer);
  return n;
}

u64 _sys_sprintf(SYS_PRX_ARGS) {
  const u64 regs[8] = {a3, a4, a5, a6, a7, a8, a9, a10};
  const u32 buf = lo32(a3);
  if (buf == 0 || vm_base == nullptr) return 0;
  return sys_guest_format(reinterpret_cast<char*>(vm_ptr(buf)), guest_limit(buf, PRX_SPRINTF_LIMIT), lo32(a4),
                          call_slots(regs, 2));
}

u64 _sys_snprintf(SYS_PRX_ARGS) {
  const u64 regs[8] = {a3, a4, a5, a6, a7, a8, a9, a10};
  const u32 buf = lo32(a3);
  if (buf == 0 || vm_base == nullptr) return 0;
  const u64 size = lo32(a4) == 0 ? 1 : lo32(a4);
  return sys_guest_format(reinterpret_cast<char*>(vm_ptr(buf)), guest_limit(buf, size), lo32(a5),
                          call_slots(regs, 3));
}
