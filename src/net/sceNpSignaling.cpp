// The signalling library's contexts and its process-wide connection table. The table
// is never cleared by Init or Term: peers stay known for the process's life.
#include "net/sceNpSignaling.h"

#include <cstdio>
#include <cstring>

#include "net/net_internal.h"
#include "ppu/store_protocol.h"
#include "sysutil/cellSysutil.h"

namespace {

// Keeps the game's signalling contexts and one shared table of peers, and turns changes of a
// peer's state into events for the contexts' handlers. Alive and dead reports come in through
// sceNpSignaling_update_connection, while the game asks for a peer with ActivateConnection; the
// two may come in either order. Both routes lead to deliver, which queues a guest callback per
// handler, and to report_activation, which sends events 10 and 12 once the peer is both active and
// activated. Connection and context ids are the slot index plus one.
constexpr i32 SIG_NOT_INITIALIZED = static_cast<i32>(0x80022A01);
constexpr i32 SIG_ALREADY_INITIALIZED = static_cast<i32>(0x80022A02);
constexpr i32 SIG_INVALID_ARGUMENT = static_cast<i32>(0x80022A03);
constexpr i32 SIG_OUT_OF_MEMORY = static_cast<i32>(0x80022A04);
constexpr i32 SIG_CTX_NOT_FOUND = static_cast<i32>(0x80022A06);
constexpr i32 SIG_CONN_NOT_FOUND = static_cast<i32>(0x80022A07);

constexpr u32 STATE_INACTIVE = 0, STATE_PENDING = 1, STATE_ACTIVE = 2;
constexpr u32 EVENT_DEAD = 0, EVENT_ESTABLISHED = 1, EVENT_ACTIVATED_A = 10, EVENT_ACTIVATED_B = 12;
constexpr u32 NP_ID_BYTES = 36;
constexpr u32 ONLINE_ID_CHARS = 16;

struct sig_context {
  u32 in_use;
  u32 handler, handler_arg;
  u32 ext_handler, ext_arg;
};

// No code but the reset frees an entry, so a peer keeps its connection id while it goes dead and
// comes back.
struct sig_connection {
  u32 in_use;
  char online_id[ONLINE_ID_CHARS + 1];
  u8 address[4];  // network order
  u16 port;
  u32 state;
  u32 activated;
  u32 reported;  // events 10 and 12 were queued in this established period
};

u8 g_initialised = 0;
sig_context g_contexts[SIGNALING_CONTEXTS];
sig_connection g_connections[SIGNALING_CONNECTIONS];

sig_context* context(u32 id) {
  if (id < 1 || id > SIGNALING_CONTEXTS || !g_contexts[id - 1].in_use) return nullptr;
  return &g_contexts[id - 1];
}

sig_connection* connection(u32 id) {
  if (id < 1 || id > SIGNALING_CONNECTIONS || !g_connections[id - 1].in_use) return nullptr;
  return &g_connections[id - 1];
}

bool out_ok(u32 ea, u32 size) { return ea != 0 && net_guest_range_ok(ea, size); }

// The online id of a guest NP id: its first 16 bytes as text.
void np_online_id(u32 np_id, char out[ONLINE_ID_CHARS + 1]) { net_read_text(np_id, out, ONLINE_ID_CHARS + 1); }

// Most significant byte first: 127, 0, 0, 1 gives 0x7F000001, the value GetLocalNetInfo stores.
u32 address_word(const u8 a[4]) {
  return static_cast<u32>(a[0]) << 24 | static_cast<u32>(a[1]) << 16 | static_cast<u32>(a[2]) << 8 | a[3];
}

// The handler is put on the system utility's queue, not called here; a handler of 0 means none is
// set.
void queue(u32 fn, u32 ctx_id, u32 conn_id, u32 event, u32 arg) {
  if (fn == 0) return;
  const u64 args[8] = {ctx_id, conn_id, event, 0, arg, 0, 0, 0};
  cellSysutilQueueGuestCallbackArgs(fn, args);
}

// Events 10 and 12 once per established period of an activated connection; the
// connection counts as reported even when no context has an extended handler.
void report_activation(u32 conn_id) {
  sig_connection& c = g_connections[conn_id - 1];
  // Both routes call this, and whichever of activation and establishment comes second gets past
  // the test.
  if (c.reported || !c.activated || c.state != STATE_ACTIVE) return;
  c.reported = 1;
  sceNpSignaling_deliver(conn_id, EVENT_ACTIVATED_A);
  sceNpSignaling_deliver(conn_id, EVENT_ACTIVATED_B);
}

// The peer-address outputs shared by GetConnectionStatus and GetPeerNetInfo.
i32 peer_outputs(u32 conn_id, u32 status_out, u32 addr_out, u32 port_out) {
  // An unknown connection still has its outputs written, as zeros, before the error is returned.
  const sig_connection* c = connection(conn_id);
  const u8 zero[4] = {0, 0, 0, 0};
  if (status_out != 0 && out_ok(status_out, 4)) vm_store32_hle(status_out, c ? c->state : 0);
  if (addr_out != 0 && out_ok(addr_out, 4)) vm_store32_hle(addr_out, address_word(c ? c->address : zero));
  if (port_out != 0 && out_ok(port_out, 2)) vm_store16_hle(port_out, c ? c->port : 0);
  return c ? 0 : SIG_CONN_NOT_FOUND;
}

}  // namespace

// Returns a table index, not a connection id, or -1 when the peer is absent or the table is full.
// The whole table is searched for the name before a free slot is taken, so a known peer's entry is
// reused.
i32 sceNpSignaling_find_connection(const char* online_id, bool create) {
  for (u32 i = 0; i < SIGNALING_CONNECTIONS; i++)
    if (g_connections[i].in_use && std::strcmp(g_connections[i].online_id, online_id) == 0) return static_cast<i32>(i);
  if (!create) return -1;
  for (u32 i = 0; i < SIGNALING_CONNECTIONS; i++) {
    if (g_connections[i].in_use) continue;
    g_connections[i] = {};
    g_connections[i].in_use = 1;
    std::snprintf(g_connections[i].online_id, sizeof g_connections[i].online_id, "%.16s", online_id);
    return static_cast<i32>(i);
  }
  return -1;
}

void sceNpSignaling_update_connection(const char* online_id, const u8 address[4], u16 port, u32 alive) {
  // A dead report for an unknown peer is ignored and adds no entry.
  const i32 index = sceNpSignaling_find_connection(online_id, alive != 0);
  if (index < 0) return;
  sig_connection& c = g_connections[index];
  const u32 conn_id = static_cast<u32>(index) + 1;
  // The address is refreshed even when the state does not change; a dead peer keeps its last one.
  if (alive) {
    std::memcpy(c.address, address, 4);
    c.port = port;
  }
  const u32 state = alive ? STATE_ACTIVE : STATE_INACTIVE;
  // Repeated reports stop here and raise no event. A pending peer differs from both states, so its
  // first report, alive or dead, goes on.
  if (c.state == state) return;
  c.state = state;
  std::printf("[sceNpSignaling] conn %d (%s, %u.%u.%u.%u:%u) %s\n", static_cast<int>(conn_id), c.online_id,
              c.address[0], c.address[1], c.address[2], c.address[3], c.port, alive ? "established" : "dead");
  // Comes ahead of report_activation, so event 1 is queued before 10 and 12.
  sceNpSignaling_deliver(conn_id, alive ? EVENT_ESTABLISHED : EVENT_DEAD);
  if (!alive) {
    // The next established period needs a new ActivateConnection before 10 and 12 are sent again.
    c.activated = 0;
    c.reported = 0;
    return;
  }
  report_activation(conn_id);
}

void sceNpSignaling_deliver(u32 conn_id, u32 event) {
  for (u32 id = 1; id <= SIGNALING_CONTEXTS; id++) {
    const sig_context& x = g_contexts[id - 1];
    if (!x.in_use) continue;
    // Events 0 and 1 go to both handlers, 10 and 12 to the extended one alone.
    if (event < EVENT_ACTIVATED_A) queue(x.handler, id, conn_id, event, x.handler_arg);
    queue(x.ext_handler, id, conn_id, event, x.ext_arg);
  }
}

i32 sceNpSignalingInit() {
  std::printf("[sceNpSignaling] Init()\n");
  if (g_initialised) return SIG_ALREADY_INITIALIZED;
  // Contexts created earlier, even under the core's flag alone, are dropped here; Term itself
  // clears just the flag.
  std::memset(g_contexts, 0, sizeof g_contexts);
  g_initialised = 1;
  return 0;
}

i32 sceNpSignalingTerm() {
  std::printf("[sceNpSignaling] Term()\n");
  g_initialised = 0;
  return 0;
}

i32 sceNpSignalingCreateCtx(u32 /*np_id*/, u32 handler, u32 arg, u32 ctx_out) {
  std::printf("[sceNpSignaling] CreateCtx()\n");
  if (!g_initialised && !sceNp_initialised()) return SIG_NOT_INITIALIZED;
  // Checked before a slot is taken, so a refused call uses none up.
  if (!out_ok(ctx_out, 4)) return SIG_INVALID_ARGUMENT;
  for (u32 id = 1; id <= SIGNALING_CONTEXTS; id++) {
    sig_context& x = g_contexts[id - 1];
    if (x.in_use) continue;
    x = {1, handler, arg, 0, 0};
    vm_store32_hle(ctx_out, id);
    return 0;
  }
  return SIG_OUT_OF_MEMORY;
}

i32 sceNpSignalingDestroyCtx(u32 ctx_id) {
  std::printf("[sceNpSignaling] DestroyCtx(%u)\n", ctx_id);
  sig_context* x = context(ctx_id);
  if (x == nullptr) return SIG_CTX_NOT_FOUND;
  *x = {};
  return 0;
}

i32 sceNpSignalingAddExtendedHandler(u32 ctx_id, u32 handler, u32 arg) {
  std::printf("[sceNpSignaling] AddExtendedHandler(ctx=%u, handler=0x%08X)\n", ctx_id, handler);
  if (!g_initialised && !sceNp_initialised()) return SIG_NOT_INITIALIZED;
  sig_context* x = context(ctx_id);
  if (x == nullptr) return SIG_CTX_NOT_FOUND;
  x->ext_handler = handler;
  x->ext_arg = arg;
  return 0;
}

i32 sceNpSignalingActivateConnection(u32 ctx_id, u32 np_id, u32 conn_out) {
  if (context(ctx_id) == nullptr) return SIG_CTX_NOT_FOUND;
  if (!out_ok(np_id, ONLINE_ID_CHARS) || !out_ok(conn_out, 4)) return SIG_INVALID_ARGUMENT;
  char id[ONLINE_ID_CHARS + 1];
  np_online_id(np_id, id);
  const i32 index = sceNpSignaling_find_connection(id, true);
  if (index < 0) return SIG_OUT_OF_MEMORY;
  sig_connection& c = g_connections[index];
  const u32 conn_id = static_cast<u32>(index) + 1;
  // An active peer keeps its state, which the test below relies on to report it at once.
  if (c.state == STATE_INACTIVE) c.state = STATE_PENDING;
  c.activated = 1;
  vm_store32_hle(conn_out, conn_id);
  std::printf("[sceNpSignaling] ActivateConnection(ctx=%u, %s) -> conn %d (%s)\n", ctx_id, id,
              static_cast<int>(conn_id), c.state == STATE_ACTIVE ? "active" : "pending");
  if (c.state == STATE_ACTIVE) {
    // The peer was established before this activation, so event 1 is sent again, to all contexts
    // and not just ctx_id. A further activation in the same period repeats event 1, but the
    // reported flag holds back 10 and 12.
    sceNpSignaling_deliver(conn_id, EVENT_ESTABLISHED);
    report_activation(conn_id);
  }
  return 0;
}

i32 sceNpSignalingGetConnectionStatus(u32 /*ctx_id*/, u32 conn_id, u32 status_out, u32 addr_out, u32 port_out) {
  return peer_outputs(conn_id, status_out, addr_out, port_out);
}

i32 sceNpSignalingGetPeerNetInfo(u32 /*ctx_id*/, u32 conn_id, u32 addr_out, u32 port_out) {
  return peer_outputs(conn_id, 0, addr_out, port_out);
}

i32 sceNpSignalingGetConnectionInfo(u32 /*ctx_id*/, u32 conn_id, u32 code, u32 out) {
  if (out == 0) return SIG_INVALID_ARGUMENT;
  const sig_connection* c = connection(conn_id);
  if (c == nullptr) return SIG_CONN_NOT_FOUND;
  // Code 3 writes a 36-byte record; the other codes are checked for 8 bytes, enough for the
  // address and port of 4 and 5, which end at byte 6.
  if (code < 1 || code > 6 || !out_ok(out, code == 3 ? NP_ID_BYTES : 8)) return SIG_INVALID_ARGUMENT;
  switch (code) {
    case 1: vm_store32_hle(out, 1000); return 0;        // round-trip time, microseconds
    case 2: vm_store32_hle(out, 10000000); return 0;    // bandwidth, bits per second
    case 3: net_write_record(out, NP_ID_BYTES, c->online_id, static_cast<u32>(std::strlen(c->online_id))); return 0;
    case 4:
    case 5:
      vm_store32_hle(out, address_word(c->address));
      vm_store16_hle(out + 4, c->port);
      return 0;
    case 6: vm_store32_hle(out, 0); return 0;           // packet loss
    default: return SIG_INVALID_ARGUMENT;
  }
}

i32 sceNpSignalingGetConnectionFromNpId(u32 /*ctx_id*/, u32 np_id, u32 conn_out) {
  if (!out_ok(np_id, ONLINE_ID_CHARS) || !out_ok(conn_out, 4)) return SIG_INVALID_ARGUMENT;
  char id[ONLINE_ID_CHARS + 1];
  np_online_id(np_id, id);
  // The create argument is false, so asking about a peer does not add it.
  const i32 index = sceNpSignaling_find_connection(id, false);
  if (index < 0) return SIG_CONN_NOT_FOUND;
  vm_store32_hle(conn_out, static_cast<u32>(index) + 1);
  return 0;
}

i32 sceNpSignalingGetLocalNetInfo(u32 addr_out, u32 port_out) {
  if (addr_out != 0 && out_ok(addr_out, 4)) vm_store32_hle(addr_out, 0x7F000001);
  if (port_out != 0 && out_ok(port_out, 2)) vm_store16_hle(port_out, 0);
  return 0;
}

// Clears the connections as well, which frees their ids for other peers.
void sceNpSignaling_reset() {
  g_initialised = 0;
  std::memset(g_contexts, 0, sizeof g_contexts);
  std::memset(g_connections, 0, sizeof g_connections);
}
