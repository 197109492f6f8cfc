// The socket layer's core: its one-time start, the failure convention with the errno
// word, and the socket calls that check their id first. No socket slot is in use in
// this build (sockets exist only as offline numbers), so every id fails with EBADF.
#include <atomic>

#include "host/host.h"
#include "net/net_internal.h"
#include "ppu/store_protocol.h"

namespace {

constexpr u32 k_ebadf = 9;
constexpr u32 k_error_base = 0x80010200u;

std::atomic<u32> g_errno{0};

i32 bad_socket() { return sys_net_set_errno(k_ebadf); }

}  // namespace

i32 sys_net_initialize_network_ex(u32) {
  host_net_start();
  return 0;
}

i32 sys_net_set_errno(u32 error) {
  g_errno.store(error, std::memory_order_relaxed);
  if (const u32 word = sys_net_offline_errno_addr()) vm_store32_hle(word, error);
  return static_cast<i32>(k_error_base | error);
}

u32 sys_net_errno() { return g_errno.load(std::memory_order_relaxed); }

i32 sys_net_bnet_listen(i32, i32) { return bad_socket(); }
i32 sys_net_bnet_accept(i32, u32, u32) { return bad_socket(); }
i32 sys_net_bnet_connect(i32, u32, u32) { return bad_socket(); }
i32 sys_net_bnet_send(i32, u32, u32, i32) { return bad_socket(); }

void sys_net_core_reset() { g_errno.store(0, std::memory_order_relaxed); }
