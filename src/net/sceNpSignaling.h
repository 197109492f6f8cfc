// The signalling library: up to 8 contexts with the game's handlers, and one
// process-wide table of 16 peer connections keyed by online id. The matching library
// reports established and dead members through sceNpSignaling_update_connection; the
// game activates connections and asks for their state. Nothing here sends packets.
#pragma once
#include "guest_program.h"

// The in-use entry whose online id equals `online_id`; else, when `create`, the lowest
// free entry cleared and given the id (at most 16 characters); else -1. The index 0-15
// (the connection id is index + 1), -1 also when the table is full.
i32 sceNpSignaling_find_connection(const char* online_id, bool create);
// A room member's connection became established (alive non-zero: address and port
// stored) or dead: on a change of state prints the connection line and queues event 1
// or 0, and for an activated connection newly established events 10 and 12. A peer
// with no entry creates one only when alive, and a 17th peer is dropped.
void sceNpSignaling_update_connection(const char* online_id, const u8 address[4], u16 port, u32 alive);
// Queues `event` of connection `conn_id` to every context in use, in id order: events
// below 10 to the handler and then the extended handler, 10 and above to the extended
// handler only; each as (context, connection, event, 0, argument) through the system
// utility's guest-callback queue.
void sceNpSignaling_deliver(u32 conn_id, u32 event);

// Firmware handlers (main registry).
i32 sceNpSignalingInit();
i32 sceNpSignalingTerm();
i32 sceNpSignalingCreateCtx(u32 np_id, u32 handler, u32 arg, u32 ctx_out);
i32 sceNpSignalingDestroyCtx(u32 ctx_id);
i32 sceNpSignalingAddExtendedHandler(u32 ctx_id, u32 handler, u32 arg);
i32 sceNpSignalingActivateConnection(u32 ctx_id, u32 np_id, u32 conn_out);
i32 sceNpSignalingGetConnectionStatus(u32 ctx_id, u32 conn_id, u32 status_out, u32 addr_out, u32 port_out);
i32 sceNpSignalingGetConnectionInfo(u32 ctx_id, u32 conn_id, u32 code, u32 out);
i32 sceNpSignalingGetConnectionFromNpId(u32 ctx_id, u32 np_id, u32 conn_out);
i32 sceNpSignalingGetLocalNetInfo(u32 addr_out, u32 port_out);
i32 sceNpSignalingGetPeerNetInfo(u32 ctx_id, u32 conn_id, u32 addr_out, u32 port_out);

// Tests: contexts, the flag and the connection table back to the process start.
void sceNpSignaling_reset();
