// The host side of the firmware's lightweight mutexes and condition variables: records
// found by the guest block's address (claimed on first use, never released), their
// first-in-first-out hand-off, and the per-thread events their waiters sleep on.
#pragma once
#include <atomic>

#include "lv2/lv2.h"

struct host_event;

// A queue spin lock (guards a record's waiter queue).
struct lw_spin {
  std::atomic<i32> held{0};
  void lock();
  void unlock() { held.store(0, std::memory_order_release); }
};

struct lwmutex_waiter {
  lwmutex_waiter* next;
  host_event* event;  // the waiting thread's lwmutex_event
  std::atomic<i32> granted;
};

struct lwmutex_host {
  std::atomic<u32> key;    // guest address; 0 free
  std::atomic<i32> state;  // 0 free, 1 held, 2 held with queued waiters
  lw_spin queue_lock;
  lwmutex_waiter* head;
  lwmutex_waiter* tail;
  // PS3_LWMUTEX_TRACE only: holder thread, acquisition time (us), GCM reference values
  // published then (0: not known here), holder's CPU time then (us).
  u32 holder;
  u64 since, fences, cpu;
};

struct lwcond_waiter {
  lwcond_waiter* next;
  host_event* event;  // the waiting thread's lwcond_event
  u64 thread_id;
  std::atomic<i32> signalled;
};

struct lwcond_host {
  std::atomic<u32> key;
  lw_spin queue_lock;
  lwcond_waiter* head;
  lwcond_waiter* tail;
};

// The record of a guest address, claimed when new; null for address 0 and when every
// record is bound to another address.
lwmutex_host* lwmutex_lookup(u32 address);
lwcond_host* lwcond_lookup(u32 address);
// Takes the record, queueing behind earlier waiters (timeout in us, 0 = none); false
// when the time ran out first.
bool lwmutex_wait(lwmutex_host* m, u64 timeout_us);
// Releases the record, handing it straight to the oldest waiter when there is one.
void lwmutex_handoff(lwmutex_host* m);
// The calling thread's auto-reset events, made on first use.
host_event* lwmutex_thread_event();
host_event* lwcond_thread_event();
// The id the lightweight words use for a context: the low 32 bits of its thread id,
// 0x7FFFFFFE for 0.
u32 lw_thread_id(const ppu_context* ctx);
// Guest words of a lightweight mutex block.
inline constexpr u32 LWM_OWNER = 0, LWM_WAITER = 4, LWM_ATTR = 8, LWM_RECURSION = 12, LWM_SLEEP_QUEUE = 16, LWM_LAST = 20;
