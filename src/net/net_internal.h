// Shared pieces of the network libraries: bounded guest-memory access, the switches
// read once, the host services behind their test seam, and saturating time sums.
#pragma once
#include <cstddef>

#include "guest_program.h"
#include "net/net.h"

// ---- Switches (read once; net_reset re-reads them) ---------------------------------------
struct net_switches {
  bool net_online;    // PS3_NET_ONLINE present (any value)
  bool relay_server;  // QRRL_SERVER present
  u32 p2p_port;       // PS3_NET_P2P_PORT, else 3658
  bool net_trace;     // PS3_NET_TRACE present (any value): the socket layer's trace lines
};
const net_switches& net_switch();

// ---- Guest memory ------------------------------------------------------------------------
// True when [ea, ea + size) lies inside the 4 GiB guest space and the space exists.
bool net_guest_range_ok(u32 ea, u64 size);
// The guest text at ea into out (cap bytes, terminated), stopping at its NUL, after
// cap - 1 characters or at the top of the guest space. ea 0 gives "". The length.
u32 net_read_text(u32 ea, char* out, u32 cap);
// Clears `size` bytes at ea and copies `n` bytes of src to its start, directly (a bulk
// record write); the caller has checked the range.
void net_write_record(u32 ea, u32 size, const void* src, u32 n);

// ---- Host services --------------------------------------------------------------------------
u64 net_unix_seconds();
bool net_host_name(char* out, std::size_t size);
bool net_lookup_ipv4(const char* name, u8 out[4]);
int net_lookup_ipv4_list(const char* name, u8 (*out)[4], int max);
bool net_random_bytes(void* out, std::size_t size);
void net_sleep_ms(u32 ms);
// The host performance counter in milliseconds (monotonic).
u64 net_tick_ms();

// Makes [ea, ea + size) of guest memory usable by a bulk host transfer (Windows: a host
// socket call cannot fill or read pages that are reserved but not committed yet); pages
// already committed keep their contents and protection. The caller has checked the range.
void net_guest_commit(u32 ea, u64 size);

// ---- Socket layer -------------------------------------------------------------------------
// The offline errno word's guest address, 0 until the game first asked for it.
u32 sys_net_offline_errno_addr();

// host.h's HOST_SOCKET_NONE (host.h is not included here: see the tests' note on its order).
inline constexpr i64 NET_NO_HOST_SOCKET = -1;
// One socket table slot (`sys_net_socket`): a copy is what the operations work with, so
// that no lock is held across a host call that blocks.
struct sys_net_slot {
  i64 host = NET_NO_HOST_SOCKET;
  u32 in_use = 0;
  u32 nonblocking = 0;  // set by option 0x1100 (and accept); a new socket is blocking
  u32 p2p = 0;          // types 6 and 10
  u32 stream = 0;       // types 1 and 10
  u16 virtual_port = 0; // P2P: the port the game bound, apart from the host port
  u32 listening = 0;
};
// Starts the host socket layer and marks every slot free, once per process.
void sys_net_setup();
// A copy of slot `id` when it is 1-127 and in use; else false.
bool sys_net_slot_get(i32 id, sys_net_slot* out);
// Claims the lowest free id for `slot` under the table lock: the id, or 0 when all are in use.
i32 sys_net_slot_claim(const sys_net_slot& slot);
// Frees slot `id` and gives its host socket back (NET_NO_HOST_SOCKET when not in use).
i64 sys_net_slot_free(i32 id);
// Field updates of an in-use slot (nothing for a free one).
void sys_net_slot_set_nonblocking(i32 id, u32 nonblocking);
void sys_net_slot_set_listening(i32 id);
void sys_net_slot_set_virtual_port(i32 id, u16 port);
// Puts `host` in the slot and gives the old host socket back.
i64 sys_net_slot_replace_host(i32 id, i64 host);
// The errno of a failed host call (its negative BSD number, host.h) stored as
// sys_net_set_errno does; the error code.
i32 sys_net_wsa_error(i64 host_result);
// EBADF through sys_net_set_errno.
i32 sys_net_bad_socket();
// The guest sockaddr_in at ea: the IPv4 bytes (network order), the port and the
// virtual port at offset 8 (host order). False when the 16 bytes leave the guest space.
bool sys_net_read_sockaddr(u32 ea, u8 ip[4], u16* port, u16* virtual_port);
// Writes the guest address (length 16, family 2, port, IPv4, the rest zero) at `addr`
// and 16 into the length word at `len` (each when non-zero). False, writing nothing,
// when either leaves the guest space.
bool sys_net_write_sockaddr(u32 addr, u32 len, const u8 ip[4], u16 port);
// True when the guest ranges a later sys_net_write_sockaddr needs lie inside the space.
bool sys_net_sockaddr_out_ok(u32 addr, u32 len);
// PS3_NET_TRACE's switch, and the trace line (ip null: "-").
bool sys_net_trace_on();
void sys_net_trace(const char* op, i32 id, const u8* ip, u16 port, i64 result, i32 host_error);
// The guest allocator of the online registration (null offline), and the guest words
// taken from it once each, aligned to 16: 0 without an allocator or when it fails.
using sys_net_alloc_fn = u32 (*)(u32 size, u32 alignment);
void sys_net_set_allocator(sys_net_alloc_fn alloc);
enum sys_net_word { NET_WORD_ERRNO, NET_WORD_H_ERRNO, NET_WORD_NTOA, NET_WORD_HOSTENT, NET_WORD_COUNT };
u32 sys_net_guest_word(sys_net_word which);
// The word when it exists already (no allocation).
u32 sys_net_guest_word_if_any(sys_net_word which);

// ---- The relay's side of the socket layer ----------------------------------------------
// The relay UDP socket id (-1 when none), set by the first bound P2P datagram socket.
i32 sys_net_relay_udp_id();
// Makes `id` the relay UDP socket when there is none yet, installing the send hook.
void sys_net_relay_udp_offer(i32 id);
// Forgets the relay UDP socket and removes the send hook when it is `id` (-1: whatever it is).
void sys_net_relay_udp_drop(i32 id);
struct sys_net_queued_stream {
  i64 host;
  u8 ipv4[4];
  u16 port;
};
// The relay client's accept hook (installed by listen on a P2P socket).
void sys_net_relay_accept_hook(i64 host_socket, const u8* ipv4, u16 port);
// Takes the oldest queued stream; false when none is queued.
bool sys_net_accept_queue_take(sys_net_queued_stream* out);
u32 sys_net_accept_queue_count();
// Closes every queued stream and empties the queue (tests, finalize).
void sys_net_accept_queue_clear();
// Closes every slot in use, drops the relay UDP socket and its hook (tests, finalize).
void sys_net_close_all();

// ---- Arithmetic -----------------------------------------------------------------------------
// a * b and a + b held at the i64 limits instead of overflowing.
i64 net_sat_mul(i64 a, i64 b);
i64 net_sat_add(i64 a, i64 b);
// A guest time value's seconds and microseconds as microseconds, saturated.
inline i64 net_timeval_us(i64 seconds, i64 micros) { return net_sat_add(net_sat_mul(seconds, 1000000), micros); }

// ---- Resets of each library's state (net_reset) ---------------------------------------------
void sys_net_reset();
void sys_net_core_reset();
void sceNp_reset();
void sceNpScore_reset();
void cellNetCtl_reset();
void cellNet_resolver_reset();
void cellSsl_reset();
void cellRudp_reset();
void cellSysutilAvc2_reset();
void sceNpEula_reset();
