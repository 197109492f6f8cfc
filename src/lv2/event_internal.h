// The event tables' records and switches, shared by the queue, port and flag files.
#pragma once
#include <atomic>

#include "lv2/event.h"
#include "ppu/env_switch.h"

struct host_mutex;
struct host_cond;

// A queue. Its lock and condition are made once (event_init_once) and never deleted,
// so a caller still inside a destroyed queue always holds a valid lock.
struct event_queue {
  std::atomic<u32> in_use;
  u32 protocol;  // stored only
  u32 type;      // stored only; 1 when no attribute was given
  char name[8];  // stored only
  std::atomic<u64> key;
  lv2_event ring[EVENT_QUEUE_DEPTH];
  u32 capacity;
  u32 head;
  u32 tail;
  u32 count;
  u32 cancelled;
  u32 waiters;  // threads inside event_queue_receive
  host_mutex* lock;
  host_cond* cond;
  // Beside the queue: callers between taking the queue and releasing it outside the
  // table lock, the mark that keeps a destroyed slot from reuse while they leave, and
  // the last pushed event (EVT_RECV_KICK).
  std::atomic<u32> inflight;
  u32 destroying;
  std::atomic<u32> has_last;
  lv2_event last;
};

struct event_port {
  u32 in_use;
  u32 type;   // stored only
  u64 name;   // the source word of every event the port sends
  u32 queue;  // connected queue id, 0 when not connected
};

// A flag. Like a queue's, its lock and condition live for the whole run; the
// generation changes on every create and destroy, so a waiter knows its flag went.
struct event_flag {
  std::atomic<u32> in_use;
  u32 protocol;
  u32 type;
  char name[8];
  u64 pattern;
  u32 generation;
  u32 waiters;  // threads inside event_flag_wait
  host_mutex* lock;
  host_cond* cond;
};

extern event_queue g_event_queues[EVENT_QUEUES];
extern event_port g_event_ports[EVENT_PORTS];
extern event_flag g_event_flags[EVENT_FLAGS];

// The event table lock: in-use words during create and destroy, port connections,
// the in-flight counts and the destroying marks.
host_mutex* event_table_lock();

struct event_switches {
  bool no_portroute;     // QOPH_NO_PORTROUTE
  u32 kick_queue;        // EVT_RECV_KICK queue (0: off)
  u32 kick_ms;           //   its idle time
  bool evf_force;        // PS3_EVF_FORCE
  bool evf_ok_missing;   // PS3_EVF_OK_IF_MISSING
  bool verbose;          // PS3_VERBOSE
  bool recv_all;         // PS3_EVT_RECV=all
  u32 recv_queue;        // PS3_EVT_RECV queue (1 when unset)
  u32 pushlog_queue;     // EVT_PUSHLOG (0: off)
  u32 evqstat;           // PS3_EVQSTAT period (0: off)
  bool waitbt;           // PS3_WAITBT
  u32 waitbt_every;      // WAITBT_EVERY (0: off)
  bool send_stack;       // PS3_EVT_SEND_STACK
  bool spurs_ready;      // QOPH_SPURS_READY
  u64 ready_d2;          //   QOPH_RDY_D2
  bool fakecomplete;     // QOPH_FAKECOMPLETE
  bool hle_draw;         // QOPH_HLE_DRAW
  bool q23stack;         // QOPH_Q23STACK
};
const event_switches& event_sw();
void event_switches_reset();
// QOPH_EVT_LENIENT, read on every call.
bool event_lenient();

// Internal steps.
// Appends to queue index i (0-based): 0, or -1 when full or destroyed.
i32 event_queue_push(u32 index, const lv2_event& ev);
// Takes an in-flight use of queue id q when it exists (under the table lock).
bool event_queue_take_user(u32 q);
void event_queue_release_user(u32 q);
// Disconnects every port connected to queue id q. Table lock held.
void event_ports_disconnect_queue(u32 q);
void event_ports_reset();
void event_flags_reset();
