// Event queues, ports and flags: the three object tables behind one event table lock
// (created once, event_init_once), their system calls, and the host functions through
// which the rest of the runtime sends events, creates queues and flags, finds queues
// by key and cancels or releases waiters. Limits are in lv2.h.
//
// Lock order: the event table lock, then a queue's or flag's own lock; never the reverse.
#pragma once
#include "lv2/lv2.h"

// {source, data1, data2, data3}; in guest memory four big-endian u64 words.
struct lv2_event {
  u64 source;
  u64 data1;
  u64 data2;
  u64 data3;
};

// ---- System calls (installed by event_module_init) -------------------------------------
i64 event_queue_create(ppu_context* ctx);        // 128
i64 event_queue_destroy(ppu_context* ctx);       // 129
i64 event_queue_receive(ppu_context* ctx);       // 130
i64 event_queue_tryreceive(ppu_context* ctx);    // 131
i64 event_queue_drain(ppu_context* ctx);         // 133
i64 event_port_create(ppu_context* ctx);         // 134
i64 event_port_destroy(ppu_context* ctx);        // 135
i64 event_port_connect_local(ppu_context* ctx);  // 136
i64 event_port_disconnect(ppu_context* ctx);     // 137
i64 event_port_send(ppu_context* ctx);           // 138
i64 event_flag_create(ppu_context* ctx);         // 82
i64 event_flag_destroy(ppu_context* ctx);        // 83
i64 event_flag_wait(ppu_context* ctx);           // 85
i64 event_flag_trywait(ppu_context* ctx);        // 86
i64 event_flag_set(ppu_context* ctx);            // 87 (also from host code on a zeroed context)
i64 event_flag_clear(ppu_context* ctx);          // 118
i64 event_flag_get(ppu_context* ctx);            // 139

// Empties the three tables (no guest thread may be using them) and writes the slots.
void event_module_init(lv2_syscall_fn* table);
// Creates the event table lock and the per-object locks, once.
void event_init_once();

// ---- Host functions (any host thread) ----------------------------------------------------
// A queue like system call 128 without an attribute; its id, 0 when all are in use.
u32 event_queue_create_direct(u64 key, u32 size);
// Appends an event without blocking: 0, or -1 when the id is out of range, the queue
// does not exist, or it is full (the event is dropped).
i32 event_queue_send(u32 queue_id, u64 source, u64 data1, u64 data2, u64 data3);
// When the queue exists: sends {source, data1, data2, *counter}, adds step to *counter
// and answers true (also when the full queue dropped the event); false, counter
// untouched, when it does not exist.
bool event_queue_send_counted(u32 queue_id, u64 source, u64 data1, u64 data2, u64* counter, u64 step);
// The lowest id of a queue in use with this key; 0 for key 0 or none. Takes no lock.
u32 event_queue_find_by_key(u64 key);
// Marks the queue cancelled and wakes its waiters: an unlimited or timed receive on
// the empty queue then answers ECANCELED (pending events are still delivered).
void event_queue_cancel(u32 queue_id);
void event_queue_uncancel(u32 queue_id);
// True while the queue exists.
bool event_queue_exists(u32 queue_id);
// Runs system call 82 on a zeroed context: r3 = id address, no attribute, r5 = pattern.
i64 event_flag_create_host(u32 id_addr, u64 pattern);
// Every flag in use gets an all-ones pattern and wakes its waiters.
void event_flag_kick_all();

// ---- Diagnostics and tests ----------------------------------------------------------------
// Threads inside a receive on the queue (0 for a missing one).
u32 event_queue_waiter_count(u32 queue_id);
// Threads inside a wait on the flag (0 for a missing one).
u32 event_flag_waiter_count(u32 flag_id);
