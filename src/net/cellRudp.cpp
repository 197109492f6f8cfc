// Reliable UDP without a network: contexts are kept, nothing ever connects, and the
// handler is never called.
#include <cstdio>
#include <cstring>

#include "net/net_internal.h"
#include "ppu/store_protocol.h"

namespace {

constexpr i32 RUDP_NOT_INITIALIZED = static_cast<i32>(0x80770001);
constexpr i32 RUDP_ALREADY_INITIALIZED = static_cast<i32>(0x80770002);
constexpr i32 RUDP_NULL = static_cast<i32>(0x80770003);
constexpr i32 RUDP_NO_FREE_CONTEXT = static_cast<i32>(0x80770004);
constexpr i32 RUDP_NOT_CONNECTED = static_cast<i32>(0x80770005);
constexpr i32 RUDP_INVALID_CONTEXT = static_cast<i32>(0x80770006);

// `state` is 0 from creation and Close sets it to 0 again; no code here gives it another value, so
// GetState reports 0 for each valid context.
struct rudp_context {
  u32 in_use, state, handler, arg;
};

u8 g_initialised = 0;
rudp_context g_contexts[RUDP_CONTEXTS];

bool valid(u32 id) { return id < RUDP_CONTEXTS && g_contexts[id].in_use; }

}  // namespace

i32 cellRudpInit() {
  std::printf("[cellRudp] Init()\n");
  if (g_initialised) return RUDP_ALREADY_INITIALIZED;
  // Reached only when the library was down, so a repeated Init keeps the live contexts.
  std::memset(g_contexts, 0, sizeof g_contexts);
  g_initialised = 1;
  return 0;
}

i32 cellRudpEnd() {
  std::printf("[cellRudp] End()\n");
  // The contexts stay in the table until the next Init clears them; among the context calls, only
  // CreateContext looks at the flag.
  g_initialised = 0;
  return 0;
}

i32 cellRudpCreateContext(u32, u32 handler, u32 arg, u32 id_out) {
  std::printf("[cellRudp] CreateContext()\n");
  if (!g_initialised) return RUDP_NOT_INITIALIZED;
  if (id_out == 0) return RUDP_NULL;
  // The lowest free index becomes the id, so a destroyed context's id can be handed out again.
  for (u32 i = 0; i < RUDP_CONTEXTS; i++) {
    if (g_contexts[i].in_use) continue;
    g_contexts[i] = {1, 0, handler, arg};
    vm_store32_hle(id_out, i);
    return 0;
  }
  return RUDP_NO_FREE_CONTEXT;
}

i32 cellRudpDestroyContext(u32 id) {
  std::printf("[cellRudp] DestroyContext(%u)\n", id);
  if (!valid(id)) return RUDP_INVALID_CONTEXT;
  g_contexts[id] = {};
  return 0;
}

// With no network there is nothing to bind or flush, so these two only check the id and report
// success.
i32 cellRudpBind(u32 id) { return valid(id) ? 0 : RUDP_INVALID_CONTEXT; }
i32 cellRudpFlush(u32 id) { return valid(id) ? 0 : RUDP_INVALID_CONTEXT; }

i32 cellRudpConnect(u32 id) {
  std::printf("[cellRudp] Connect() - offline\n");
  // A bad id is told apart from being offline: the game gets the not-connected code only for a
  // context that is in use.
  return valid(id) ? RUDP_NOT_CONNECTED : RUDP_INVALID_CONTEXT;
}

i32 cellRudpSend(u32 id) { return valid(id) ? RUDP_NOT_CONNECTED : RUDP_INVALID_CONTEXT; }

i32 cellRudpRecv(u32 id, u32, u32, u32 out) {
  if (!valid(id)) return RUDP_INVALID_CONTEXT;
  if (out == 0) return RUDP_NOT_CONNECTED;
  // Zero is stored before the error so that a game reading the word without checking the result
  // sees 0.
  vm_store32_hle(out, 0);
  return RUDP_NOT_CONNECTED;
}

i32 cellRudpClose(u32 id) {
  if (!valid(id)) return RUDP_INVALID_CONTEXT;
  g_contexts[id].state = 0;
  return 0;
}

i32 cellRudpGetState(u32 id, u32 state) {
  if (!valid(id)) return RUDP_INVALID_CONTEXT;
  if (state == 0) return RUDP_NULL;
  vm_store32_hle(state, g_contexts[id].state);
  return 0;
}

i32 cellRudpPoll(u32 id, u32, u32 out) {
  if (!valid(id)) return RUDP_INVALID_CONTEXT;
  if (out != 0) vm_store32_hle(out, 0);
  return 0;
}

void cellRudp_reset() {
  g_initialised = 0;
  std::memset(g_contexts, 0, sizeof g_contexts);
}
