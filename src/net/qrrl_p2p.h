// Inside the relay client: what its connection side (qrrl_client.cpp) and its
// peer-to-peer side (qrrl_p2p.cpp, qrrl_peer.cpp) give each other.
#pragma once
#include "net/qrrl.h"

struct qrrl_connection;

// The connection, null when there is none (the relay lock held by the caller).
qrrl_connection* qrrl_connection_held();

// The pump's peer-to-peer step, when connected with a UDP send hook installed: the
// hello to the server when it is due (sent without the lock; QRRL_HELLO_FAST_MS to the
// next until the reflection was seen, then QRRL_HELLO_SLOW_MS), then the probes under
// the lock. Takes the relay lock itself.
void qrrl_p2p_pump(u64 now);
// The peer-to-peer pushes, called by the pump without the lock: 0xA6 (a relayed stream
// offered: accepted and given to the stream-accept hook) and 0xA7 (the route of streams
// to a user). False for any other frame. Reads only within the frame's length.
bool qrrl_p2p_push(const qrrl_frame& f);
// Makes `c` the connection as if it had logged in (null: none), closing any earlier
// one: for tests and the fuzz target, which have no server to log in at.
void qrrl_adopt_connection(qrrl_connection* c);
// Forgets the hooks, the hello schedule and the peers (qrrl_reset).
void qrrl_p2p_reset();
