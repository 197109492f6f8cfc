// The offline socket handlers: without PS3_NET_ONLINE the game's socket imports reach
// these override rows, so its networking code runs with no network. Sockets are
// numbers, sends succeed, receives would block, polls and selects find nothing ready
// after a short sleep.
#include <algorithm>

#include "lv2/lv2_overrides.h"
#include "net/net_internal.h"
#include "ppu/store_protocol.h"

namespace {

constexpr u32 k_eagain = 35;

u32 g_next_id = NET_OFFLINE_FIRST_ID;  // plain value: ids only grow, never reused
u32 g_errno_word = 0;                  // guest address, 0 until first asked for

// The part of an n-entry guest array of `stride`-byte entries at ea that lies inside
// the guest space.
u32 entries_inside(u32 ea, u32 n, u32 stride) {
  const u64 room = VM_GUEST_SPACE - ea;
  return static_cast<u32>(std::min<u64>(n, room / stride));
}

}  // namespace

u32 sys_net_offline_errno_addr() { return g_errno_word; }

void sys_net_offline_errno_loc(ppu_context* ctx) {
  if (g_errno_word == 0) g_errno_word = guest_bump_alloc(NET_OFFLINE_ERRNO_BYTES, 16);
  if (g_errno_word != 0) vm_store32_hle(g_errno_word, k_eagain);
  ctx->gpr[3] = g_errno_word;
}

void sys_net_offline_recv(ppu_context* ctx) {
  if (g_errno_word != 0) vm_store32_hle(g_errno_word, k_eagain);
  ctx->gpr[3] = ~0ull;
}

void sys_net_offline_socket(ppu_context* ctx) { ctx->gpr[3] = g_next_id++; }

void sys_net_offline_sendto(ppu_context* ctx) { ctx->gpr[3] = lo32(ctx->gpr[5]); }

// Sleeps min(timeout, 100) ms (a negative timeout 10 ms, 0 not at all), then clears the
// returned-events half of each entry (the low 16 bits of the word at offset 4), keeping
// the requested events.
void sys_net_offline_poll(ppu_context* ctx) {
  const u32 entries = lo32(ctx->gpr[3]);
  const u32 count = lo32(ctx->gpr[4]);
  const i32 timeout = static_cast<i32>(lo32(ctx->gpr[5]));
  if (timeout < 0) net_sleep_ms(NET_OFFLINE_WAIT_MS);
  else if (timeout > 0) net_sleep_ms(std::min<u32>(static_cast<u32>(timeout), NET_OFFLINE_POLL_MAX_MS));
  if (count != 0 && entries != 0) {
    const u32 n = entries_inside(entries, std::min(count, NET_OFFLINE_POLL_ENTRIES), 8);
    for (u32 i = 0; i < n; i++) {
      const u32 word = entries + 8 * i + 4;
      vm_store32_hle(word, vm_read32(word) & 0xFFFF0000u);
    }
  }
  ctx->gpr[3] = 0;
}

// With a time value {s64 seconds, s64 microseconds}: sleeps min(total, 100 ms), rounded
// up to whole ms, when the total is positive (the sum saturates, so no guest value
// overflows it); without one 10 ms. Then clears each given set's 32 words.
void sys_net_offline_select(ppu_context* ctx) {
  const u32 timeout = lo32(ctx->gpr[7]);
  if (timeout != 0 && net_guest_range_ok(timeout, 16)) {
    const i64 total = std::min(net_timeval_us(static_cast<i64>(vm_read64(timeout)),
                                              static_cast<i64>(vm_read64(timeout + 8))),
                               NET_OFFLINE_SELECT_MAX_US);
    if (total > 0) net_sleep_ms(static_cast<u32>((total + 999) / 1000));
  } else {
    net_sleep_ms(NET_OFFLINE_WAIT_MS);
  }
  for (int r = 4; r <= 6; r++) {
    const u32 set = lo32(ctx->gpr[r]);
    if (set == 0) continue;
    const u32 n = entries_inside(set, NET_FD_SET_WORDS, 4);
    for (u32 w = 0; w < n; w++) vm_store32_hle(set + 4 * w, 0);
  }
  ctx->gpr[3] = 0;
}

void sys_net_reset() {
  g_next_id = NET_OFFLINE_FIRST_ID;
  g_errno_word = 0;
}
