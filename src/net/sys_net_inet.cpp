// Address conversions, name lookup and the errno locations: the texts are read from
// the guest through the bounded reader and parsed here, the same way in both builds;
// the answers live in guest words taken once from the online registration's allocator.
#include <cstdio>
#include <cstring>

#include "net/net_internal.h"
#include "ppu/store_protocol.h"

namespace {

constexpr u32 k_efault = 14;
constexpr u32 k_eafnosupport = 47;
constexpr u32 k_host_not_found = 1;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// inet_pton's IPv4 form: exactly four decimal parts of 0-255, no leading zeros.
bool parse_dotted(const char* t, u8 out[4]) {
  for (int part = 0; part < 4; part++) {
    if (part > 0 && *t++ != '.') return false;
    if (!is_digit(*t)) return false;
    u32 v = 0;
    int digits = 0;
    for (; is_digit(*t); t++, digits++) {
      if (digits > 0 && v == 0) return false;
      v = v * 10 + static_cast<u32>(*t - '0');
      if (v > 255) return false;
    }
    out[part] = static_cast<u8>(v);
  }
  return *t == '\0';
}

// inet_aton's forms: one to four parts, each decimal, octal (leading 0) or hex (0x);
// the last part fills the remaining bytes ("10.1" is 10.0.0.1). Trailing white space ends it.
bool parse_aton(const char* t, u32* out) {
  u32 parts[4];
  int n = 0;
  for (;;) {
    if (!is_digit(*t)) return false;
    u64 v = 0;
    u32 base = 10;
    if (*t == '0') {
      base = 8;
      t++;
      if (*t == 'x' || *t == 'X') {
        base = 16;
        t++;
      }
    }
    bool any = base == 8;  // a lone "0" is a number
    for (;; t++) {
      u32 d;
      if (is_digit(*t)) d = static_cast<u32>(*t - '0');
      else if (base == 16 && *t >= 'a' && *t <= 'f') d = static_cast<u32>(*t - 'a' + 10);
      else if (base == 16 && *t >= 'A' && *t <= 'F') d = static_cast<u32>(*t - 'A' + 10);
      else break;
      if (d >= base) return false;
      v = v * base + d;
      if (v > 0xFFFFFFFFull) return false;
      any = true;
    }
    if (!any) return false;
    if (n == 4) return false;
    parts[n++] = static_cast<u32>(v);
    if (*t != '.') break;
    t++;
  }
  if (*t != '\0' && *t != ' ' && *t != '\t' && *t != '\n') return false;
  u32 value = parts[n - 1];
  const u32 last_max = n == 1 ? 0xFFFFFFFFu : n == 2 ? 0xFFFFFFu : n == 3 ? 0xFFFFu : 0xFFu;
  if (value > last_max) return false;
  for (int i = 0; i < n - 1; i++) {
    if (parts[i] > 255) return false;
    value |= parts[i] << (24 - 8 * i);
  }
  *out = value;
  return true;
}

bool read_text(u32 ea, char (&out)[NET_INET_TEXT_MAX + 1]) {
  const u32 n = net_read_text(ea, out, sizeof out);
  return n < NET_INET_TEXT_MAX;  // a text that filled the buffer is longer than any address
}

void store_be32(u32 ea, u32 v) {
  const u8 b[4] = {static_cast<u8>(v >> 24), static_cast<u8>(v >> 16), static_cast<u8>(v >> 8), static_cast<u8>(v)};
  net_write_record(ea, 4, b, 4);
}

}  // namespace

i32 sys_net_bnet_inet_pton(i32 family, u32 text, u32 out) {
  if (family != 2) {
    sys_net_set_errno(k_eafnosupport);
    return -1;
  }
  if (text == 0 || out == 0 || !net_guest_range_ok(out, 4)) {
    sys_net_set_errno(k_efault);
    return -1;
  }
  char t[NET_INET_TEXT_MAX + 1];
  u8 ip[4];
  if (!read_text(text, t) || !parse_dotted(t, ip)) return 0;
  net_write_record(out, 4, ip, 4);
  return 1;
}

i32 sys_net_bnet_inet_aton(u32 text, u32 out) {
  char t[NET_INET_TEXT_MAX + 1];
  u32 v = 0;
  if (text == 0 || !read_text(text, t) || !parse_aton(t, &v)) return 0;
  if (out != 0) {
    if (!net_guest_range_ok(out, 4)) return 0;
    store_be32(out, v);
  }
  return 1;
}

u32 sys_net_bnet_inet_addr(u32 text) {
  char t[NET_INET_TEXT_MAX + 1];
  u32 v = 0;
  if (text == 0 || !read_text(text, t) || !parse_aton(t, &v)) return 0xFFFFFFFFu;
  return v;
}

u32 sys_net_bnet_inet_ntoa(u32 address) {
  const u32 buf = sys_net_guest_word(NET_WORD_NTOA);
  if (buf == 0) return 0;
  char t[NET_NTOA_BYTES];
  std::snprintf(t, sizeof t, "%u.%u.%u.%u", address >> 24, address >> 16 & 255, address >> 8 & 255, address & 255);
  net_write_record(buf, NET_NTOA_BYTES, t, static_cast<u32>(std::strlen(t)));
  return buf;
}

// The host entry inside its 320-byte buffer: name pointer at 0 (the text at 64),
// aliases at 4 (an empty list at 32), type 2 at 8, length 4 at 12, the address list at
// 16 (at 40: the address at 48, then null).
u32 sys_net_bnet_gethostbyname(u32 name_ea) {
  const u32 buf = sys_net_guest_word(NET_WORD_HOSTENT);
  if (buf == 0) return 0;
  char name[NET_HOSTENT_NAME_MAX + 1];
  net_read_text(name_ea, name, sizeof name);
  u8 ip[4];
  if (name_ea == 0 || !net_lookup_ipv4(name, ip)) {
    std::printf("[sys_net] gethostbyname('%s') failed\n", name);
    if (const u32 h = sys_net_guest_word(NET_WORD_H_ERRNO)) vm_store32_hle(h, k_host_not_found);
    return 0;
  }
  net_write_record(buf, NET_HOSTENT_BYTES, nullptr, 0);
  vm_store32_hle(buf + 0, buf + 64);
  vm_store32_hle(buf + 4, buf + 32);
  vm_store32_hle(buf + 8, 2);
  vm_store32_hle(buf + 12, 4);
  vm_store32_hle(buf + 16, buf + 40);
  vm_store32_hle(buf + 40, buf + 48);
  net_write_record(buf + 48, 4, ip, 4);
  net_write_record(buf + 64, NET_HOSTENT_BYTES - 64, name, static_cast<u32>(std::strlen(name)));
  std::printf("[sys_net] gethostbyname('%s') -> %u.%u.%u.%u\n", name, ip[0], ip[1], ip[2], ip[3]);
  return buf;
}

u32 sys_net_errno_loc() {
  const u32 word = sys_net_guest_word(NET_WORD_ERRNO);
  if (word != 0) vm_store32_hle(word, sys_net_errno());
  return word;
}

u32 sys_net_h_errno_loc() { return sys_net_guest_word(NET_WORD_H_ERRNO); }
