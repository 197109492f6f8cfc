// The host side of cellSync2: a recursive lock whose hold a condition wait can give up
// and take back, and one host table per object kind keyed by the guest object's
// address. The guest object holds only a kind tag, the record index and the record's
// magic (host byte order, 12 bytes), checked on every call, so a guest write can never
// reach host synchronisation state.
#pragma once
#include <atomic>

#include "host/host.h"
#include "spurs/sync_common.h"

// ---- The lock -------------------------------------------------------------------------------------
// Recursive: the holder may enter again and holds it until it has left as often. Built
// from a host mutex and a condition variable, so that a cellSync2 condition wait can
// release it whole, sleep on its own condition variable and take it back.
struct sync2_lock {
  host_mutex* m;     // guards the fields below; condition waits sleep on it
  host_cond* freed;  // signalled when the lock becomes free
  u64 owner;         // host thread id of the holder, 0 when free
  u32 depth;         // entries of the holder
};
bool sync2_lock_create(sync2_lock* l);  // false when a host primitive is refused
void sync2_lock_enter(sync2_lock* l);
bool sync2_lock_try_enter(sync2_lock* l);
// False (and nothing changes) when the calling thread does not hold the lock.
bool sync2_lock_leave(sync2_lock* l);
enum class sync2_wait_result { woken, timed_out, not_held };
// Releases the lock whole, sleeps on `cv` up to timeout_ms (negative: forever), then
// takes the lock back with the same depth. The caller holds the lock.
sync2_wait_result sync2_lock_wait(sync2_lock* l, host_cond* cv, i64 timeout_ms);

// ---- Records ------------------------------------------------------------------------------------
struct sync2_mutex {
  sync2_lock lock;
  u32 attribute;  // the attribute byte, copied at init
};
struct sync2_cond {
  host_cond* cv;
  std::atomic<u32> mutex;  // guest address of the mutex object
};
// A semaphore's host primitive with the count it holds now. A re-initialisation while
// threads wait in the old one retires it; its last user frees it.
struct sync2_sema_box {
  host_sema* sema;
  i32 count;
  i32 maximum;
  u32 users;
  bool retired;
};
struct sync2_sema {
  host_mutex* guard;     // guards box and the box's count, users and retired
  sync2_sema_box* box;   // null when creation was refused
};
struct sync2_queue {
  sync2_lock lock;
  host_cond* not_full;
  host_cond* not_empty;
  u32 read, write, depth, size, buffer;
  std::atomic<u32> count;
};

enum class sync2_kind : u32 { mutex, cond, sema, queue };
inline constexpr u32 SYNC2_KINDS = 4;
// The guest object's words.
inline constexpr u32 SYNC2_TAG = 0, SYNC2_INDEX = 4, SYNC2_MAGIC = 8, SYNC2_GUEST_BYTES = 12;

// The record of an initialised guest object of that kind, or null (the object's words
// do not name a live record of that kind at that address). Records live until exit.
void* sync2_find(sync2_kind kind, u32 object);
// The record for an init call at that address: the one it already has (*fresh false; its
// primitives stay, as threads may be inside), else a new one with fresh primitives
// (*fresh true); the guest words are written either way. Null when the table is full or
// a primitive was refused.
void* sync2_claim(sync2_kind kind, u32 object, bool* fresh);
// Frees every record and its primitives. Tests only: nothing may be inside an object.
void sync2_reset_for_tests();
