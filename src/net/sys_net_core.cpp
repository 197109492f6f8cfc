// The socket layer's core: the socket table and its one-time set-up, the failure
// convention with the guest errno words, the guest address format, the trace line and
// the guest words taken from the online registration's allocator.
#include <atomic>
#include <cstdio>
#include <mutex>

#include "host/host.h"
#include "net/net_internal.h"
#include "net/qrrl.h"
#include "ppu/store_protocol.h"

namespace {

// Holds the state the other socket calls share: the slot table, the last error and a few words in
// guest memory. Set-up runs once, before the first slot is claimed, and starts host networking.
// Slots are then claimed, copied, changed and freed under one lock, while host sockets are closed
// outside it. Failures pass through sys_net_set_errno, which records the error and builds the
// value the guest gets back.
constexpr u32 k_ebadf = 9;
constexpr u32 k_error_base = 0x80010200u;
constexpr u32 k_sockaddr_bytes = 16;

std::atomic<u32> g_errno{0};

// The table; ids are slot numbers. The lock guards claiming, freeing and every field
// change, so two threads never claim one slot; operations work on copies.
std::mutex g_table_lock;
sys_net_slot g_slots[NET_SOCKET_SLOTS];
host_once_flag g_setup_once;

// The guest allocator and the words taken from it.
std::mutex g_word_lock;
std::atomic<sys_net_alloc_fn> g_alloc{nullptr};
std::atomic<u32> g_words[NET_WORD_COUNT];
// Indexed by sys_net_word, so the sizes must stay in the order of that enum.
constexpr u32 k_word_bytes[NET_WORD_COUNT] = {4, 4, NET_NTOA_BYTES, NET_HOSTENT_BYTES};

// Slot 0 is never handed out, which leaves 0 free to mean "no slot" in sys_net_slot_claim.
bool valid_id(i32 id) { return id >= 1 && id < static_cast<i32>(NET_SOCKET_SLOTS); }

void mark_free() {
  host_net_start();
  std::lock_guard<std::mutex> hold(g_table_lock);
  for (sys_net_slot& s : g_slots) s = sys_net_slot{};
}

}  // namespace

void sys_net_setup() { host_once(&g_setup_once, mark_free); }

// The guest may read errno from either of two places, so both are updated if they exist. The
// result is the base with the error in its low bits: 22 gives 0x80010216.
i32 sys_net_set_errno(u32 error) {
  g_errno.store(error, std::memory_order_relaxed);
  // Only looks the word up: a failing call never allocates guest memory.
  if (const u32 word = sys_net_guest_word_if_any(NET_WORD_ERRNO)) vm_store32_hle(word, error);
  if (const u32 word = sys_net_offline_errno_addr()) vm_store32_hle(word, error);
  return static_cast<i32>(k_error_base | error);
}

u32 sys_net_errno() { return g_errno.load(std::memory_order_relaxed); }

// Host results carry the error negated, so -35 becomes errno 35. Anything outside 1 to 99 after
// negation becomes 22.
i32 sys_net_wsa_error(i64 host_result) {
  const i64 e = -host_result;
  return sys_net_set_errno(e > 0 && e <= 99 ? static_cast<u32>(e) : 22);
}

i32 sys_net_bad_socket() { return sys_net_set_errno(k_ebadf); }

// Hands out a copy, so the caller can block on the socket without holding the lock; the copy goes
// stale if another thread changes the slot.
bool sys_net_slot_get(i32 id, sys_net_slot* out) {
  if (!valid_id(id)) return false;
  std::lock_guard<std::mutex> hold(g_table_lock);
  if (g_slots[id].in_use == 0) return false;
  *out = g_slots[id];
  return true;
}

i32 sys_net_slot_claim(const sys_net_slot& slot) {
  std::lock_guard<std::mutex> hold(g_table_lock);
  for (i32 id = 1; id < static_cast<i32>(NET_SOCKET_SLOTS); id++) {
    if (g_slots[id].in_use != 0) continue;
    g_slots[id] = slot;
    // Set after the copy, as the caller's slot need not have in_use filled in.
    g_slots[id].in_use = 1;
    return id;
  }
  return 0;
}

// Reads the host socket and clears the slot under one lock, so when two threads close the same id
// only one gets the host socket to close.
i64 sys_net_slot_free(i32 id) {
  if (!valid_id(id)) return NET_NO_HOST_SOCKET;
  std::lock_guard<std::mutex> hold(g_table_lock);
  if (g_slots[id].in_use == 0) return NET_NO_HOST_SOCKET;
  const i64 host = g_slots[id].host;
  g_slots[id] = sys_net_slot{};
  return host;
}

void sys_net_slot_set_nonblocking(i32 id, u32 nonblocking) {
  std::lock_guard<std::mutex> hold(g_table_lock);
  if (valid_id(id) && g_slots[id].in_use != 0) g_slots[id].nonblocking = nonblocking;
}

void sys_net_slot_set_listening(i32 id) {
  std::lock_guard<std::mutex> hold(g_table_lock);
  if (valid_id(id) && g_slots[id].in_use != 0) g_slots[id].listening = 1;
}

void sys_net_slot_set_virtual_port(i32 id, u16 port) {
  std::lock_guard<std::mutex> hold(g_table_lock);
  if (valid_id(id) && g_slots[id].in_use != 0) g_slots[id].virtual_port = port;
}

// Returns the socket the caller must now close: the old one, or the one passed in when the slot is
// gone and cannot take it.
i64 sys_net_slot_replace_host(i32 id, i64 host) {
  std::lock_guard<std::mutex> hold(g_table_lock);
  if (!valid_id(id) || g_slots[id].in_use == 0) return host;
  const i64 old = g_slots[id].host;
  g_slots[id].host = host;
  return old;
}

void sys_net_close_all() {
  for (i32 id = 1; id < static_cast<i32>(NET_SOCKET_SLOTS); id++) {
    const i64 host = sys_net_slot_free(id);
    if (host != NET_NO_HOST_SOCKET) host_socket_close(host);
  }
  sys_net_relay_udp_drop(-1);
}

i32 sys_net_initialize_network_ex(u32) {
  sys_net_setup();
  return 0;
}

i32 sys_net_finalize_network() {
  sys_net_setup();
  sys_net_close_all();
  return 0;
}

// ---- The guest address --------------------------------------------------------------------

bool sys_net_read_sockaddr(u32 ea, u8 ip[4], u16* port, u16* virtual_port) {
  // The whole 16-byte record must be in range, though only the port at 2, the address at 4 and the
  // virtual port at 8 are read.
  if (!net_guest_range_ok(ea, k_sockaddr_bytes)) return false;
  *port = vm_read16(ea + 2);
  const u32 a = vm_read32(ea + 4);
  ip[0] = static_cast<u8>(a >> 24);
  ip[1] = static_cast<u8>(a >> 16);
  ip[2] = static_cast<u8>(a >> 8);
  ip[3] = static_cast<u8>(a);
  *virtual_port = vm_read16(ea + 8);
  return true;
}

bool sys_net_sockaddr_out_ok(u32 addr, u32 len) {
  return (addr == 0 || net_guest_range_ok(addr, k_sockaddr_bytes)) && (len == 0 || net_guest_range_ok(len, 4));
}

bool sys_net_write_sockaddr(u32 addr, u32 len, const u8 ip[4], u16 port) {
  if (!sys_net_sockaddr_out_ok(addr, len)) return false;
  if (addr != 0) {
    // Length byte, family 2, then port and address high byte first; the other eight bytes are
    // zero.
    u8 record[k_sockaddr_bytes] = {static_cast<u8>(k_sockaddr_bytes), 2, static_cast<u8>(port >> 8),
                                   static_cast<u8>(port), ip[0], ip[1], ip[2], ip[3]};
    net_write_record(addr, k_sockaddr_bytes, record, k_sockaddr_bytes);
  }
  if (len != 0) vm_store32_hle(len, k_sockaddr_bytes);
  return true;
}

// ---- Trace ----------------------------------------------------------------------------------

bool sys_net_trace_on() { return net_switch().net_trace; }

void sys_net_trace(const char* op, i32 id, const u8* ip, u16 port, i64 result, i32 host_error) {
  if (!sys_net_trace_on()) return;
  std::uint64_t seconds = 0, nanoseconds = 0;
  host_realtime(&seconds, &nanoseconds);
  std::int32_t offset = 0;
  // A negative offset wraps as unsigned, but the addition wraps back, so the local time comes out
  // right.
  if (host_local_offset_seconds(&offset)) seconds += static_cast<std::uint64_t>(static_cast<i64>(offset));
  // Seconds into the day, split up in the print: 45296 shows as 12:34:56.
  const u32 day = static_cast<u32>(seconds % 86400);
  char where[16] = "-";
  if (ip != nullptr) std::snprintf(where, sizeof where, "%u.%u.%u.%u", ip[0], ip[1], ip[2], ip[3]);
  std::printf("[sys_net %02u:%02u:%02u.%03u] %s(%d) %s:%u -> %lld (host error %d)\n", day / 3600, day / 60 % 60,
              day % 60, static_cast<u32>(nanoseconds / 1000000), op, id, where, port, static_cast<long long>(result),
              result < 0 ? host_error : 0);
}

// ---- Guest words ------------------------------------------------------------------------------

void sys_net_set_allocator(sys_net_alloc_fn alloc) { g_alloc.store(alloc, std::memory_order_release); }

u32 sys_net_guest_word_if_any(sys_net_word which) { return g_words[which].load(std::memory_order_acquire); }

u32 sys_net_guest_word(sys_net_word which) {
  if (const u32 word = sys_net_guest_word_if_any(which)) return word;
  std::lock_guard<std::mutex> hold(g_word_lock);
  // Checked again under the lock, since another thread may have allocated the word in between;
  // without this, two threads could each allocate one and hand out different addresses.
  if (const u32 word = g_words[which].load(std::memory_order_relaxed)) return word;
  const sys_net_alloc_fn alloc = g_alloc.load(std::memory_order_acquire);
  if (alloc == nullptr) return 0;
  const u32 word = alloc(k_word_bytes[which], 16);
  // A failed allocation stores 0, which reads as "not taken yet", so the next call tries again.
  g_words[which].store(word, std::memory_order_release);
  return word;
}

// Sockets are closed and queued streams cleared before the errno is zeroed. The guest words are
// forgotten, not freed, so later calls need a new allocator before they can take fresh ones.
void sys_net_core_reset() {
  sys_net_setup();
  sys_net_close_all();
  sys_net_accept_queue_clear();
  g_errno.store(0, std::memory_order_relaxed);
  g_alloc.store(nullptr);
  for (std::atomic<u32>& w : g_words) w.store(0);
}
