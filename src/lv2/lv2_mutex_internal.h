// The kernel mutex table, shared by the mutex calls and the condition waits that
// release and re-take a mutex.
#pragma once
#include <atomic>

#include "lv2/lv2.h"

struct host_rlock;

// A record's use word: free, live, or being destroyed (a destroy that looks for
// callers at work on the record; lookups that meet it wait until it has decided).
enum mutex_use : i32 { MUTEX_FREE = 0, MUTEX_LIVE = 1, MUTEX_CLOSING = 2 };

struct mutex_record {
  std::atomic<i32> in_use;
  char name[8];  // not terminated
  u32 protocol;  // kept, not used
  u32 recursive; // the attribute's recursive word was 0x10
  std::atomic<u64> owner;   // thread id of the owner; 0 when nobody owns it
  std::atomic<i32> count;   // the owner's depth
  std::atomic<i32> waiters; // lockers between their checks and the grant, and condition waiters re-taking it
  // Calls at work on the record (lock, trylock, unlock, and condition waits from the
  // release to the re-take), so that a destroy never deletes the host lock under them.
  std::atomic<i32> in_flight;
  host_rlock* lock;  // held by the owner once per level of count
};

extern mutex_record g_mutexes[LV2_MUTEXES];

// Pins the live record of id for a call (raising in_flight); null for an id out of
// range or a record that is not live. mutex_unpin ends the call.
mutex_record* mutex_pin(u32 id);
inline void mutex_unpin(mutex_record* m) { m->in_flight.fetch_sub(1, std::memory_order_seq_cst); }
