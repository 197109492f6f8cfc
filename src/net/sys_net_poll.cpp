// socketpoll and socketselect over one host poll: the poll core that both share, the
// guest poll entries and socket sets, and the relayed-accept queue counted as readable
// on a listening P2P stream socket.
#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>

#include "host/host.h"
#include "net/net_internal.h"
#include "ppu/store_protocol.h"

namespace {

constexpr u32 k_einval = 22;
constexpr u32 k_efault = 14;
// Guest event bits, kept apart from the HOST_POLL_* bits; the poll core translates in both
// directions.
constexpr u16 k_pollin = 1, k_pollout = 4, k_pollerr = 8, k_pollhup = 0x10, k_pollnval = 0x20;
constexpr u32 k_select_ids = NET_FD_SET_WORDS * 32;
constexpr u32 k_set_bytes = NET_FD_SET_WORDS * 4;

// Starts at -1, not 0, so that the first traced select is printed even when nothing is ready.
std::atomic<i32> g_last_traced_ready{-1};

// Id 37 is bit 5 of the word at byte offset 4. A null set holds no ids.
bool set_has(u32 set, u32 id) { return set != 0 && (vm_read32(set + 4 * (id / 32)) >> (id % 32) & 1) != 0; }

void set_add(u32 set, u32 id) {
  const u32 word = set + 4 * (id / 32);
  vm_store32_hle(word, vm_read32(word) | 1u << (id % 32));
}

// A guest time value as milliseconds, a remainder of microseconds counting as one
// more; saturated (seconds of any size never overflow) and held to the host's range.
int select_timeout_ms(u32 timeout) {
  // No time value means waiting without limit, which poll expresses as -1; a time value of zero
  // becomes 0 and only looks once.
  if (timeout == 0) return -1;
  const i64 us = net_timeval_us(static_cast<i64>(vm_read64(timeout)), static_cast<i64>(vm_read64(timeout + 8)));
  if (us <= 0) return 0;
  // Rounding up makes 1500 microseconds 2 ms, and keeps a wait of 1 microsecond from becoming 0,
  // which would not wait.
  return static_cast<int>(std::min<i64>(us / 1000 + (us % 1000 != 0 ? 1 : 0), INT_MAX));
}

}  // namespace

// Returns how many entries have a nonzero revents, or the error result of a failed host poll.
// Entries past NET_POLL_MAX are not touched, so callers must bound count themselves, as both do.
i32 sys_net_poll_core(const i32* ids, const u16* events, u16* revents, u32 count, i32 timeout_ms) {
  host_poll_entry host[NET_POLL_MAX];
  // Maps the packed host entries back to the caller's: if ids[0] is invalid and ids[1] valid,
  // host[0] belongs to entry 1 and at[0] is 1.
  u32 at[NET_POLL_MAX];
  bool queued[NET_POLL_MAX] = {};
  u32 polled = 0, invalid = 0, relayed = 0;
  for (u32 i = 0; i < count && i < NET_POLL_MAX; i++) {
    revents[i] = 0;
    sys_net_slot slot;
    // A bad id does not fail the call: it is reported in its own revents and counted as ready.
    if (!sys_net_slot_get(ids[i], &slot)) {
      revents[i] = k_pollnval;
      invalid++;
      continue;
    }
    host[polled] = {slot.host, static_cast<unsigned short>(((events[i] & k_pollin) ? HOST_POLL_IN : 0) |
                                                          ((events[i] & k_pollout) ? HOST_POLL_OUT : 0)),
                    0};
    at[polled++] = i;
    if ((events[i] & k_pollin) != 0 && slot.p2p != 0 && slot.stream != 0 && slot.listening != 0 &&
        sys_net_accept_queue_count() != 0) {
      queued[i] = true;
      relayed++;
    }
  }
  // Something is already ready, so the host poll must not block; it still runs to collect the
  // state of the other sockets.
  if (invalid != 0 || relayed != 0) timeout_ms = 0;
  // An invalid id has already set the time-out to 0, so only an empty list can sleep here.
  if (polled == 0) {
    if (timeout_ms > 0) net_sleep_ms(static_cast<u32>(timeout_ms));
    return static_cast<i32>(invalid);
  }
  const int r = host_socket_poll(host, polled, timeout_ms);
  if (r < 0) return sys_net_wsa_error(r);
  i32 ready = static_cast<i32>(invalid);
  for (u32 p = 0; p < polled; p++) {
    const u32 i = at[p];
    const unsigned short h = host[p].revents;
    u16 out = 0;
    // A socket both readable on the host and marked as queued still counts once, because ready is
    // raised per entry.
    if ((h & HOST_POLL_IN) != 0 || queued[i]) out |= k_pollin;
    if (h & HOST_POLL_OUT) out |= k_pollout;
    if (h & HOST_POLL_ERR) out |= k_pollerr;
    if (h & HOST_POLL_HUP) out |= k_pollhup;
    if (h & HOST_POLL_NVAL) out |= k_pollnval;
    revents[i] = out;
    if (out != 0) ready++;
  }
  return ready;
}

i32 sys_net_bnet_poll(u32 entries, i32 count, i32 timeout_ms) {
  if (count < 0 || static_cast<u32>(count) > NET_POLL_MAX || (count != 0 && entries == 0))
    return sys_net_set_errno(k_einval);
  const u32 n = static_cast<u32>(count);
  // An entry is 8 bytes: the id at 0, the events at 4 and the returned events at 6.
  if (n != 0 && !net_guest_range_ok(entries, 8ull * n)) return sys_net_set_errno(k_efault);
  i32 ids[NET_POLL_MAX] = {};
  u16 events[NET_POLL_MAX] = {}, revents[NET_POLL_MAX] = {};
  for (u32 i = 0; i < n; i++) {
    ids[i] = static_cast<i32>(vm_read32(entries + 8 * i));
    events[i] = vm_read16(entries + 8 * i + 4);
  }
  const i32 r = sys_net_poll_core(ids, events, revents, n, timeout_ms);
  if (r < 0) return r;
  // Written for every entry, zeros included, so results of an earlier call do not linger; after an
  // error nothing is written.
  for (u32 i = 0; i < n; i++) vm_store16_hle(entries + 8 * i + 6, revents[i]);
  return r;
}

i32 sys_net_bnet_select(i32 count, u32 read_set, u32 write_set, u32 except_set, u32 timeout) {
  for (const u32 set : {read_set, write_set, except_set})
    if (set != 0 && !net_guest_range_ok(set, k_set_bytes)) return sys_net_set_errno(k_efault);
  if (timeout != 0 && !net_guest_range_ok(timeout, 16)) return sys_net_set_errno(k_efault);
  // The cap keeps set_has and set_add inside the k_set_bytes checked above; a zero or negative
  // count asks for no ids.
  const u32 capped = count <= 0 ? 0 : std::min<u32>(static_cast<u32>(count), k_select_ids);
  i32 ids[NET_POLL_MAX] = {};
  u16 events[NET_POLL_MAX] = {}, revents[NET_POLL_MAX] = {};
  u32 n = 0;
  for (u32 id = 0; id < capped; id++) {
    const bool in_write = set_has(write_set, id), in_read = set_has(read_set, id);
    if (!in_write && !in_read) continue;
    if (n == NET_POLL_MAX) return sys_net_set_errno(k_einval);
    ids[n] = static_cast<i32>(id);
    events[n++] = static_cast<u16>((in_write ? k_pollout : 0) | (in_read ? k_pollin : 0));
  }
  const i32 r = sys_net_poll_core(ids, events, revents, n, select_timeout_ms(timeout));
  if (r < 0) return r;
  // Cleared only after a successful poll, so an error leaves the guest's sets intact. The requests
  // survive in ids and events, from which the loop below rebuilds the sets.
  for (const u32 set : {read_set, write_set, except_set})
    if (set != 0)
      for (u32 w = 0; w < NET_FD_SET_WORDS; w++) vm_store32_hle(set + 4 * w, 0);
  // Counts set bits, not sockets: an id both readable and writable adds 2, unlike the poll core's
  // result.
  i32 bits = 0;
  for (u32 i = 0; i < n; i++) {
    const u32 id = static_cast<u32>(ids[i]);
    if ((events[i] & k_pollin) != 0 && (revents[i] & (k_pollin | k_pollerr | k_pollhup)) != 0 && read_set != 0) {
      set_add(read_set, id);
      bits++;
    }
    if ((events[i] & k_pollout) != 0 && (revents[i] & (k_pollout | k_pollerr)) != 0 && write_set != 0) {
      set_add(write_set, id);
      bits++;
    }
  }
  // A run of calls with nothing ready prints only its first zero, so an idle polling loop does not
  // flood the trace.
  if (sys_net_trace_on() && (bits != 0 || g_last_traced_ready.load(std::memory_order_relaxed) != 0)) {
    std::printf("[sys_net] socketselect(nfds %d, %u fds asked) -> %d ready\n", static_cast<i32>(capped), n, bits);
    g_last_traced_ready.store(bits, std::memory_order_relaxed);
  }
  return bits;
}
