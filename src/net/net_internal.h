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
bool net_random_bytes(void* out, std::size_t size);
void net_sleep_ms(u32 ms);

// ---- Socket layer -------------------------------------------------------------------------
// The offline errno word's guest address, 0 until the game first asked for it.
u32 sys_net_offline_errno_addr();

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
void cellNetCtl_reset();
void cellNet_resolver_reset();
void cellSsl_reset();
void cellRudp_reset();
void cellSysutilAvc2_reset();
void sceNpEula_reset();
