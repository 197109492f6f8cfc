// The online socket registration: with PS3_NET_ONLINE, start-up puts the game's 28
// socket exports into the override table (ahead of the offline rows), each served by a
// register-context wrapper over the host-socket operations, and keeps the guest
// allocator those operations take their guest words from.
#include <cstdio>
#include <utility>

#include "hle/hle.h"
#include "net/net_internal.h"

namespace {

// A wrapper's body: the operation's arguments from the low words of r3 onward, its
// 32-bit result into r3 sign-extended (0x800102xx becomes 0xFFFFFFFF800102xx).
template <typename R, typename... A, std::size_t... I>
void call_with(R (*fn)(A...), ppu_context* ctx, std::index_sequence<I...>) {
  // Each register is cut to its low 32 bits before conversion to the parameter's type, so for an
  // i32 parameter 0x00000000FFFFFFFF arrives as -1. The arguments are all read before the call, as
  // the next line reuses r3 for the result.
  const R r = fn(static_cast<A>(static_cast<u32>(ctx->gpr[3 + I]))...);
  // The step through i32 does the sign extension: a u32 result widened straight to 64 bits would
  // leave the upper half zero.
  ctx->gpr[3] = static_cast<u64>(static_cast<i64>(static_cast<i32>(r)));
}

template <auto F>
struct ctx_wrap;
// Deduces R and A from F's own type. Since F is a template argument, call needs no captured state
// and is a plain function of one ppu_context*. For sys_net_bnet_recv, with four parameters, the
// indices 0 to 3 read r3 to r6.
template <typename R, typename... A, R (*F)(A...)>
struct ctx_wrap<F> {
  static void call(ppu_context* ctx) { call_with(F, ctx, std::index_sequence_for<A...>{}); }
};

struct export_row {
  const char* name;
  hle_ctx_fn handler;
};

// The size is fixed by NET_HOST_EXPORTS: a surplus row fails to compile, but a missing one leaves
// a null name and handler that the registration loop would still pass on, so change both together.
const export_row k_exports[NET_HOST_EXPORTS] = {
    {"socket", sys_net_ctx_socket},
    {"socketclose", sys_net_ctx_socketclose},
    {"bind", sys_net_ctx_bind},
    {"listen", sys_net_ctx_listen},
    {"accept", sys_net_ctx_accept},
    {"connect", sys_net_ctx_connect},
    {"shutdown", sys_net_ctx_shutdown},
    {"send", sys_net_ctx_send},
    {"sendto", sys_net_ctx_sendto},
    {"recv", sys_net_ctx_recv},
    {"recvfrom", sys_net_ctx_recvfrom},
    {"setsockopt", sys_net_ctx_setsockopt},
    {"getsockopt", sys_net_ctx_getsockopt},
    {"getsockname", sys_net_ctx_getsockname},
    {"getpeername", sys_net_ctx_getpeername},
    {"socketpoll", sys_net_ctx_socketpoll},
    {"socketselect", sys_net_ctx_socketselect},
    {"inet_aton", sys_net_ctx_inet_aton},
    {"inet_addr", sys_net_ctx_inet_addr},
    {"inet_ntoa", sys_net_ctx_inet_ntoa},
    {"inet_pton", sys_net_ctx_inet_pton},
    {"gethostbyname", sys_net_ctx_gethostbyname},
    {"_sys_net_errno_loc", sys_net_ctx_errno_loc},
    {"_sys_net_h_errno_loc", sys_net_ctx_h_errno_loc},
    {"sys_net_initialize_network_ex", sys_net_ctx_initialize_network_ex},
    {"sys_net_finalize_network", sys_net_ctx_finalize_network},
    {"sys_net_free_thread_context", hle_return_zero},
    {"sys_net_abort_resolver", hle_return_zero},
};

}  // namespace

// The two names are given separately because they can differ: socketclose is served by
// sys_net_bnet_close. The functions stand outside the unnamed namespace to match the external
// declarations that k_exports already used above.
#define SYS_NET_CTX(name, op) \
  void sys_net_ctx_##name(ppu_context* ctx) { ctx_wrap<op>::call(ctx); }
SYS_NET_CTX(socket, sys_net_bnet_socket)
SYS_NET_CTX(socketclose, sys_net_bnet_close)
SYS_NET_CTX(bind, sys_net_bnet_bind)
SYS_NET_CTX(listen, sys_net_bnet_listen)
SYS_NET_CTX(accept, sys_net_bnet_accept)
SYS_NET_CTX(connect, sys_net_bnet_connect)
SYS_NET_CTX(shutdown, sys_net_bnet_shutdown)
SYS_NET_CTX(send, sys_net_bnet_send)
SYS_NET_CTX(sendto, sys_net_bnet_sendto)
SYS_NET_CTX(recv, sys_net_bnet_recv)
SYS_NET_CTX(recvfrom, sys_net_bnet_recvfrom)
SYS_NET_CTX(setsockopt, sys_net_bnet_setsockopt)
SYS_NET_CTX(getsockopt, sys_net_bnet_getsockopt)
SYS_NET_CTX(getsockname, sys_net_bnet_getsockname)
SYS_NET_CTX(getpeername, sys_net_bnet_getpeername)
SYS_NET_CTX(socketpoll, sys_net_bnet_poll)
SYS_NET_CTX(socketselect, sys_net_bnet_select)
SYS_NET_CTX(inet_aton, sys_net_bnet_inet_aton)
SYS_NET_CTX(inet_addr, sys_net_bnet_inet_addr)
SYS_NET_CTX(inet_ntoa, sys_net_bnet_inet_ntoa)
SYS_NET_CTX(inet_pton, sys_net_bnet_inet_pton)
SYS_NET_CTX(gethostbyname, sys_net_bnet_gethostbyname)
SYS_NET_CTX(errno_loc, sys_net_errno_loc)
SYS_NET_CTX(h_errno_loc, sys_net_h_errno_loc)
SYS_NET_CTX(initialize_network_ex, sys_net_initialize_network_ex)
SYS_NET_CTX(finalize_network, sys_net_finalize_network)
#undef SYS_NET_CTX

void sys_net_register_host_exports(u32 (*alloc)(u32 size, u32 alignment)) {
  // The allocator is stored before any row is registered, so no handler can be reached through the
  // table without it.
  sys_net_set_allocator(alloc);
  sys_net_setup();
  // The name serves twice, as the source of the NID and as the label registered with it, so a
  // misspelt one yields a different NID.
  for (const export_row& r : k_exports) ppu_hle_register_ctx(ppu_hle_nid_from_name(r.name), r.name, r.handler);
  std::printf("[sys_net] PS3_NET_ONLINE: host sockets registered (%u exports)\n", NET_HOST_EXPORTS);
}
